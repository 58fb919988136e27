#pragma once
// GET /metrics/sync (under /api/v1): the uploader's in-memory metrics, summary and
// one object per entity type. Reads copies taken under the metrics' read lock, so
// the handler never holds it while writing JSON.
#include <functional>

#include "admin/http.h"
#include "upload/sync_metrics.h"

namespace livanto {

struct MetricsRouteDeps {
  // The running uploader's metrics; null when the agent was assembled without one
  // (the route then answers 503 {"error": "SyncWorker not initialized"}).
  SyncMetrics* metrics = nullptr;
  // The answer's "timestamp"; defaults to the system clock.
  std::function<SysTime()> now;
};

// Registers GET `prefix` + "/metrics/sync" (prefix "/api/v1" in the agent).
void registerMetricsRoutes(http::Router& router, MetricsRouteDeps deps, std::string_view prefix = "/api/v1");

}  // namespace livanto
