// The change-capture installer: columns, code repair, change-capture and
// parent-bump triggers, the multi-company prerequisite.
#include "capture/trigger_installer.h"

#include <span>
#include <vector>

#include <openssl/evp.h>
#include <fmt/ranges.h>

#include "capture/cdc_engine.h"
#include "capture/entity_types.h"
#include "base/logger.h"
#include "base/text.h"

namespace livanto {
namespace {

// The three operations, in install order. The upper-case word goes into the DDL, the spec marker
// and the queued change_type, while its lower-case form goes into the trigger names, so changing
// the spelling here would change all of them.
constexpr std::string_view kOps[] = {"INSERT", "UPDATE", "DELETE"};

// orcamento and pessoa have to stay in this list, because the parent-bump triggers write their
// sync_timestamp and are not installed while that column is absent. nota_fiscal has no
// change-capture spec of its own; its writes reach the queue by touching orcamento.
constexpr std::string_view kSyncTimestampTables[] = {"pessoa",           "produto",     "produto_estoque_empresa",
                                                     "receber",          "orcamento",   "nota_fiscal",
                                                     "tabela_preco_item"};
// The change-capture specs of these tables read NEW.codigo_geral, and the server refuses a CREATE
// TRIGGER that names an unknown column. The column therefore has to be in place before their
// triggers are created.
constexpr std::string_view kCodigoGeralTables[] = {"produto_grupo", "empresa", "cidade"};

// A table whose codigo_geral is filled and made unique, with the column that gets a placeholder
// text when it is empty. Either repair is skipped when the ERP lacks the column it works on.
struct SanitizeTarget {
  std::string_view table;
  std::string_view nameColumn;
};
constexpr SanitizeTarget kSanitizeTargets[] = {
    {"pessoa", "razao_social"},      {"produto_grupo", "descricao"}, {"produto", "descricao"},
    {"titulo", "descricao"},         {"plano_pagamento", "descricao"}, {"grupo_usuario", "descricao"},
    {"tipo_movimentacao", "descricao"}, {"empresa", "razao_social"}, {"promocao", "descricao"},
    {"cidade", "nome"},
};

// A key read from a parent row through a sub-select is NULL when the parent is
// gone; the change table's external_id is NOT NULL, so such a row is left out
// rather than making the ERP's own statement fail. The extra marker lets an
// install replace triggers that were created without this guard.
constexpr std::string_view kNullKeyGuardMarker = "/*cdc-nullkey-guard-v1*/";

// Tells the two trigger forms apart by the text of the key expression. A spec that looks its key
// up in a parent must start with exactly "(SELECT", as orcamento_item does; with a leading blank
// or lower-case letters it would get the unguarded form.
bool keyFromParent(const TriggerSpec& s) { return s.KeyExpr.starts_with("(SELECT"); }

// Replaces every occurrence, left to right, and resumes behind the match in the source text, so
// inserted text is not searched again. The search text must not be empty: an empty one matches at
// pos without moving it, and the loop would not end. For example "COALESCE(NEW.codigo_geral,
// NEW.id)" with NEW. to OLD. gives "COALESCE(OLD.codigo_geral, OLD.id)".
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos)).append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Lower-case hex, two digits a byte, so the 16-byte MD5 digest gives 32 characters. It serves as a
// change fingerprint for trigger specs, and specMarker depends on the letter case staying stable
// between installs.
std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Reads the first column of the first row as a count. No row and a NULL both become 0, so an error
// result means that the query or the conversion failed, not that nothing was found.
Result<std::int64_t> countQuery(erp::Querier& db, std::string_view sql, const erp::Args& args) {
  auto row = db.queryRow(sql, args);
  if (!row) return fail(row.error());
  if (!*row) return std::int64_t{0};
  auto v = (*row)->i64(0);
  if (!v) return fail(v.error());
  return v->value_or(0);
}

// Logs the text before moving it into the report; after the move it must not be used. Steps that
// report this way let the install go on, whereas a returned error ends it.
void addWarning(Logger& log, TriggerInstallReport& r, std::string text) {
  log.warn("[InstallTriggers] {}", text);
  r.Warnings.push_back(std::move(text));
}

// An empty list becomes JSON null, not [], which is the form the report's readers are promised in
// the header.
nlohmann::ordered_json listOrNull(const std::vector<std::string>& v) {
  return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v);
}

// Keeps two cases apart: an absent map gives null, meaning the repair did not run, and a present
// but empty one gives {}, meaning it ran and changed no row.
nlohmann::ordered_json mapOrNull(const std::optional<std::map<std::string, std::int64_t>>& m) {
  if (!m) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : *m) j[k] = v;
  return j;
}

}  // namespace

