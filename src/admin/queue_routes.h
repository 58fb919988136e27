#pragma once
// The read-only views of the outbound side under /api/v1: the listing and the
// detail of the local queue `sync_queue` ("/inbound-sync", the dashboard's queue
// page), and the row counts of the 20 ERP tables and subsets that feed the upload
// ("/inspect/tables"), read straight from the ERP database of the integration's
// connection. Nothing here writes anywhere.
//
// Handlers block on SQLite or the ERP, so they run on the listener's worker pool;
// they keep no state. The inspection opens its own ERP handle for the request and
// closes it on every way out.
#include <functional>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/http.h"
#include "erp/erp.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"

namespace livanto {
class CDCEngine;
}

namespace livanto::admin {

struct QueueRoutesDeps {
  CDCEngine& cdc;
  IntegrationManager& integrations;
  ConnectionManager& connections;
  // Opens the inspection's ERP handle and connects it (a server that cannot be
  // reached fails here); the handler then pings it. The default is
  // openClientConnection on the connection's own database, each count waiting at
  // most kErpLockWait for a table another session holds.
  std::function<Result<std::shared_ptr<erp::DB>>(const Connection&, std::string_view database)> openErp;
};

void registerQueueRoutes(http::Router& router, QueueRoutesDeps deps);

// The labels and count queries of the inspection, in their order.
std::span<const std::pair<std::string_view, std::string_view>> inspectProbes();

}  // namespace livanto::admin
