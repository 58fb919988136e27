#include "base/time_util.h"

#include <gtest/gtest.h>

namespace livanto {
namespace {

using namespace std::chrono_literals;

// The two forms share their units below a second and part above it: intervals
// split into hours and minutes, latencies stay in seconds.
TEST(DurationTexts, IntervalsAndLatenciesInTheirOwnForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* interval;
    const char* latency;
  };
  const Case cases[] = {
      {0ns, "0s", "0ns"},
      {-1500ms, "-1.5s", "0ns"},
      {850ns, "850ns", "850ns"},
      {12500ns, "12.5µs", "12.5µs"},
      {3210000ns, "3.21ms", "3.21ms"},
      {1500ms, "1.5s", "1.5s"},
      {2s, "2s", "2s"},
      {75s + 500ms, "1m15.5s", "75.5s"},
      {6h, "6h0m0s", "21600s"},
      {1h + 1ns, "1h0m0.000000001s", "3600.000000001s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(durationText(c.d), c.interval) << c.d.count();
    EXPECT_EQ(latencyText(c.d), c.latency) << c.d.count();
  }
}

}  // namespace
}  // namespace livanto