// The insertion order is the output order, since ordered_json keeps it; moving a line here changes
// the documented key order.
nlohmann::ordered_json toJSON(const TriggerInstallReport& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["timestamp_columns_added"] = listOrNull(r.TimestampColumns);
  j["timestamp_columns_skipped"] = listOrNull(r.TimestampSkipped);
  j["codigo_geral_columns_added"] = listOrNull(r.CodigoGeralColumns);
  j["codigo_geral_columns_skipped"] = listOrNull(r.CodigoGeralSkipped);
  j["codigo_geral_backfilled"] = mapOrNull(r.CodigoGeralBackfilled);
  j["codigo_geral_deduped"] = mapOrNull(r.CodigoGeralDeduped);
  j["descricao_backfilled"] = mapOrNull(r.DescricaoBackfilled);
  j["triggers_created"] = listOrNull(r.TriggersCreated);
  j["triggers_updated"] = listOrNull(r.TriggersUpdated);
  j["triggers_skipped"] = listOrNull(r.TriggersSkipped);
  j["warnings"] = listOrNull(r.Warnings);
  return j;
}

// DATABASE() limits the probe to the connection's current schema, so a table of the same name in
// another schema does not count. With no schema selected it is NULL, the comparison matches
// nothing and the answer is false.
Result<bool> tableExists(erp::Querier& db, std::string_view table) {
  auto n = countQuery(db, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
                      {std::string(table)});
  if (!n) return fail(n.error());
  return *n > 0;
}

Result<bool> columnExists(erp::Querier& db, std::string_view table, std::string_view column) {
  auto n = countQuery(db,
                      "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
                      "AND table_name = ? AND column_name = ?",
                      {std::string(table), std::string(column)});
  if (!n) return fail(n.error());
  return *n > 0;
}

// A trigger that does not exist is a normal answer with found = false, not an error. placeTrigger
// relies on this to choose between creating and replacing.
Result<TriggerBody> triggerCurrentBody(erp::Querier& db, std::string_view name) {
  auto row = db.queryRow(
      "SELECT action_statement FROM information_schema.triggers WHERE trigger_schema = DATABASE() AND trigger_name = ?",
      {std::string(name)});
  if (!row) return fail(row.error());
  if (!*row) return TriggerBody{};
  return TriggerBody{true, (*row)->text(0).value_or("")};
}

std::span<const std::string_view> syncTimestampTables() { return kSyncTimestampTables; }

