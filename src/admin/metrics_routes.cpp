/*
 * Turns the uploader's in-memory metrics into one JSON answer, built afresh for each request. The
 * handler keeps a copy of the dependencies, so the metrics object must outlive the router.
 */
#include "admin/metrics_routes.h"


namespace livanto::admin {

void registerMetricsRoutes(http::Router& router, MetricsRouteDeps deps) {
  // Filled in before the handler copies `deps`, so the handler can call now() without a check; a
  // caller may pass a fixed clock instead.
  if (!deps.now) deps.now = [] { return std::chrono::system_clock::now(); };
  router.get("/api/v1/metrics/sync", [deps](http::Request&) {
    if (deps.metrics == nullptr) return http::Response::error(503, "SyncWorker not initialized");
    // Summary and copies are taken one after the other, each under its own lock.
    nlohmann::json summary = deps.metrics->GetSummary();
    nlohmann::json entities = nlohmann::json::object();
    for (const auto& [type, m] : deps.metrics->GetAll()) entities[type] = m.ToMap();
    return http::Response::json(200, nlohmann::json{
                                         {"status", "success"},
                                         {"timestamp", formatRFC3339Local(deps.now(), 0)},
                                         {"summary", std::move(summary)},
                                         {"entities", std::move(entities)},
                                     });
  });
}

}  // namespace livanto::admin
