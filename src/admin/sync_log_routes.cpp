/*
 * Serves the stored per-entity results to the operator: a filtered listing, latest synced_at
 * first, with group counts, and a retry that has the central service reset one entity and then
 * drops its local result. The retry notes the row's status and time, calls the central service,
 * and only then removes, passing on what it noted. Both routes share one handler object that holds
 * the dependencies. Each query here takes its own lease on the store and gives it back on return,
 * so readSeen's is not held during the network call.
 */
#include "admin/sync_log_routes.h"

#include <map>
#include <optional>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "base/json_text.h"
#include "central/central_api.h"
#include "central/http_client.h"
#include "central/worker_credentials.h"
#include "store/sql_args.h"
#include "store/store.h"
#include "store/stored_time.h"
#include "base/text.h"

namespace livanto::admin {
namespace {

using http::Request;
using http::Response;
using nlohmann::ordered_json;

constexpr int kDefaultLimit = 100;
constexpr int kMaxLimit = 200;

// An empty field puts no condition on its column.
struct Filter {
  std::string integrationID, entityType, status;
};

Result<ordered_json> listRows(Store& store, const Filter& f, int limit) {
  // The constant condition lets each filter append its own AND. The arguments must be pushed in
  // the order of the question marks, the limit last: with only a status given, the query has two
  // marks, bound to the status and the limit.
  std::string sql =
      "SELECT integration_id, entity_type, entity_id, COALESCE(external_id,''), COALESCE(display_name,''), "
      "COALESCE(secondary_label,''), amount, status, COALESCE(nf_numero,''), COALESCE(nf_chave,''), "
      "COALESCE(error_code,''), COALESCE(error_message,''), synced_at FROM entity_sync_log WHERE 1=1";
  std::vector<SqlArg> args;
  if (!f.integrationID.empty()) sql += " AND integration_id = ?", args.push_back(f.integrationID);
  if (!f.entityType.empty()) sql += " AND entity_type = ?", args.push_back(f.entityType);
  if (!f.status.empty()) sql += " AND status = ?", args.push_back(f.status);
  sql += " ORDER BY synced_at DESC LIMIT ?";
  args.push_back(limit);
  // Declared outside the lambda so that it outlives the statement, which is destroyed first.
  auto lease = store.read();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), sql);
    bindAll(q, args);
    ordered_json rows = ordered_json::array();
    while (q.executeStep()) {
      ordered_json r = ordered_json::object();
      r["integration_id"] = textCol(q, 0);
      r["entity_type"] = textCol(q, 1);
      r["entity_id"] = textCol(q, 2);
      r["external_id"] = textCol(q, 3);
      r["display_name"] = textCol(q, 4);
      r["secondary_label"] = textCol(q, 5);
      // NULL goes out as JSON null, since getDouble would turn it into 0.0 and hide the difference
      // from a stored zero.
      r["amount"] = q.getColumn(6).isNull() ? ordered_json() : ordered_json(q.getColumn(6).getDouble());
      r["status"] = textCol(q, 7);
      r["nf_number"] = textCol(q, 8);
      r["nf_key"] = textCol(q, 9);
      r["error_code"] = textCol(q, 10);
      r["error_message"] = textCol(q, 11);
      r["synced_at"] = storedTimeRFC3339(textCol(q, 12));
      rows.push_back(std::move(r));
    }
    return rows;
  });
}

