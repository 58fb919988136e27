/*
 * Answers the health route with fixed facts and uptime, then lets each source add its keys to the
 * same JSON object. Sources run in list order, so a later one overwrites an equal key.
 */
#include "admin/health.h"

#include <nlohmann/json.hpp>

#include "admin/middleware.h"
#include "store/integration_registry.h"

namespace livanto::admin {

namespace {
const SysTime kProcessStart = std::chrono::system_clock::now();
}

SysTime processStartTime() { return kProcessStart; }

void IntegrationCounts::addTo(nlohmann::json& answer) {
  // One call supplies both numbers, so they come from the same tally.
  const IntegrationTally t = integrations_.Counts();
  answer["integrations_total"] = t.total;
  answer["integrations_active"] = t.active;
}

bool isHealthCheck(const http::Request& req) { return req.method == "GET" && req.path == http::kHealthPath; }

void registerHealthRoutes(http::Router& router, HealthDeps deps) {
  auto d = std::make_shared<HealthDeps>(std::move(deps));
  router.get(http::kHealthPath, [d](http::Request&) {
    SysTime now = d->now ? d->now() : std::chrono::system_clock::now();
    // A system clock set back after the start makes this negative; the answer then says 0.
    // startedAt must be set, or uptime counts from the clock's epoch.
    auto up = std::chrono::duration_cast<std::chrono::seconds>(now - d->startedAt).count();
    nlohmann::json out = {
        {"status", "healthy"},   {"app", "Livanto Sync"},  {"version", d->version},
        {"mode", d->mode},       {"db_path", d->dbPath},   {"uptime_seconds", up < 0 ? 0 : up},
    };
    for (auto& s : d->sources) {
      try {
        s->addTo(out);
      } catch (...) {
        // A source that breaks its promise loses its keys, not the answer.
      }
    }
    return http::Response::json(200, out);
  });
}

}  // namespace livanto::admin
