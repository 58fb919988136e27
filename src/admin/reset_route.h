#pragma once
// POST /api/v1/admin/reset: empties the agent's own configuration and sync state
// in the local store so the operator can start over (connections, integrations,
// worker credentials, sync profiles, the queue, the per-entity state and both run
// logs), guarded by the admin password. The ERP and the central service are not
// touched, and the inbound results, the invoice watch list, the picture queue and
// the nightly resync records keep their rows.
//
// The eight deletes and the reset of those tables' automatic numbering
// (`sqlite_sequence`) are one transaction, which the integration registry runs so
// its counts (health's) are true as soon as it answers: a table that does not
// exist counts 0 with a warning, any other failure rolls every table back and
// answers 500. The answer's report names exactly the eight tables emptied. Ids
// start again at 1 afterwards; an upload batch still in flight cannot complete a
// newer queue row that reuses one of its ids, since the queue completes only rows
// of the batch's own integration (SyncQueue::MarkItemsAsProcessed). The
// initial-load runs of the integrations about to go are aborted first (outside
// the transaction: the abort writes its own log row); a run's load then lets the
// store go at its next block of rows, so the reset never waits for a whole table.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin_password.h"
#include "admin/http.h"
#include "base/error.h"

namespace livanto {
class IntegrationManager;
class Logger;
}  // namespace livanto

namespace livanto::admin {

struct ResetRouteDeps {
  IntegrationManager& integrations;
  Logger& logger;
  // Shared with the other password-guarded route, so guesses count across both.
  AdminPasswordGuard& guard;
  // Ends the integration's initial-load run if one is active.
  std::function<void(const std::string& integrationID)> abortRun;
};

void registerResetRoute(http::Router& router, ResetRouteDeps deps);

// Rows removed per table, in the order of the answer's "report".
using ResetReport = std::vector<std::pair<std::string, std::int64_t>>;

// The transaction itself, logging "[Reset] <table> — <n> linhas removidas" per
// table once it has committed. Fails with "reset falhou: <cause>".
Result<ResetReport> resetLocalState(IntegrationManager& integrations, Logger& logger);

}  // namespace livanto::admin