// Rows per value of `column` ("status" or "entity_type", never outside input). A
// failure keeps the groups read before it: the counts are an aid, not the answer.
ordered_json countBy(Store& store, std::string_view column, const std::string& integrationID,
                     const std::string& entityType) {
  // A placeholder can stand for a value but not for a column name, hence the formatting; the
  // filter values are still bound.
  std::string sql = fmt::format("SELECT {}, COUNT(*) FROM entity_sync_log WHERE 1=1", column);
  std::vector<SqlArg> args;
  if (!integrationID.empty()) sql += " AND integration_id = ?", args.push_back(integrationID);
  if (!entityType.empty()) sql += " AND entity_type = ?", args.push_back(entityType);
  sql += fmt::format(" GROUP BY {}", column);
  // Kept outside the lambda so the groups already read survive a failure; the map also sorts the
  // keys, which fixes their order in the answer.
  std::map<std::string, std::int64_t> counts;
  auto lease = store.read();
  (void)sqliteTry([&] {
    SQLite::Statement q(lease.db(), sql);
    bindAll(q, args);
    while (q.executeStep()) counts[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
  });
  ordered_json j = ordered_json::object();
  for (const auto& [k, n] : counts) j[k] = n;
  return j;
}

struct ResultKey {
  std::string integrationID, entityType, entityID;
};

// What identifies the result the operator saw: a later result rewrites both.
struct Seen {
  std::string status;
  std::optional<std::string> syncedAt;
};

// Has three outcomes: an error when the query fails, an empty optional when no row matches,
// otherwise the row's status and time. The retry stops on the first but carries on with the
// second.
Result<std::optional<Seen>> readSeen(Store& store, const ResultKey& k) {
  auto lease = store.lease();
  return sqliteTry([&]() -> std::optional<Seen> {
    SQLite::Statement q(lease.db(),
                        "SELECT status, synced_at FROM entity_sync_log WHERE integration_id = ? AND entity_type = ? "
                        "AND entity_id = ?");
    bindAll(q, {k.integrationID, k.entityType, k.entityID});
    if (!q.executeStep()) return std::nullopt;
    return Seen{textCol(q, 0), optTextCol(q, 1)};
  });
}

class SyncLogHandlers {
 public:
  explicit SyncLogHandlers(SyncLogRoutesDeps d) : d_(std::move(d)) {}

  Response list(Request& req) {
    Filter f{std::string(trimBlanks(req.queryParam("integration_id"))),
             std::string(trimBlanks(req.queryParam("entity_type"))),
             std::string(trimBlanks(req.queryParam("status")))};
    // The limit is read as sent: blanks around the digits make it unreadable.
    int limit = kDefaultLimit;
    // An out-of-range limit is not clamped: 200 is used as sent, while 0 or 201 falls back to 100.
    if (auto n = parseInteger(req.queryParam("limit")); n && *n >= 1 && *n <= kMaxLimit)
      limit = static_cast<int>(*n);
    auto rows = listRows(d_.store, f, limit);
    if (!rows) return Response::error(500, rows.error().message);
    ordered_json body = ordered_json::object();
    // Counts the rows returned, not all that match: 350 matches under a limit of 200 give 200. It
    // is read before the rows are moved away.
    const std::size_t total = rows->size();
    body["data"] = std::move(*rows);
    // Neither count applies the status filter, and the count by type ignores the type filter too,
    // so the groups the operator filtered out still show their numbers. Each count is a separate
    // read, so it can include results stored after the listing was read.
    body["stats"] = ordered_json{{"by_entity_type", countBy(d_.store, "entity_type", f.integrationID, "")},
                                 {"by_status", countBy(d_.store, "status", f.integrationID, f.entityType)}};
    body["total"] = total;
    return Response::orderedJson(200, body);
  }

  // The order matters: a failed reset answers 502 and leaves the local row in place, so the
  // operator can try again. If the removal fails instead, the central reset has already been done
  // and a repeat sends it again.
  Response retry(Request& req) {
    ResultKey k{req.param("integrationId"), req.param("entityType"), req.param("entityId")};
    if (k.integrationID.empty() || k.entityType.empty() || k.entityID.empty())
      return Response::error(400, "parâmetros inválidos");
    // Read before the network call because a new result may be stored while that runs; the removal
    // is given the state seen here, not whatever is current by then.
    auto seen = readSeen(d_.store, k);
    if (!seen) return Response::error(500, seen.error().message);
    if (auto r = resetEntityOnCentralAPI(d_, k.integrationID, k.entityType, k.entityID); !r)
      return Response::error(502, "falha ao resetar na API central: " + r.error().message);
    std::int64_t removed = 0;
    // Without a stored row the reset has still been sent, and the answer reports 0 removed.
    if (*seen) {
      auto n = d_.removeResult(k.integrationID, k.entityType, k.entityID, (*seen)->status, (*seen)->syncedAt);
      if (!n) return Response::error(500, n.error().message);
      removed = *n;
    }
    return Response::json(200, {{"removed", removed}, {"reset", true}});
  }

 private:
  SyncLogRoutesDeps d_;
};

}  // namespace

// Checks the credentials and the id before building the client, so a failure there sends nothing.
Result<> resetEntityOnCentralAPI(const SyncLogRoutesDeps& deps, const std::string& integrationID,
                                 const std::string& entityType, const std::string& entityID) {
  auto creds = deps.credentials.LoadByIntegration(integrationID);
  if (!creds) return fail(wrap("ler credentials", creds.error()));
  // The test above catches a failed read; this one catches a missing entry, and treats an empty
  // key the same way.
  if (!*creds || (*creds)->APIKey.empty()) return fail(errorf("integration {} sem credenciais de worker", integrationID));
  // The id arrives as text from the path but is sent as a JSON number, so "42" becomes 42 and text
  // that is not an integer is refused.
  auto id = parseInteger(entityID);
  if (!id) return fail(errorf("entity_id inválido: {}", entityID));

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["entity_id"] = *id;
  body["entity_type"] = entityType;
  CentralWorkerAPI api(deps.http, (*creds)->CentralAPIURL, (*creds)->WorkerID, (*creds)->APIKey);
  auto reply = api.PostEncoded("reset-entity", toJsonText(body), kResetEntityTimeout);
  if (!reply) {
    // Only the wording differs between the two cases; the retry answers 502 for both.
    if (reply.error().is(kErrBadRequest)) return fail(wrap("montar request", reply.error()));
    return fail(wrap("POST reset-entity", reply.error()));
  }
  // A reply outside 200 to 299 is a failure too, and its trimmed body ends up in the message the
  // operator sees.
  if (reply->status < 200 || reply->status > 299)
    return fail(errorf("status={} body={}", reply->status, trimBlanks(reply->body)));
  return {};
}

void registerSyncLogRoutes(http::Router& router, SyncLogRoutesDeps deps) {
  // Each lambda holds a shared pointer, so the handlers live as long as either route; requests
  // share this one object, so nothing per request may be kept in it.
  auto h = std::make_shared<SyncLogHandlers>(std::move(deps));
  router.get("/api/v1/sync-log", [h](Request& r) { return h->list(r); });
  router.del("/api/v1/sync-log/:integrationId/:entityType/:entityId", [h](Request& r) { return h->retry(r); });
}

}  // namespace livanto::admin
