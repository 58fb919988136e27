// GET /api/v1/health: its fixed keys, the uptime, and the keys its sources add,
// with the integration counts of a registry on a real store.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/health.h"
#include "base/logger.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "support/scratch_dir.h"

namespace livanto::admin {
namespace {

using namespace std::chrono_literals;

// Plays a working or a failing source, depending on throws. It throws before the merge, so a
// failing one leaves the answer as it found it.
class Keys : public HealthSource {
 public:
  explicit Keys(nlohmann::json add, bool throws = false) : add_(std::move(add)), throws_(throws) {}
  void addTo(nlohmann::json& out) override {
    if (throws_) throw std::runtime_error("broken source");
    out.update(add_);
  }

 private:
  nlohmann::json add_;
  bool throws_;
};

// Sends one GET through a router built for this call alone and returns the parsed body. Taking
// deps by value lets a test pass the same deps twice. The status check is EXPECT because ASSERT
// cannot be used in a function that returns a value; a body that is not JSON makes parse throw and
// fails the test.
nlohmann::json health(HealthDeps deps) {
  http::Router r;
  registerHealthRoutes(r, std::move(deps));
  http::Request q;
  q.method = "GET";
  q.path = q.target = "/api/v1/health";
  auto res = r.dispatch(q);
  EXPECT_EQ(res.status, 200);
  return nlohmann::json::parse(res.body);
}

TEST(Health, FixedKeysAndWholeSecondsOfUptime) {
  SysTime start = std::chrono::system_clock::now();
  // The clock stands 90.999 seconds after the start. The expected 90 shows that the fraction is
  // dropped, since rounding would give 91.
  auto body = health({.mode = "server", .dbPath = "/data/merivo.db", .startedAt = start,
                      .now = [&] { return start + 90s + 999ms; }});
  // Comparing the whole object also fails on an extra key, not just on a missing or changed one.
  EXPECT_EQ(body, (nlohmann::json{{"status", "healthy"},
                                  {"app", "Livanto Sync"},
                                  {"version", "1.0.75"},
                                  {"mode", "server"},
                                  {"db_path", "/data/merivo.db"},
                                  {"uptime_seconds", 90}}));
  EXPECT_FALSE(body.contains("update_available"));  // no heartbeat source yet
}

TEST(Health, SourcesAddTheirKeysAndABrokenOneLosesOnlyItsOwn) {
  SysTime start = std::chrono::system_clock::now();
  // The throwing source sits between two working ones, so latest_version proves that sources after
  // the failure still run.
  auto body = health({.mode = "desktop", .dbPath = "x", .startedAt = start, .now = [&] { return start; },
                      .sources = {std::make_shared<Keys>(nlohmann::json{{"update_available", true}}),
                                  std::make_shared<Keys>(nlohmann::json{{"never", 1}}, true),
                                  std::make_shared<Keys>(nlohmann::json{{"latest_version", "1.0.80"}})}});
  EXPECT_EQ(body["update_available"], true);
  EXPECT_EQ(body["latest_version"], "1.0.80");
  EXPECT_FALSE(body.contains("never"));
  EXPECT_EQ(body["status"], "healthy");
}

TEST(Health, IntegrationCountsComeFromTheRegistryWithoutTheStore) {
  testing::ScratchDir dir;
  std::ostringstream sink;
  Logger log("", 0, Logger::Options{.out = &sink, .err = &sink});
  auto store = InitDatabase(dir.file("merivo.db"), log);
  ASSERT_TRUE(store) << store.error().message;
  {
    // The inner block ends this lease before the registry is built on the same store.
    auto l = (*store)->lease();
    l.db().exec("INSERT INTO connections (id, name, type) VALUES ('c', 'ERP', 'mysql')");
    l.db().exec("INSERT INTO integrations (id, name, connection_id, server_url, status) VALUES "
                "('a', 'A', 'c', 'u1', 'active'), ('b', 'B', 'c', 'u2', 'inactive'), ('d', 'D', 'c', 'u3', 'active')");
  }
  IntegrationManager integrations(**store, log);  // counts what the store already holds
  HealthDeps deps{.mode = "desktop",
                  .dbPath = "x",
                  .startedAt = processStartTime(),
                  .sources = {std::make_shared<IntegrationCounts>(integrations)}};
  auto body = health(deps);
  EXPECT_EQ(body["integrations_total"], 3);
  EXPECT_EQ(body["integrations_active"], 2);
  EXPECT_GE(body["uptime_seconds"].get<long long>(), 0);

  // From 3 total and 2 active, activating b gives 3 and 3, then deleting the active a gives 2 and
  // 2. Both changes come before the lease below is taken.
  ASSERT_TRUE(integrations.UpdateStatus("b", "active"));
  ASSERT_TRUE(integrations.Delete("a"));
  // While someone holds the store (an initial load does, for seconds), health answers.
  auto lease = (*store)->lease();
  // The async policy forces a second thread; a deferred call would never become ready in wait_for.
  auto answer = std::async(std::launch::async, [&] { return health(deps); });
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  body = answer.get();
  EXPECT_EQ(body["integrations_total"], 2);
  EXPECT_EQ(body["integrations_active"], 2);
}

}  // namespace
}  // namespace livanto::admin
