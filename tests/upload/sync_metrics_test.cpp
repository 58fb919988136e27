/*
 * Feeds durations and outcomes into SyncMetrics and reads them back as one entry per entity and as
 * a summary over all entities. Sums are kept in nanoseconds and cut to whole milliseconds only on
 * output, so the order of adding, dividing and cutting shows in the expected numbers. A retry is
 * counted apart from a call, and the entries handed out are copies.
 */
#include "upload/sync_metrics.h"

#include <gtest/gtest.h>

namespace livanto {
namespace {

using std::chrono::nanoseconds;

TEST(SyncMetricsSummary, EmptyMetricsGiveZerosEverywhere) {
  SyncMetrics m;
  EXPECT_TRUE(m.GetAll().empty());
  const auto s = m.GetSummary();
  // Seven counters and durations plus error_rate, which is checked on its own because it is a
  // floating-point value.
  EXPECT_EQ(s.size(), 8u);
  for (const char* k : {"total_calls", "total_success", "total_errors", "total_retries", "avg_duration_ms",
                        "total_duration_ms", "entities_count"})
    EXPECT_EQ(s.at(k), 0) << k;
  EXPECT_EQ(s.at("error_rate").get<double>(), 0.0);
  // The JSON library writes NaN as null, so a rate computed as 0 divided by 0 would show up here.
  EXPECT_EQ(s.dump().find("null"), std::string::npos);
}

TEST(SyncMetricsSummary, OneFailureInThreeKeepsEveryDigit) {
  SyncMetrics m;
  m.record("products", nanoseconds(10'000'000), std::nullopt);
  m.record("products", nanoseconds(20'000'000), std::string("boom"));
  // One nanosecond short of 31 ms, so rounding instead of cutting would turn the expected maximum
  // of 30 into 31.
  m.record("products", nanoseconds(30'999'999), std::nullopt);
  const auto e = m.GetAll().at("products").ToMap();
  EXPECT_EQ(e.at("error_rate").dump(), "33.33333333333333");
  EXPECT_EQ(e.at("total_calls"), 3);
  EXPECT_EQ(e.at("success_count"), 2);
  EXPECT_EQ(e.at("error_count"), 1);
  // 60,999,999 ns over 3 calls = 20,333,333 ns, then whole milliseconds.
  EXPECT_EQ(e.at("avg_duration_ms"), 20);
  EXPECT_EQ(e.at("min_duration_ms"), 10);
  EXPECT_EQ(e.at("max_duration_ms"), 30);
  EXPECT_EQ(e.at("last_duration_ms"), 30);

  m.record("companies", nanoseconds(1'000'001), std::nullopt);
  const auto s = m.GetSummary();
  EXPECT_EQ(s.at("total_calls"), 4);
  EXPECT_EQ(s.at("total_success"), 3);
  EXPECT_EQ(s.at("total_errors"), 1);
  // One error in four calls over both entities. Averaging the entities' own rates, 33.3 and 0,
  // would give about 16.7.
  EXPECT_EQ(s.at("error_rate").get<double>(), 25.0);
  EXPECT_EQ(s.at("total_duration_ms"), 62);  // 62,000,000 ns
  EXPECT_EQ(s.at("avg_duration_ms"), 15);    // 15,500,000 ns cut to 15
  EXPECT_EQ(s.at("entities_count"), 2);
}

TEST(SyncMetricsEntity, SubMillisecondRemaindersAreCutTowardZero) {
  SyncMetrics m;
  m.record("cities", nanoseconds(1'999'999), std::nullopt);
  const auto e = m.GetAll().at("cities").ToMap();
  for (const char* k : {"min_duration_ms", "max_duration_ms", "last_duration_ms", "avg_duration_ms"})
    EXPECT_EQ(e.at(k), 1) << k;
  EXPECT_EQ(e.size(), 13u);
}

TEST(SyncMetricsEntity, RetryBeforeTheFirstSendMakesAnEntryWithoutCalls) {
  SyncMetrics m;
  // The entry exists from the first retry on, before any send has finished, so readers must cope
  // with zero calls and no last call time.
  m.RecordRetry("products");
  auto inFlight = m.GetAll().at("products").ToMap();
  EXPECT_EQ(inFlight.at("retry_count"), 1);
  EXPECT_EQ(inFlight.at("total_calls"), 0);
  EXPECT_TRUE(inFlight.at("last_call_at").is_null());
  EXPECT_TRUE(inFlight.at("last_error_at").is_null());
  EXPECT_EQ(inFlight.at("error_rate").get<double>(), 0.0);
  EXPECT_EQ(m.GetSummary().at("entities_count"), 1);
  EXPECT_EQ(m.GetSummary().at("total_retries"), 1);

  // The send then succeeds: its extremes are its own duration, not the zeros the
  // retry left behind.
  m.record("products", nanoseconds(5'000'000), std::nullopt);
  const auto done = m.GetAll().at("products");
  EXPECT_EQ(done.TotalCalls, 1);
  EXPECT_EQ(done.SuccessCount, 1);
  EXPECT_EQ(done.ErrorCount, 0);
  EXPECT_EQ(done.RetryCount, 1);
  EXPECT_EQ(done.MinDuration, nanoseconds(5'000'000));
  EXPECT_EQ(done.MaxDuration, nanoseconds(5'000'000));
  EXPECT_FALSE(done.ToMap().at("last_call_at").is_null());
}

TEST(SyncMetricsEntity, LaterSuccessKeepsTheLastFailure) {
  SyncMetrics m;
  m.record("orders", nanoseconds(1), std::string("server error: HTTP 500"));
  const auto failedAt = m.GetAll().at("orders").LastErrorAt;
  m.record("orders", nanoseconds(2), std::nullopt);
  const auto e = m.GetAll().at("orders");
  EXPECT_EQ(e.LastErrorMsg, "server error: HTTP 500");
  EXPECT_EQ(e.LastErrorAt, failedAt);
  // Not strictly later: two calls this close together may read the same clock value.
  EXPECT_GE(*e.LastCallAt, *failedAt);
  const auto j = e.ToMap();
  EXPECT_EQ(j.at("last_error_message"), "server error: HTTP 500");
  EXPECT_TRUE(j.at("last_error_at").is_string());
}

TEST(SyncMetricsCopies, GetAllIsASnapshotAndResetEmpties) {
  SyncMetrics m;
  m.record("products", nanoseconds(1), std::nullopt);
  auto copy = m.GetAll();
  m.record("products", nanoseconds(1), std::nullopt);
  // The second record came after the copy was taken, so the copy stays at 1 while the live entry
  // moves to 2.
  EXPECT_EQ(copy.at("products").TotalCalls, 1);
  EXPECT_EQ(m.GetAll().at("products").TotalCalls, 2);
  m.Reset();
  EXPECT_TRUE(m.GetAll().empty());
  EXPECT_EQ(m.GetSummary().at("entities_count"), 0);
}

}  // namespace
}  // namespace livanto