// Builds the list once, on the first call, and returns a view of a function-local static that
// stays valid for the rest of the program. The expressions are written for NEW only;
// buildTriggerDDL derives the DELETE form. Editing a KeyExpr or DataExpr changes its marker, so
// the next install replaces the triggers already in the ERP.
std::span<const TriggerSpec> cdcTriggerSpecs() {
  // Per table, in install order; the entity type its rows are queued as is the
  // entity table's.
  struct Source {
    // Rows below may leave out nothing: the three views are filled by position, in the order
    // table, key, data.
    std::string_view Table, KeyExpr, DataExpr;
  };
  static constexpr Source kSources[] = {
      {"pessoa", "COALESCE(NEW.codigo_geral, NEW.id)",
       "JSON_OBJECT('id', NEW.id, 'name', NEW.razao_social, 'email', NEW.email, 'document', NEW.cnpj_cpf)"},
      {"produto_grupo", "COALESCE(NEW.codigo_geral, NEW.id)",
       "JSON_OBJECT('id', NEW.id, 'name', NEW.descricao)"},
      {"produto", "COALESCE(NEW.codigo_geral, NEW.id)",
       "JSON_OBJECT('id', NEW.id, 'description', NEW.descricao, 'stock', NEW.estoque, 'estoque_reservado', "
       "NEW.estoque_reservado)"},
      {"produto_estoque_empresa",
       "(SELECT COALESCE(p.codigo_geral, p.id) FROM produto p WHERE p.id = NEW.produto_id)",
       "JSON_OBJECT('produto_id', NEW.produto_id, 'empresa_id', NEW.empresa_id, 'stock', NEW.estoque)"},
      {"titulo", "COALESCE(NEW.codigo_geral, NEW.id)",
       "JSON_OBJECT('id', NEW.id, 'descricao', NEW.descricao)"},
      {"plano_pagamento", "COALESCE(NEW.codigo_geral, NEW.id)",
       "JSON_OBJECT('id', NEW.id, 'descricao', NEW.descricao)"},
      {"plano_pagamento_titulo", "NEW.id",
       "JSON_OBJECT('id', NEW.id, 'plano_pagamento_id', NEW.plano_pagamento_id, 'titulo_id', NEW.titulo_id)"},
      {"grupo_usuario", "COALESCE(NEW.codigo_geral, NEW.id)",
       "JSON_OBJECT('id', NEW.id, 'descricao', NEW.descricao)"},
      {"grupo_usuario_permissao", "CONCAT_WS('-', NEW.grupo_usuario_id, NEW.objeto, NEW.tipo)",
       "JSON_OBJECT('grupo_usuario_id', NEW.grupo_usuario_id, 'objeto', NEW.objeto, 'tipo', NEW.tipo)"},
      {"tipo_movimentacao", "COALESCE(NEW.codigo_geral, NEW.id)",
       "JSON_OBJECT('id', NEW.id, 'descricao', NEW.descricao)"},
      {"empresa", "COALESCE(NEW.codigo_geral, NEW.id)",
       "JSON_OBJECT('id', NEW.id, 'razao_social', NEW.razao_social)"},
      {"cidade", "COALESCE(NEW.codigo_geral, NEW.id)", "JSON_OBJECT('id', NEW.id, 'nome', NEW.nome)"},
      {"receber", "NEW.id",
       "JSON_OBJECT('id', NEW.id, 'pessoa_id', NEW.pessoa_id, 'valor_documento', NEW.valor_documento, 'situacao', "
       "NEW.situacao)"},
      {"promocao", "COALESCE(NEW.codigo_geral, NEW.id)",
       "JSON_OBJECT('id', NEW.id, 'descricao', NEW.descricao, 'data_inicial', NEW.data_inicial, 'data_final', "
       "NEW.data_final)"},
      {"promocao_item", "NEW.id",
       "JSON_OBJECT('id', NEW.id, 'promocao_id', NEW.promocao_id, 'produto_id', NEW.produto_id, 'valor_venda', "
       "NEW.valor_venda)"},
      // inativo is a BIT(1): handed to JSON_OBJECT as it is, MariaDB writes its raw
      // byte, the change table's JSON check refuses it and the ERP's own write fails.
      {"tabela_preco", "COALESCE(NEW.codigo_geral, NEW.id)",
       "JSON_OBJECT('id', NEW.id, 'descricao', NEW.descricao, 'inativo', CAST(NEW.inativo AS UNSIGNED))"},
      {"tabela_preco_item", "COALESCE(NEW.codigo_geral, NEW.id)",
       "JSON_OBJECT('id', NEW.id, 'tabela_preco_id', NEW.tabela_preco_id, 'produto_id', NEW.produto_id, "
       "'valor_venda', NEW.valor_venda)"},
      {"tabela_preco_empresa", "NEW.id",
       "JSON_OBJECT('id', NEW.id, 'tabela_preco_id', NEW.tabela_preco_id, 'empresa_id', NEW.empresa_id)"},
      {"tabela_preco_plano_pagamento", "NEW.id",
       "JSON_OBJECT('id', NEW.id, 'tabela_preco_id', NEW.tabela_preco_id, 'plano_pagamento_id', "
       "NEW.plano_pagamento_id)"},
      {"orcamento", "COALESCE(NEW.codigo_geral, NEW.id)",
       "JSON_OBJECT('id', NEW.id, 'situacao', NEW.situacao, 'data_emissao', NEW.data_emissao, 'cliente_id', "
       "NEW.cliente_id, 'valor_liquido', NEW.valor_liquido)"},
      {"orcamento_item",
       "(SELECT COALESCE(o.codigo_geral, o.id) FROM orcamento o WHERE o.id = NEW.orcamento_id)",
       "JSON_OBJECT('orcamento_id', NEW.orcamento_id, 'produto_id', NEW.produto_id, 'quantidade', NEW.quantidade)"},
      {"orcamento_pag",
       "(SELECT COALESCE(o.codigo_geral, o.id) FROM orcamento o WHERE o.id = NEW.orcamento_id)",
       "JSON_OBJECT('orcamento_id', NEW.orcamento_id, 'titulo_id', NEW.titulo_id, 'valor_pago', NEW.valor_pago)"},
  };
  // The entity type is looked up from the table name here, so the rows above cannot disagree with
  // the shared mapping.
  static const std::vector<TriggerSpec> specs = [] {
    std::vector<TriggerSpec> out;
    for (const auto& s : kSources)
      out.push_back(TriggerSpec{s.Table, entityTypeOfTriggerTable(s.Table), s.KeyExpr, s.DataExpr});
    return out;
  }();
  return specs;
}

