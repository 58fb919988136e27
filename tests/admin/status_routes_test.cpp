// Update-now and the consistency check through Router::dispatch on a real store.
#include "admin/status_routes.h"

#include <gtest/gtest.h>

#include "capture/cdc_engine.h"
#include "store/store.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

// Members are built in the order they are declared: engine_ takes the store and logger of ts_, so
// ts_ must stay above it. router_ comes last and is destroyed first, while the state its handlers
// use still exists.
class StatusRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.SetupCDCTables());
    // The trigger only appends the spec to triggered_, so a test can count the requests and read
    // what was passed without an update being run.
    admin::registerStatusRoutes(router_, admin::StatusRoutesDeps{
                                             .queue = engine_.queue(),
                                             .updates = updates_,
                                             .triggerUpdate = [this](const UpdateSpec& s) { triggered_.push_back(s); },
                                             .now = {}});
  }
  http::Response call(const std::string& method, const std::string& path) {
    http::Request req;
    req.method = method;
    req.path = req.target = path;
    return router_.dispatch(req);
  }
  // The lease lasts until this helper returns, so the store is free again before the route asks
  // for it. One string may hold several statements, separated by semicolons.
  void exec(const std::string& sql) {
    auto l = ts_.store().lease();
    l.db().exec(sql);
  }

  testsupport::TempStore ts_;
  CDCEngine engine_{ts_.store(), ts_.logger()};
  UpdateState updates_;
  std::vector<UpdateSpec> triggered_;
  http::Router router_;
};

TEST_F(StatusRoutes, ApplyNeedsAnAnnouncedUpdateWithADownloadURL) {
  const std::string refused = R"({"error":"no_update_available","message":"Nenhuma atualização disponível para aplicar."})";
  auto before = call("POST", "/api/v1/update/apply");
  EXPECT_EQ(before.status, 409);
  EXPECT_EQ(before.body, refused);
  UpdateState::Info info;
  info.Latest = "1.0.80";
  info.Available = true;
  updates_.Set(info);  // no URL
  EXPECT_EQ(call("POST", "/api/v1/update/apply").status, 409);
  // The opposite gap: the URL is there but Available is false, and the answer is the same 409.
  info.Available = false;
  info.DownloadURL = "https://x/y.exe";
  updates_.Set(info);
  EXPECT_EQ(call("POST", "/api/v1/update/apply").status, 409);
  EXPECT_TRUE(triggered_.empty());

  info.Available = true;
  info.SHA256 = "ab";
  info.SizeBytes = 12;
  updates_.Set(info);
  // The route keeps no memory of an earlier request: the second one also gets 202 and calls the
  // trigger again.
  for (int k = 0; k < 2; ++k) {
    auto res = call("POST", "/api/v1/update/apply");
    EXPECT_EQ(res.status, 202);
    EXPECT_EQ(nlohmann::json::parse(res.body), nlohmann::json({{"status", "applying"}, {"version", "1.0.80"}}));
  }
  ASSERT_EQ(triggered_.size(), 2u);  // the updater itself lets only one run
  EXPECT_EQ(triggered_[0].DownloadURL, "https://x/y.exe");
  EXPECT_EQ(triggered_[0].SHA256, "ab");
  EXPECT_EQ(triggered_[0].Version, "1.0.80");
  EXPECT_EQ(triggered_[0].SizeBytes, 12);
}

TEST_F(StatusRoutes, ConsistencyWithoutAnActiveIntegration) {
  auto res = call("GET", "/api/v1/consistency-check");
  ASSERT_EQ(res.status, 200);
  auto j = nlohmann::json::parse(res.body);
  EXPECT_EQ(j["status"], "success");
  EXPECT_TRUE(j["data"]["account_id"].is_null());
  EXPECT_EQ(j["data"]["entities"], nlohmann::json::array());
  EXPECT_EQ(j["data"]["summary"]["total_entities"], 0);
  EXPECT_EQ(j["data"]["message"], "Nenhuma integração ativa. Configure uma integração para ver estatísticas.");
}

TEST_F(StatusRoutes, ConsistencyRatesEachEntityOfTheActiveIntegration) {
  exec("INSERT INTO connections (id, name, type) VALUES ('c1', 'erp', 'mysql');"
       "INSERT INTO integrations (id, name, connection_id, server_url, status) VALUES ('i1', 'loja', 'c1', 'http://a', 'active')");
  // Adds n rows numbered from x0; a second call for the same entity reuses those ids with another
  // status. The doubled braces come out of fmt as the JSON text {}, and k % 10 keeps the seconds
  // to one digit after the written 0: k = 16 gives 12:00:06.
  auto rows = [&](const char* entity, int n, const char* status, const char* integration = "i1") {
    for (int k = 0; k < n; ++k)
      exec(fmt::format("INSERT INTO sync_queue (entity_type, external_id, change_type, data, integration_id, status, "
                       "created_at) VALUES ('{}', 'x{}', 'INSERT', '{{}}', '{}', '{}', '2026-03-01 12:00:0{}')",
                       entity, k, integration, status, k % 10));
  };
  rows("cities", 17, "completed");
  rows("cities", 3, "error");      // 15 %: critical
  rows("products", 9, "completed");
  rows("products", 1, "error");    // 5 %, not above: ok
  // Pending rows count in the divisor: 1 error in 9 + 1 + 10 = 20 rows is 5 %, while 1 in the 10
  // finished rows would be 10 %. Ten pending rows are also too few for a warning.
  rows("products", 10, "pending");
  rows("customers", 101, "pending");
  rows("customers", 49, "completed");  // 101 pending: warning
  rows("companies", 5, "error", "other");  // another integration's rows are not counted
  auto res = call("GET", "/api/v1/consistency-check");
  ASSERT_EQ(res.status, 200) << res.body;
  auto d = nlohmann::json::parse(res.body)["data"];
  EXPECT_EQ(d["integration_id"], "i1");
  std::map<std::string, nlohmann::json> by;
  for (const auto& e : d["entities"]) by[e["entity_type"]] = e;
  // Stops here if the number of types is wrong, since by[...] would add a null entry for an absent
  // one. companies belongs to another integration and must not make a fourth.
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["cities"]["status"], "critical");
  // 3 errors in 17 + 3 = 20 rows, given as a percentage and not as the fraction 0.15.
  EXPECT_DOUBLE_EQ(by["cities"]["error_rate"].get<double>(), 15.0);
  EXPECT_EQ(by["products"]["status"], "ok");
  EXPECT_EQ(by["products"]["queue_pending"], 10);
  EXPECT_EQ(by["customers"]["status"], "warning");
  EXPECT_EQ(by["customers"]["queue_total"], 150);
  EXPECT_FALSE(by["cities"]["last_sync"].get<std::string>().empty());
  EXPECT_EQ(d["summary"], nlohmann::json({{"total_entities", 3}, {"entities_ok", 1}, {"entities_warning", 1},
                                          {"entities_critical", 1}}));
}

}  // namespace
}  // namespace livanto
