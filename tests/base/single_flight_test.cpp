// Callers of one key while its run goes on share that run and its outcome, a
// value or an exception; other keys run beside it; a call after a run has ended
// runs again, nothing kept.
#include "base/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace livanto {
namespace {

using namespace std::chrono_literals;

// A run that waits for `release` before it gives its answer.
struct HeldRun {
  std::promise<void> started;
  std::shared_future<void> release;
  std::atomic<int> runs{0};
  bool fails = false;

  int operator()() {
    const int n = ++runs;
    started.set_value();
    release.wait();
    if (fails) throw std::runtime_error("ERP fora do ar");
    return 100 + n;
  }
};

TEST(SingleFlight, CallersOfOneKeyShareTheRunGoingOnAndItsOutcome) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a run that throws" : "a run that answers");
    SingleFlight<int> flight;
    std::promise<void> release;
    HeldRun held{.started = {}, .release = release.get_future().share(), .fails = fails};
    auto started = held.started.get_future();
    auto call = [&] {
      try {
        return flight.run("c1", [&] { return held(); });
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ERP fora do ar");
        return -1;
      }
    };
    auto first = std::async(std::launch::async, call);
    started.wait();
    std::vector<std::future<int>> joined;
    for (int i = 0; i < 3; ++i) joined.push_back(std::async(std::launch::async, call));
    ASSERT_TRUE(flight.waitForWaiting("c1", 3, 10s));
    // Another key is not held behind it.
    EXPECT_EQ(flight.run("c2", [] { return 7; }), 7);
    release.set_value();
    const int expected = fails ? -1 : 101;
    EXPECT_EQ(first.get(), expected);
    for (auto& j : joined) EXPECT_EQ(j.get(), expected);
    EXPECT_EQ(held.runs.load(), 1);
    // The run has ended: the next call runs anew.
    EXPECT_EQ(flight.run("c1", [] { return 5; }), 5);
  }
}

}  // namespace
}  // namespace livanto