// Hashes the expressions as written with NEW, also for DELETE, so that building and checking a
// trigger give the same marker. The operation is part of the text, which gives the three triggers
// of one table different markers. The entity type and the statement template are not hashed; a
// change to those reaches existing triggers only with a new version prefix.
std::string specMarker(const TriggerSpec& spec, std::string_view op) {
  const std::string text = fmt::format("{}|{}|{}", spec.DataExpr, spec.KeyExpr, op);
  return "/*cdc-spec-v2-" + md5Hex(text).substr(0, 12) + "*/";
}

// An empty body, as from a NULL statement, does not match and leads to a replacement. Specs with a
// parent key must also carry the guard marker: a body with the right hash but without that marker
// is still out of date.
bool triggerBodyMatchesSpec(std::string_view body, std::string_view op, const TriggerSpec& spec) {
  if (body.empty() || body.find(specMarker(spec, op)) == std::string_view::npos) return false;
  return !keyFromParent(spec) || body.find(kNullKeyGuardMarker) != std::string_view::npos;
}

// Writes the marker as a comment inside the body, where the catalogue returns it in
// action_statement for the next install to compare. For produto_grupo and DELETE, the key becomes
// COALESCE(OLD.codigo_geral, OLD.id) and the data reads OLD.id and OLD.descricao, since a DELETE
// trigger has no NEW row.
std::string buildTriggerDDL(std::string_view name, std::string_view op, const TriggerSpec& spec) {
  std::string key(spec.KeyExpr), data(spec.DataExpr);
  if (op == "DELETE") {
    key = replaceAll(key, "NEW.", "OLD.");
    data = replaceAll(data, "NEW.", "OLD.");
  }
  // The checksum covers the key and the operation but not the data, so two updates of one row with
  // different values carry the same checksum. Columns not named here, such as status and
  // created_at, take the defaults of the change table.
  const std::string insert =
      fmt::format("INSERT INTO sync_queue (entity_type, external_id, change_type, data, checksum) "
                  "VALUES ('{}', {}, '{}', {}, MD5(CONCAT_WS(':', {}, '{}')));",
                  spec.EntityType, key, op, data, key, op);
  if (!keyFromParent(spec)) {
    return fmt::format("CREATE TRIGGER {} AFTER {} ON {} FOR EACH ROW BEGIN\n{}\n{}\nEND", name, op, spec.Table,
                       specMarker(spec, op), insert);
  }
  // The key is evaluated in the IF and again in the INSERT. When the parent row is gone the
  // sub-select yields NULL, the INSERT is passed over and the ERP's statement still succeeds.
  return fmt::format("CREATE TRIGGER {} AFTER {} ON {} FOR EACH ROW BEGIN\n{}\n{}\nIF {} IS NOT NULL THEN\n{}\nEND IF;\nEND",
                     name, op, spec.Table, specMarker(spec, op), kNullKeyGuardMarker, key, insert);
}

// ---- CDCEngine: the ERP side -------------------------------------------------

Result<> CDCEngine::SetupCDCTablesOnClient(erp::DB& erp) {
  // IF NOT EXISTS makes repeated calls harmless but also leaves an existing table as it is, so a
  // column added here does not reach an ERP that already has the table. The table must exist
  // before a change trigger first fires, because an error inside a trigger makes the ERP's own
  // statement fail.
  static constexpr std::string_view kChangeTable = R"(CREATE TABLE IF NOT EXISTS sync_queue (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    entity_type VARCHAR(50) NOT NULL,
    external_id VARCHAR(255) NOT NULL,
    change_type VARCHAR(20) NOT NULL,
    data JSON NOT NULL,
    checksum VARCHAR(32),
    integration_id VARCHAR(255),
    status VARCHAR(20) DEFAULT 'pending',
    error_msg TEXT,
    retry_count INT DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    INDEX idx_status (status),
    INDEX idx_entity (entity_type, external_id),
    INDEX idx_integration (integration_id, status)
  ) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)";
  if (auto r = erp.exec(kChangeTable); !r) return fail(wrap("failed to execute migration on client DB", r.error()));
  logger_.info("CDC tables created on client database successfully");
  return {};
}

