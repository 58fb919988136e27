/*
 * Answers three read-only routes: a filtered queue listing with counts, a single queue row, and
 * row counts taken from an ERP database. The listing and the single row come from d_.views; the
 * listing is written straight to text by ListingText, the other answers are built as JSON
 * documents. The inspection goes from integration to connection to ERP, then runs the statements
 * of inspectProbes one by one. All requests share one QueueHandlers, whose erpCounts_ lets
 * simultaneous inspections of a connection use one reading.
 */
#include "admin/queue_routes.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture/sync_queue_views.h"
#include "erp/erp_opener.h"
#include "store/stored_time.h"
#include "base/json_text.h"
#include "base/single_flight.h"
#include "base/text.h"

namespace livanto::admin {
namespace {

using http::Request;
using http::Response;
using nlohmann::ordered_json;

constexpr int kDefaultQueueLimit = 200;
constexpr int kMaxQueueLimit = 500;

// The listing's body written as text, keys in the order the dashboard reads
// them: what dumping ordered_json documents of the same values gives, at a
// fraction of the cost (building and dumping documents was most of a 300-row
// listing's time).
class ListingText {
 public:
  // Starts a level with no members yet. It writes no comma itself, so inside an object key() comes
  // first, and inside an array next() does, as in row().
  void open(char c) {
    out_ += c;
    first_.push_back(true);
  }
  // Each open needs one close with the matching bracket; nothing here checks it. The outer level's
  // flag was already cleared, so whatever follows there gets its comma.
  void close(char c) {
    first_.pop_back();
    out_ += c;
  }
  // Needs an open object, because next() looks at the innermost flag. The value must be written
  // right after it.
  void key(std::string_view k) {
    next();
    out_ += toJsonString(k);
    out_ += ':';
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    out_ += toJsonString(v);
  }
  // An absent value is written as null and keeps its key, unlike detail(), which leaves the key
  // out. An empty string is still written as "".
  void optionalText(std::string_view k, const std::optional<std::string>& v) {
    if (v) return text(k, *v);
    key(k);
    out_ += "null";
  }
  void number(std::string_view k, std::int64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void counts(std::string_view k, const std::map<std::string, std::int64_t>& counts) {
    key(k);
    open('{');
    // std::map iterates in key order, so the names come out sorted; an empty map gives {}.
    for (const auto& [name, n] : counts) number(name, n);
    close('}');
  }
  void row(const QueueRowView& r) {
    // A row is an array element without a key, so it asks for its own separating comma.
    next();
    open('{');
    number("id", r.ID);
    optionalText("integration_id", r.IntegrationID);
    text("entity_type", r.EntityType);
    text("external_id", r.ExternalID);
    text("change_type", r.ChangeType);
    text("status", r.Status);
    optionalText("checksum", r.Checksum);
    optionalText("error_msg", r.ErrorMsg);
    number("retry_count", r.RetryCount);
    text("created_at", storedTimeRFC3339(r.CreatedAt));
    text("updated_at", storedTimeRFC3339(r.UpdatedAt));
    close('}');
  }
  // Handed out by mutable reference so that list() can move the finished text into the response
  // instead of copying it.
  std::string& str() { return out_; }

 private:
  // Before each member or element: the comma after the one before it.
  void next() {
    // For {"a":1,"b":2}, the flag is true before "a", so no comma is written and it turns false;
    // before "b" it is false, so the comma goes in.
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  std::string out_;
  // One flag for each open bracket, innermost last; true until that level gets its first member.
  std::vector<bool> first_;
};

class QueueHandlers {
 public:
  explicit QueueHandlers(QueueRoutesDeps d) : d_(std::move(d)) {
    // Tests the member, not the parameter, which has been moved from. A caller may supply its own
    // way to open the ERP; otherwise the connection is opened with kErpLockWait as its lock wait.
    if (!d_.openErp)
      d_.openErp = [](const Connection& c, std::string_view db) {
        return openClientConnection(c, db, ErpOpenOptions{.lockWait = kErpLockWait});
      };
  }

  Response list(Request& req) {
    QueueFilter f{.IntegrationID = std::string(trimBlanks(req.queryParam("integration_id"))),
                  .EntityType = std::string(trimBlanks(req.queryParam("entity_type"))),
                  .Status = std::string(trimBlanks(req.queryParam("status")))};
    // Limits outside 1 to 500 are not clamped but replaced by the default: 500 is kept, while 501
    // and 0 both give 200.
    int limit = kDefaultQueueLimit;
    if (auto n = parseInteger(trimBlanks(req.queryParam("limit"))); n && *n >= 1 && *n <= kMaxQueueLimit)
      limit = static_cast<int>(*n);

    // A failed count leaves its map empty or partial; the listing still answers.
    std::map<std::string, std::int64_t> byStatus, byEntity;
    auto rows = [&] {
      // The rows and their two counts: one read connection for the three reads,
      // given back before the answer is written.
      ReadTogether together;
      auto rows = d_.views.ListQueueRows(f, limit);
      // The counts use fewer filters than the rows: the status counts ignore the status filter,
      // and the entity counts ignore the entity filter too. A listing narrowed to one status can
      // therefore still show the numbers of the others.
      if (rows) {
        (void)d_.views.CountQueueBy(QueueCountColumn::Status, f.IntegrationID, f.EntityType, byStatus);
        (void)d_.views.CountQueueBy(QueueCountColumn::EntityType, f.IntegrationID, "", byEntity);
      }
      return rows;
    }();
    if (!rows) return Response::error(500, rows.error().message);

    // The calls below fix the shape
    // {"data":[...],"stats":{"by_entity_type":{...},"by_status":{...}},"total":n}; reordering them
    // reorders the answer.
    ListingText body;
    body.open('{');
    body.key("data");
    body.open('[');
    for (const auto& r : *rows) body.row(r);
    body.close(']');
    body.key("stats");
    body.open('{');
    body.counts("by_entity_type", byEntity);
    body.counts("by_status", byStatus);
    body.close('}');
    // The number of rows in this answer, not of all that match: 900 matching rows cut to a limit
    // of 200 give a total of 200.
    body.number("total", static_cast<std::int64_t>(rows->size()));
    body.close('}');
    return Response::text(200, std::move(body.str()), "application/json; charset=utf-8");
  }

  Response detail(Request& req) {
    auto id = parseInteger(req.param("id"));
    if (!id || *id <= 0) return Response::error(400, "id inválido");
    // Three outcomes: a failed read answers 500, a successful read without a row answers 404, and
    // otherwise the row is inside the optional.
    auto row = d_.views.GetQueueRow(*id);
    if (!row) return Response::error(500, row.error().message);
    if (!*row) return Response::error(404, "linha não encontrada");
    const QueueRowView& r = **row;
    // nlohmann::json sorts its keys, so the order written here does not reach the client. The
    // row's data is sent by this route only; the listing leaves it out.
    nlohmann::json body = {{"id", *id},
                           {"entity_type", r.EntityType},
                           {"external_id", r.ExternalID},
                           {"change_type", r.ChangeType},
                           {"status", r.Status},
                           {"retry_count", r.RetryCount},
                           {"created_at", storedTimeRFC3339(r.CreatedAt)},
                           {"updated_at", storedTimeRFC3339(r.UpdatedAt)},
                           {"data", r.Data}};
    if (r.IntegrationID) body["integration_id"] = *r.IntegrationID;
    if (r.Checksum) body["checksum"] = *r.Checksum;
    if (r.ErrorMsg) body["error_msg"] = *r.ErrorMsg;
    return Response::json(200, body);
  }

  Response inspect(Request& req) {
    const std::string integrationID = req.queryParam("integration_id");
    if (integrationID.empty()) return Response::error(400, "integration_id é obrigatório");
    auto integ = d_.integrations.GetByID(integrationID);
    if (!integ) return Response::error(404, "integração não encontrada");
    auto conn = d_.connections.GetByID(integ->ConnectionID);
    // The integration exists but its connection could not be read, so this is answered as a server
    // error and not as a bad id in the request.
    if (!conn) return Response::error(500, "conexão não encontrada: " + conn.error().message);
    // The connection's own database, whatever the integration names: the counts
    // describe what the connection reaches. They read whole ERP tables, so the
    // requests for one connection that come while its counts are being read
    // share that reading instead of each loading the shop's database again.
    auto counts = erpCounts_.run(conn->ID + '\n' + conn->Database, [&] { return countErpTables(*conn); });
    // Requests that shared a reading share its failure as well.
    if (counts.failure) return *counts.failure;
    ordered_json body = ordered_json::object();
    body["integration_id"] = integrationID;
    body["erp_database"] = conn->Database;
    body["tables"] = std::move(counts.tables);
    return Response::orderedJson(200, body);
  }

 private:
  // Either `failure` is set and `tables` is unused, or the reading went through and `tables` holds
  // one entry for each probe. A single failed probe does not count as a failure.
  struct ErpCounts {
    std::optional<Response> failure;
    ordered_json tables;
  };

  // Opening connects, so a server that is down or refuses the login is told as
  // a failure to connect.
  ErpCounts countErpTables(const Connection& conn) {
    auto opened = d_.openErp(conn, conn.Database);
    if (!opened) return {Response::error(500, "falha ao conectar ao ERP: " + opened.error().message), {}};
    erp::ClosingDB erp(*opened);
    if (auto r = erp->ping(); !r) return {Response::error(500, "falha ao ping no ERP: " + r.error().message), {}};
    ordered_json tables = ordered_json::array();
    // A probe that fails is noted in its own entry and the loop goes on, so an ERP that lacks one
    // table still gets the other counts.
    for (const auto& [label, sql] : inspectProbes()) {
      ordered_json t = ordered_json::object();
      t["table_name"] = label;
      std::int64_t count = 0;
      std::optional<Error> err;
      // A query error or an unreadable first column sets `err`; a result without a row, or with a
      // null count, stays at 0 without an error.
      if (auto row = erp->queryRow(sql); !row) {
        err = row.error();
      } else if (*row) {
        if (auto n = (*row)->i64(0); !n) err = n.error();
        else count = n->value_or(0);
      }
      // A failed probe and an empty table both show row_count 0; only the "error" key tells them
      // apart.
      t["row_count"] = err ? 0 : count;
      if (err) t["error"] = err->message;
      tables.push_back(std::move(t));
    }
    return {std::nullopt, std::move(tables)};
  }

  QueueRoutesDeps d_;
  // Keyed by connection id and database name with a newline between them, so a request made after
  // the connection's database was changed does not join a reading of the old one.
  SingleFlight<ErpCounts> erpCounts_;
};

}  // namespace

// The span points at a static array, so it stays valid for the life of the process. The array's
// order is the order of "tables" in the answer, and each label is sent as table_name even where it
// describes a filtered count. Every statement must give its count in the first column, where
// countErpTables reads it.
std::span<const std::pair<std::string_view, std::string_view>> inspectProbes() {
  static constexpr std::pair<std::string_view, std::string_view> probes[] = {
      {"empresa", "SELECT COUNT(*) FROM empresa"},
      {"configuracao (mobile keys)",
       "SELECT COUNT(*) FROM configuracao WHERE chave IN ('venda.adicionar_desconto_alterando_preco_venda', "
       "'bloquear_venda_sem_estoque', 'bloquear_cliente_inadimplente', 'tipo_movimentacao_venda_id')"},
      {"configuracao (total)", "SELECT COUNT(*) FROM configuracao"},
      {"pessoa_plano_pagamento_bloqueio", "SELECT COUNT(*) FROM pessoa_plano_pagamento_bloqueio"},
      {"pessoa_titulo_bloqueio", "SELECT COUNT(*) FROM pessoa_titulo_bloqueio"},
      {"receber (Aberto/Parcial)", "SELECT COUNT(*) FROM receber WHERE situacao IN ('Aberto', 'Parcial')"},
      {"receber (total)", "SELECT COUNT(*) FROM receber"},
      {"promocao (vigentes)",
       "SELECT COUNT(*) FROM promocao WHERE CAST(inativo AS UNSIGNED) = 0 AND (data_inicial IS NULL OR "
       "data_inicial <= CURDATE()) AND (data_final IS NULL OR data_final >= CURDATE())"},
      {"promocao (total)", "SELECT COUNT(*) FROM promocao"},
      {"promocao_item",
       "SELECT COUNT(*) FROM promocao_item pi JOIN promocao p ON p.id = pi.promocao_id WHERE CAST(pi.inativo AS "
       "UNSIGNED) = 0 AND CAST(p.inativo AS UNSIGNED) = 0"},
      {"tipo_movimentacao", "SELECT COUNT(*) FROM tipo_movimentacao"},
      {"grupo_usuario", "SELECT COUNT(*) FROM grupo_usuario"},
      {"grupo_usuario_permissao (Rotina/liberar=1)",
       "SELECT COUNT(*) FROM grupo_usuario_permissao WHERE tipo = 'Rotina' AND liberar = 1"},
      {"grupo_usuario_permissao (total)", "SELECT COUNT(*) FROM grupo_usuario_permissao"},
      {"pessoa (funcionario=1)", "SELECT COUNT(*) FROM pessoa WHERE funcionario = 1"},
      {"pessoa (cliente=1)", "SELECT COUNT(*) FROM pessoa WHERE cliente = 1"},
      {"titulo", "SELECT COUNT(*) FROM titulo"},
      {"plano_pagamento", "SELECT COUNT(*) FROM plano_pagamento"},
      {"plano_pagamento_titulo", "SELECT COUNT(*) FROM plano_pagamento_titulo"},
      {"produto_estoque_empresa", "SELECT COUNT(*) FROM produto_estoque_empresa"},
  };
  return probes;
}

void registerQueueRoutes(http::Router& router, QueueRoutesDeps deps) {
  // The sharing of ERP readings depends on this single object: with a handler for each request,
  // each would have its own erpCounts_ and nothing would be shared.
  auto h = std::make_shared<QueueHandlers>(std::move(deps));
  router.get("/api/v1/inbound-sync", [h](Request& r) { return h->list(r); });
  router.get("/api/v1/inbound-sync/:id", [h](Request& r) { return h->detail(r); });
  router.get("/api/v1/inspect/tables", [h](Request& r) { return h->inspect(r); });
}

}  // namespace livanto::admin
