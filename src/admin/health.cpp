#include "admin/health.h"

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace livanto::admin {

namespace {
const SysTime kProcessStart = std::chrono::system_clock::now();
}

SysTime processStartTime() { return kProcessStart; }

void IntegrationCounts::addTo(nlohmann::json& answer) {
  long long active = 0, total = 0;
  auto r = sqliteTry([&] {
    auto l = store_.read();
    SQLite::Statement q(l.db(), "SELECT COUNT(*) FILTER (WHERE status='active'), COUNT(*) FROM integrations");
    if (q.executeStep()) {
      active = q.getColumn(0).getInt64();
      total = q.getColumn(1).getInt64();
    }
  });
  if (!r) active = total = 0;
  answer["integrations_total"] = total;
  answer["integrations_active"] = active;
}

void registerHealthRoutes(http::Router& router, HealthDeps deps) {
  auto d = std::make_shared<HealthDeps>(std::move(deps));
  router.get("/api/v1/health", [d](http::Request&) {
    SysTime now = d->now ? d->now() : std::chrono::system_clock::now();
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