// Asks for the per-company stock table and at least one row in it, not for several companies: a
// single company passes. It runs before anything is altered, so an ERP that is refused here is
// left unchanged.
Result<> CDCEngine::assertMultiEmpresaReady(erp::DB& erp) {
  auto exists = tableExists(erp, "produto_estoque_empresa");
  if (!exists) return fail(wrap("checando produto_estoque_empresa", exists.error()));
  if (!*exists) {
    return fail(
        "PRE_REQ_FALHOU: tabela `produto_estoque_empresa` não existe neste NorvixERP. O SYNC requer multi-empresa "
        "habilitada (mesmo que com uma única empresa). Habilite multi-empresa no NorvixERP e re-tente o install.");
  }
  auto n = countQuery(erp, "SELECT COUNT(*) FROM produto_estoque_empresa", {});
  if (!n) return fail(wrap("contando produto_estoque_empresa", n.error()));
  if (*n == 0) {
    return fail(
        "PRE_REQ_FALHOU: `produto_estoque_empresa` está vazia. Configure pelo menos uma empresa com estoque por "
        "empresa no NorvixERP antes do install.");
  }
  return {};
}

// True only with more than one active company. A NULL inativo is read as '0' and counts as active;
// '1', 'S', 's' and 'true' count as inactive. With three companies marked NULL, '0' and 'S' the
// count is 2 and the answer is true. Without the stock table the answer is false whatever empresa
// holds.
Result<bool> CDCEngine::IsMultiCompany(erp::DB& erp) {
  auto exists = tableExists(erp, "produto_estoque_empresa");
  if (!exists) return fail(exists.error());
  if (!*exists) return false;
  auto n = countQuery(erp, "SELECT COUNT(*) FROM empresa WHERE COALESCE(inativo, '0') NOT IN ('1', 'S', 's', 'true')", {});
  if (!n) return false;
  return *n > 1;
}

// Brings one trigger to its wanted state and records the outcome in the report. Only a failed
// catalogue read is returned as an error; a refused CREATE or DROP becomes a warning and
// Placed::Failed, so the caller can go on with the next trigger. The ddl callback takes the name
// as a parameter because a replacement builds the same body under two names.
Result<CDCEngine::Placed> CDCEngine::placeTrigger(erp::DB& erp, TriggerInstallReport& report,
                                                  const std::string& name,
                                                  const std::function<std::string(const std::string&)>& ddl,
                                                  const std::function<bool(std::string_view)>& isCurrent) {
  auto current = triggerCurrentBody(erp, name);
  if (!current) return fail(wrap(fmt::format("checking trigger {}", name), current.error()));
  // The decision rests on the marker test of the caller, not on comparing whole statements, since
  // the server may hand the text back in a different form.
  if (current->found && isCurrent(current->body)) {
    report.TriggersSkipped.push_back(name);
    return Placed::Skipped;
  }
  if (!current->found) {
    if (auto r = erp.exec(ddl(name)); !r) {
      addWarning(logger_, report, fmt::format("Falha ao criar {}: {}", name, r.error()));
      return Placed::Failed;
    }
    report.TriggersCreated.push_back(name);
    return Placed::Created;
  }
  // Replacing: the new body goes in under a spare name first, so an ERP that refuses
  // it keeps the trigger it has. The spare is dropped once the real name carries the
  // new body; should that last create fail, the spare keeps capturing.
  const std::string spare = name.substr(0, 60) + "_nv";
  (void)erp.exec(fmt::format("DROP TRIGGER IF EXISTS `{}`", spare));
  // The spare name is at most 63 characters, 60 from the real name plus "_nv", which stays within
  // the server's limit of 64. A leftover spare was dropped just before, as this create would
  // otherwise fail on the existing name.
  if (auto r = erp.exec(ddl(spare)); !r) {
    addWarning(logger_, report, fmt::format("Falha ao criar {}: {}", name, r.error()));
    return Placed::Failed;
  }
  // If the old trigger cannot be dropped, the spare has to go again; with both in place each
  // change would be captured twice.
  if (auto r = erp.exec(fmt::format("DROP TRIGGER IF EXISTS `{}`", name)); !r) {
    (void)erp.exec(fmt::format("DROP TRIGGER IF EXISTS `{}`", spare));
    addWarning(logger_, report, fmt::format("Falha ao dropar {}: {}", name, r.error()));
    return Placed::Failed;
  }
  if (auto r = erp.exec(ddl(name)); !r) {
    addWarning(logger_, report, fmt::format("Falha ao criar {}: {}", name, r.error()));
    return Placed::Failed;
  }
  (void)erp.exec(fmt::format("DROP TRIGGER IF EXISTS `{}`", spare));
  report.TriggersUpdated.push_back(name);
  return Placed::Updated;
}

