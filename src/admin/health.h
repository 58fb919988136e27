#pragma once
// GET /api/v1/health: liveness, version, mode, store path and uptime, plus the keys
// of components that own them (integration counts, what the last heartbeat said
// about updates, the last applied self-update). Always 200: a source that cannot
// answer leaves its keys at their fallback or out, never fails the route.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "admin/http.h"
#include "base/time_util.h"

namespace livanto {
class IntegrationManager;
}

namespace livanto::admin {

// Adds the keys one component owns to the health answer. Health is answered on
// the listener's I/O thread, concurrently with other requests: a source must not
// throw, and must not wait on the store, the ERP or the central service.
class HealthSource {
 public:
  virtual ~HealthSource() = default;
  virtual void addTo(nlohmann::json& answer) = 0;
};

// "integrations_total" and "integrations_active": the counts the integration
// registry keeps in memory.
class IntegrationCounts : public HealthSource {
 public:
  explicit IntegrationCounts(const IntegrationManager& integrations) : integrations_(integrations) {}
  void addTo(nlohmann::json& answer) override;

 private:
  const IntegrationManager& integrations_;
};

struct HealthDeps {
  std::string mode = {};
  std::string dbPath = {};
  std::string version = LIVANTO_VERSION;
  SysTime startedAt = {};               // processStartTime() outside tests
  std::function<SysTime()> now = {};    // system clock when empty
  std::vector<std::shared_ptr<HealthSource>> sources = {};
};

// When the process started (taken during static initialisation); uptime counts from it.
SysTime processStartTime();

void registerHealthRoutes(http::Router& router, HealthDeps deps);

// GET /api/v1/health. Neither the admin chain nor a health source waits on
// anything, so the listener may answer these on its I/O thread
// (HttpServer::Options::runInline).
bool isHealthCheck(const http::Request& req);

}  // namespace livanto::admin
