#pragma once
// The inbound results view under /api/v1: the latest outcome of every inbound sale
// and customer kept in `entity_sync_log`, filtered and counted ("/sync-log"), and
// the reset of one result, which asks the central service to offer that sale or
// customer to the worker again and then forgets the local row, so the next pull
// delivers it once more and the agent retries it.
//
// The central call is made before the row goes and holds no store lease. A row
// that a new result replaced while the call was out is kept: only the result the
// operator saw is removed. Handlers block on SQLite and on the central service,
// so they run on the listener's worker pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/http.h"
#include "base/error.h"

namespace livanto {
class HttpClient;
class Store;
class WorkerCredentials;
}  // namespace livanto

namespace livanto::admin {

// The whole central exchange of one reset.
inline constexpr std::chrono::seconds kResetEntityTimeout{15};

struct SyncLogRoutesDeps {
  Store& store;  // read: the listing and the result the operator saw
  WorkerCredentials& credentials;
  const HttpClient& http;
  // The result recorder's removal of one row (integration, entity type, entity id)
  // if it still holds this status and time: the recorder is the table's one writer.
  std::function<Result<std::int64_t>(const std::string& integrationID, const std::string& entityType,
                                     const std::string& entityID, const std::string& status,
                                     const std::optional<std::string>& syncedAt)>
      removeResult;
};

void registerSyncLogRoutes(http::Router& router, SyncLogRoutesDeps deps);

// POST "<central>/api/workers/<worker>/reset-entity" {"entity_id", "entity_type"}
// with the integration's worker headers. Fails with "ler credentials: <cause>",
// "integration <id> sem credenciais de worker", "entity_id inválido: <text>" (no
// call made), "montar request: <cause>", "POST reset-entity: <cause>" (the
// time-out included) or "status=<n> body=<trimmed body>" for a status outside 2xx.
Result<> resetEntityOnCentralAPI(const SyncLogRoutesDeps& deps, const std::string& integrationID,
                                 const std::string& entityType, const std::string& entityID);

}  // namespace livanto::admin