// Repairs existing rows so that keys are present and distinct and names are not empty. It returns
// nothing: each failure becomes a warning and the remaining tables are still handled. The three
// maps are created first, so they are present in the report even when no row needed repair, and
// they hold only tables with changed rows.
void CDCEngine::sanitizeExternalIds(erp::DB& erp, TriggerInstallReport& report) {
  report.CodigoGeralBackfilled.emplace();
  report.CodigoGeralDeduped.emplace();
  report.DescricaoBackfilled.emplace();
  for (const auto& t : kSanitizeTargets) {
    auto exists = tableExists(erp, t.table);
    if (!exists) {
      addWarning(logger_, report, fmt::format("[sanitize] erro checando tabela `{}`: {}", t.table, exists.error()));
      continue;
    }
    if (!*exists) continue;
    // A failed probe or a missing codigo_geral skips only the code repair; the name column below
    // is still handled.
    auto hasCode = columnExists(erp, t.table, "codigo_geral");
    if (!hasCode) {
      addWarning(logger_, report, fmt::format("[sanitize] erro checando {}.codigo_geral: {}", t.table, hasCode.error()));
    } else if (*hasCode) {
      // Filling comes before removing duplicates. Empty codes are not duplicates to be resolved
      // but missing values, and the next statement leaves them out of its groups. UUID() is
      // evaluated for each row, so the filled codes differ from one another.
      auto filled = erp.exec(fmt::format(
          "UPDATE `{}` SET codigo_geral = UUID() WHERE codigo_geral IS NULL OR codigo_geral = ''", t.table));
      if (!filled) {
        addWarning(logger_, report, fmt::format("[sanitize] backfill codigo_geral em `{}`: {}", t.table, filled.error()));
      } else if (filled->rowsAffected > 0) {
        (*report.CodigoGeralBackfilled)[std::string(t.table)] = filled->rowsAffected;
        logger_.info("[sanitize] {}: {} codigo_geral preenchidos com UUID", t.table, filled->rowsAffected);
      }
      // The row with the lowest id keeps the code and the others get new ones. If ids 3, 7 and 9
      // share a code, keep_id is 3 and rows 7 and 9 are rewritten, giving a count of 2. The
      // grouping sits in a derived table because the server does not allow an UPDATE to select
      // directly from its own target in a sub-query.
      auto deduped = erp.exec(fmt::format(
          "UPDATE `{0}` t JOIN (SELECT codigo_geral, MIN(id) AS keep_id FROM `{0}` WHERE codigo_geral IS NOT NULL "
          "AND codigo_geral <> '' GROUP BY codigo_geral HAVING COUNT(*) > 1) dup "
          "ON dup.codigo_geral = t.codigo_geral AND t.id <> dup.keep_id SET t.codigo_geral = UUID()",
          t.table));
      if (!deduped) {
        addWarning(logger_, report, fmt::format("[sanitize] dedup codigo_geral em `{}`: {}", t.table, deduped.error()));
      } else if (deduped->rowsAffected > 0) {
        (*report.CodigoGeralDeduped)[std::string(t.table)] = deduped->rowsAffected;
        logger_.info("[sanitize] {}: {} codigo_geral duplicados reescritos", t.table, deduped->rowsAffected);
      }
    }
    auto hasName = columnExists(erp, t.table, t.nameColumn);
    if (!hasName) {
      addWarning(logger_, report,
                 fmt::format("[sanitize] erro checando {}.{}: {}", t.table, t.nameColumn, hasName.error()));
      continue;
    }
    if (!*hasName) continue;
    auto named = erp.exec(fmt::format("UPDATE `{0}` SET `{1}` = 'DESCRIÇÃO VAZIA' WHERE `{1}` IS NULL OR `{1}` = ''",
                                      t.table, t.nameColumn));
    if (!named) {
      addWarning(logger_, report, fmt::format("[sanitize] backfill {}.{}: {}", t.table, t.nameColumn, named.error()));
    } else if (named->rowsAffected > 0) {
      (*report.DescricaoBackfilled)[std::string(t.table)] = named->rowsAffected;
      logger_.info("[sanitize] {}: {} {} preenchidos com 'DESCRIÇÃO VAZIA'", t.table, named->rowsAffected,
                   t.nameColumn);
    }
  }
}

