#pragma once
// The sync control routes under /api/v1: activation (optionally preparing the ERP
// and queueing a full initial load first), deactivation, the statistics of one
// integration, the full resync, the manual sync, the re-read of one entity type,
// the ERP-side install (the install-triggers route), and the read views of the
// upload log and run history.
//
// Handlers that touch the ERP open the integration's database for that request
// and close it on every way out. Activation and the full resync hold their
// request until all 26 entity types are queued. Every handler blocks on SQLite or
// the ERP, so they run on the listener's worker pool; they keep no state.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "admin/http.h"
#include "capture/poll_dispatcher.h"
#include "erp/erp_opener.h"
#include "store/connection_registry.h"
#include "erp/erp.h"
#include "base/error.h"
#include "store/integration_registry.h"

namespace livanto {
class CDCEngine;
class ChangePoller;
class InitialLoadRuns;
class Logger;
class SyncLogger;
}  // namespace livanto

namespace livanto::admin {

struct SyncRoutesDeps {
  Logger& logger;
  IntegrationManager& integrations;
  ConnectionManager& connections;
  CDCEngine& cdc;
  SyncLogger& syncLogger;
  // The uploader's run tracker; null when the agent runs without an uploader
  // (the statistics then answer 503 "Sync worker not available", and so do the
  // routes that need a run).
  InitialLoadRuns* runs = nullptr;
  // The change pass of a manual sync of "all"; null answers it 500.
  ChangePoller* poller = nullptr;
  // Opens the integration's ERP (its database, else the connection's); the
  // default is openClientConnection.
  std::function<Result<std::shared_ptr<erp::DB>>(const Connection&, std::string_view database,
                                                 const ErpOpenOptions& options)>
      openErp;
  // The bound on each lock wait of the sessions every route here opens, as the
  // poll loop's: a table held by another session fails the request's read after
  // this long with the ERP's error (a manual sync's pass waits once per table).
  std::chrono::seconds erpLockWait = kErpLockWait;
  // Called once an activation has set the integration active: the uploader
  // serves active integrations only, so the rows its load queued (the run's own
  // wake came before the status) go out now, not at the uploader's next firing.
  std::function<void()> wakeUploader = {};
};

void registerSyncRoutes(http::Router& router, SyncRoutesDeps deps);

}  // namespace livanto::admin
