#pragma once
// GET /metrics/sync (under /api/v1): the uploader's in-memory metrics, summary and
// one object per entity type. Reads copies taken under the metrics' read lock, so
// the handler never holds it while writing JSON.
#include <functional>

#include "admin/http.h"
#include "upload/sync_metrics.h"

namespace livanto::admin {

struct MetricsRouteDeps {
  // The running uploader's metrics; null when the agent was assembled without one
  // (the route then answers 503 {"error": "SyncWorker not initialized"}).
  SyncMetrics* metrics = nullptr;
  // The answer's "timestamp"; defaults to the system clock.
  std::function<SysTime()> now;
};

void registerMetricsRoutes(http::Router& router, MetricsRouteDeps deps);

}  // namespace livanto::admin