// Makes a write to a child row touch its parent's sync_timestamp, so the parent shows up as
// changed. A missing child table or parent column is a warning with the caller's text and a
// successful return; only failed probes are errors. The marker must be unique to the family and
// needs a new version when the statement below changes, as it is the only thing compared.
Result<> CDCEngine::installParentBump(erp::DB& erp, TriggerInstallReport& report, std::string_view child,
                                      std::string_view parent, std::string_view nameFormat, std::string_view marker,
                                      std::string_view fkColumn, std::string_view missingChildWarning,
                                      std::string_view missingParentWarning) {
  auto exists = tableExists(erp, child);
  if (!exists) return fail(wrap(fmt::format("checking table {}", child), exists.error()));
  if (!*exists) {
    addWarning(logger_, report, std::string(missingChildWarning));
    return {};
  }
  auto stamped = columnExists(erp, parent, "sync_timestamp");
  if (!stamped) return fail(wrap(fmt::format("checking {}.sync_timestamp", parent), stamped.error()));
  if (!*stamped) {
    addWarning(logger_, report, std::string(missingParentWarning));
    return {};
  }
  for (auto op : kOps) {
    // The name pattern arrives as an argument, so it needs fmt::runtime and must hold exactly one
    // placeholder. With INSERT, "trg_receber_{}_pessoa_bump" gives trg_receber_insert_pessoa_bump.
    const std::string name = fmt::format(fmt::runtime(nameFormat), asciiLower(op));
    const std::string_view row = op == "DELETE" ? "OLD" : "NEW";
    // A NULL foreign key matches no parent, so the UPDATE changes nothing and the child's write
    // goes through. The UPDATE also fires the parent's own change-capture trigger where that is
    // installed, which queues the parent as changed.
    auto ddl = [&](const std::string& n) {
      return fmt::format("CREATE TRIGGER {} AFTER {} ON {} FOR EACH ROW BEGIN {} UPDATE {} SET sync_timestamp = "
                         "CURRENT_TIMESTAMP WHERE id = {}.{}; END",
                         n, op, child, marker, parent, row, fkColumn);
    };
    auto placed = placeTrigger(erp, report, name, ddl,
                               [&](std::string_view body) { return body.find(marker) != std::string_view::npos; });
    if (!placed) return fail(placed.error());
    if (*placed == Placed::Created) logger_.info("[InstallTriggers] {} criada", name);
    if (*placed == Placed::Updated) logger_.info("[InstallTriggers] {} atualizada", name);
  }
  return {};
}

Result<> CDCEngine::installNotaFiscalParentBumpTriggers(erp::DB& erp, TriggerInstallReport& report) {
  return installParentBump(erp, report, "nota_fiscal", "orcamento", "trg_nota_fiscal_{}_parent_bump",
                           "/*nf-parent-bump-v1*/", "orcamento_id",
                           "Tabela `nota_fiscal` não existe — pulando parent-bump triggers",
                           "orcamento.sync_timestamp ausente — parent-bump triggers da nota_fiscal não serão instaladas");
}

Result<> CDCEngine::installReceberParentBumpTriggers(erp::DB& erp, TriggerInstallReport& report) {
  return installParentBump(erp, report, "receber", "pessoa", "trg_receber_{}_pessoa_bump",
                           "/*receber-parent-bump-v1*/", "pessoa_id",
                           "Tabela `receber` não existe — pulando parent-bump triggers de pessoa",
                           "pessoa.sync_timestamp ausente — parent-bump triggers de receber não serão instaladas");
}

// Adds the two kinds of column through one loop; each step carries its tables, its DDL and the
// report lists it fills. A failed catalogue probe ends the install, while a missing table or a
// refused ALTER is a warning and the loop moves on.
Result<> CDCEngine::addChangeColumns(erp::DB& erp, TriggerInstallReport& report) {
  struct ColumnStep {
    std::span<const std::string_view> tables;
    std::string_view column;
    std::string_view ddl;
    std::vector<std::string>* added;
    std::vector<std::string>* skipped;
  };
  const ColumnStep steps[] = {
      {kSyncTimestampTables, "sync_timestamp", "DATETIME DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP",
       &report.TimestampColumns, &report.TimestampSkipped},
      {kCodigoGeralTables, "codigo_geral", "VARCHAR(80)", &report.CodigoGeralColumns, &report.CodigoGeralSkipped},
  };
  for (const auto& step : steps) {
    for (auto table : step.tables) {
      auto exists = tableExists(erp, table);
      if (!exists) return fail(wrap(fmt::format("checking table {}", table), exists.error()));
      if (!*exists) {
        addWarning(logger_, report, fmt::format("Tabela `{}` não existe — pulando coluna {}", table, step.column));
        continue;
      }
      auto has = columnExists(erp, table, step.column);
      if (!has) return fail(wrap(fmt::format("checking column {}.{}", table, step.column), has.error()));
      // A column that is already there is left alone entirely: the starting values and the index
      // further down are applied only in the run that adds it.
      if (*has) {
        step.skipped->emplace_back(table);
        continue;
      }
      if (auto r = erp.exec(fmt::format("ALTER TABLE `{}` ADD COLUMN {} {}", table, step.column, step.ddl)); !r) {
        addWarning(logger_, report, fmt::format("Falha ao adicionar {} em `{}`: {}", step.column, table, r.error()));
        continue;
      }
      step.added->emplace_back(table);
      logger_.info("[InstallTriggers] coluna {} adicionada em {}", step.column, table);
      // A table that receives the column starts with the current time (or its id as
      // code); failures here leave the column usable and are not reported.
      if (step.column == "sync_timestamp") {
        (void)erp.exec(fmt::format("UPDATE `{}` SET sync_timestamp = CURRENT_TIMESTAMP WHERE sync_timestamp IS NULL", table));
        (void)erp.exec(fmt::format("CREATE INDEX idx_{0}_sync_timestamp ON `{0}` (sync_timestamp)", table));
      } else {
        (void)erp.exec(fmt::format("UPDATE `{}` SET codigo_geral = CAST(id AS CHAR) WHERE codigo_geral IS NULL", table));
        (void)erp.exec(fmt::format("CREATE UNIQUE INDEX idx_{0}_codigo_geral ON `{0}` (codigo_geral)", table));
      }
    }
  }
  return {};
}

