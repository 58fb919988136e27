/*
 * Checks the sync metrics route by dispatching requests straight into a local router, with no
 * listener. One test registers the route without a metrics object and expects a refusal; the other
 * records a few calls first, then registers their collector with a fixed clock so that the
 * timestamp can be compared exactly. The route gets the collector by address, so it is declared
 * before the router and outlives it.
 */
#include "admin/metrics_routes.h"

#include <gtest/gtest.h>

namespace livanto {
namespace {

http::Response get(const http::Router& r) {
  http::Request req;
  req.method = "GET";
  req.path = req.target = "/api/v1/metrics/sync";
  return r.dispatch(req);
}

TEST(MetricsRoute, WithoutAnUploaderAnswers503) {
  http::Router r;
  admin::registerMetricsRoutes(r, {});
  const auto res = get(r);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(nlohmann::json::parse(res.body), (nlohmann::json{{"error", "SyncWorker not initialized"}}));
}

TEST(MetricsRoute, AnswersSummaryAndOneObjectPerEntity) {
  SyncMetrics metrics;
  metrics.record("products", std::chrono::milliseconds(12), std::nullopt);
  metrics.record("products", std::chrono::milliseconds(12), std::string("central API returned client error: 422"));
  metrics.record("products", std::chrono::milliseconds(12), std::nullopt);
  // A retry alone creates the entity but counts as no call, so companies raises entities_count to
  // 2 and keeps a null last_call_at.
  metrics.RecordRetry("companies");

  http::Router r;
  // The 250 ms are there to show that the answer drops fractions of a second.
  const SysTime fixed = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(14) +
                        std::chrono::minutes(5) + std::chrono::seconds(9) + std::chrono::milliseconds(250);
  admin::registerMetricsRoutes(r, {.metrics = &metrics, .now = [fixed] { return fixed; }});
  const auto res = get(r);
  ASSERT_EQ(res.status, 200);
  const auto j = nlohmann::json::parse(res.body);
  EXPECT_EQ(j.at("status"), "success");
  EXPECT_EQ(j.at("timestamp"), formatRFC3339Local(fixed, 0));
  EXPECT_EQ(j.at("timestamp").get<std::string>().find('.'), std::string::npos);
  EXPECT_EQ(j.at("summary").at("total_calls"), 3);
  EXPECT_EQ(j.at("summary").at("total_retries"), 1);
  EXPECT_EQ(j.at("summary").at("entities_count"), 2);
  ASSERT_EQ(j.at("entities").size(), 2u);
  // One failure in three calls, as a percentage.
  EXPECT_NE(res.body.find("\"error_rate\":33.33333333333333"), std::string::npos) << res.body;
  // The successful call recorded after the failure does not clear its message.
  EXPECT_EQ(j.at("entities").at("products").at("last_error_message"), "central API returned client error: 422");
  EXPECT_TRUE(j.at("entities").at("companies").at("last_call_at").is_null());
}

}  // namespace
}  // namespace livanto
