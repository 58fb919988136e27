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
#include "base/version.h"

namespace livanto {
class Store;
}

namespace livanto::admin {

// Adds the keys one component owns to the health answer. Called on a request's
// worker thread, concurrently with other requests; must not throw.
class HealthSource {
 public:
  virtual ~HealthSource() = default;
  virtual void addTo(nlohmann::json& answer) = 0;
};

// "integrations_total" and "integrations_active" from the integrations table, one
// query; 0 and 0 when the query fails.
class IntegrationCounts : public HealthSource {
 public:
  explicit IntegrationCounts(Store& store) : store_(store) {}
  void addTo(nlohmann::json& answer) override;

 private:
  Store& store_;
};

struct HealthDeps {
  std::string mode = {};
  std::string dbPath = {};
  std::string version = std::string(kBuildVersion);
  SysTime startedAt = {};               // processStartTime() outside tests
  std::function<SysTime()> now = {};    // system clock when empty
  std::vector<std::shared_ptr<HealthSource>> sources = {};
};

// When the process started (taken during static initialisation); uptime counts from it.
SysTime processStartTime();

void registerHealthRoutes(http::Router& router, HealthDeps deps);

}  // namespace livanto::admin