// Goes through each spec and operation, for example trg_produto_insert, trg_produto_update and
// trg_produto_delete. A refused trigger is already in the warnings when placeTrigger returns, so
// the loop needs no branch for Placed::Failed.
Result<> CDCEngine::installChangeTriggers(erp::DB& erp, TriggerInstallReport& report) {
  for (const auto& spec : cdcTriggerSpecs()) {
    auto exists = tableExists(erp, spec.Table);
    if (!exists) return fail(wrap(fmt::format("checking table {}", spec.Table), exists.error()));
    if (!*exists) {
      addWarning(logger_, report, fmt::format("Tabela `{}` não existe — pulando triggers", spec.Table));
      continue;
    }
    for (auto op : kOps) {
      const std::string name = fmt::format("trg_{}_{}", spec.Table, asciiLower(op));
      auto placed = placeTrigger(
          erp, report, name, [&](const std::string& n) { return buildTriggerDDL(n, op, spec); },
          [&](std::string_view body) { return triggerBodyMatchesSpec(body, op, spec); });
      if (!placed) return fail(placed.error());
      if (*placed == Placed::Created) logger_.info("[InstallTriggers] {} criada", name);
      if (*placed == Placed::Updated) logger_.info("[InstallTriggers] {} atualizada (DataExpr mudou)", name);
    }
  }
  return {};
}

// The order matters. The columns come first because the triggers and the repair use them, and the
// repair runs before the change triggers so that on a first install its bulk updates are not
// queued as changes. Markers and existence probes make the whole run repeatable. On an error the
// report is lost, but statements already executed stay in effect, and a further run carries on
// from there.
Result<TriggerInstallReport> CDCEngine::InstallTriggersOnClient(erp::DB& erp) {
  TriggerInstallReport report;
  if (auto r = assertMultiEmpresaReady(erp); !r) return fail(r.error());
  if (auto r = addChangeColumns(erp, report); !r) return fail(r.error());
  sanitizeExternalIds(erp, report);
  if (auto r = installChangeTriggers(erp, report); !r) return fail(r.error());

  if (auto r = installNotaFiscalParentBumpTriggers(erp, report); !r) {
    return fail(wrap("nota_fiscal parent-bump triggers", r.error()));
  }
  if (auto r = installReceberParentBumpTriggers(erp, report); !r) {
    return fail(wrap("receber parent-bump triggers", r.error()));
  }

  // The log table has to exist before the triggers that write to it. Without it deletion tracking
  // is left out, and the install still counts as successful with a warning, since change capture
  // is already in place.
  if (auto r = ensureDeletionLogTable(erp); !r) {
    addWarning(logger_, report,
               fmt::format("Falha ao criar _quarn_deletion_log: {} (deletion tracking desativado)", r.error()));
    return report;
  }
  if (auto r = installDeletionTriggers(erp, report); !r) return fail(wrap("deletion triggers", r.error()));
  return report;
}

// For callers that need only success or failure. The report is dropped, so refused triggers and
// other warnings are visible only in the log.
Result<> CDCEngine::SetupTriggers(erp::DB& erp) {
  auto r = InstallTriggersOnClient(erp);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace livanto
