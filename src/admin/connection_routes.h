#pragma once
// The connection and integration routes under /api/v1: list, read, create,
// change and delete connections and integrations, and test a connection. Thin
// handlers over the two registries; passwords and API keys are write-only and
// never appear in an answer. A text field longer than its kind allows
// (admin/input_limits.h) is answered 400 naming it, before anything is read or
// written.
//
// Deleting an integration also clears what the other subsystems keep for it,
// through hooks those subsystems provide (each optional: a missing hook is a step
// not taken). Deleting a connection runs that same sequence for each of its
// integrations before the connection row goes.
//
// Handlers block on SQLite and on probes (up to 5 s for a database, 10 s for an
// API), so they run on the listener's worker pool, never on an I/O thread.
#include <functional>
#include <string>

#include "admin/http.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"

namespace livanto::admin {

struct ConnectionRoutesDeps {
  ConnectionManager& connections;
  IntegrationManager& integrations;
  Logger& logger;
  // SyncWorker.AbortRun: ends the integration's initial-load run if one is active.
  std::function<void(const std::string& integrationID)> abortRun;
  // WorkerCredentials.DeleteByIntegration: its worker credentials (local only).
  std::function<Result<>(const std::string& integrationID)> deleteCredentials;
  // Deletes the integration row (through the registry, which counts again) with
  // its queue rows and per-entity state in one transaction: queueing in flight either commits before it (and its rows go
  // too) or finds the integration gone and commits nothing. Without it only the
  // row is deleted.
  std::function<Result<>(const std::string& integrationID)> deleteWithQueue;
};

void registerConnectionRoutes(http::Router& router, ConnectionRoutesDeps deps);

// The integration delete sequence: abort the run, forget the credentials (its
// failure only warned), then delete the row with its queue (its failure returned).
Result<> deleteIntegrationFully(const ConnectionRoutesDeps& deps, const std::string& id);

// The answers' JSON forms (no secrets).
nlohmann::json connectionJSON(const Connection& c);
nlohmann::json integrationJSON(const Integration& i);

}  // namespace livanto::admin
