// The ticker every periodic loop waits on: the missed-tick rule step by step on
// the grid, and a stop that ends a wait at once.
#include "base/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace livanto {
namespace {

using namespace std::chrono_literals;

TEST(TickGrid, RunsOnTheGridAndKeepsOneLateTick) {
  using C = TickGrid::Clock;
  const C::time_point t0{};
  TickGrid g(t0, 10s);
  // Each step: the loop waits at `at`; `due` says whether a tick is delivered at
  // once (else the loop sleeps until the grid point and takes it); `next` is the
  // following grid point.
  struct Step {
    C::duration at;
    bool due;
    C::duration next;
  };
  const Step steps[] = {
      {0s, false, 20s},         // waits for the 10 s point
      {12s, false, 30s},        // a short tick: back on the grid, waits for 20 s
      {47s, true, 50s},         // 30 s and 40 s fell during a long tick: one at once, 40 s dropped
      {48s, false, 60s},        // the dropped one is gone: waits for 50 s as planned
      {50s + 1ms, false, 70s},  // waits for 60 s
  };
  for (const Step& s : steps) {
    const bool due = g.takeDue(t0 + s.at);
    EXPECT_EQ(due, s.due) << s.at.count();
    if (!due) g.takeNext();
    EXPECT_EQ(g.next(), t0 + s.next) << s.at.count();
  }
}

TEST(TickGrid, ATickEndingOnAGridPointDeliversThatPointAtOnce) {
  using C = TickGrid::Clock;
  const C::time_point t0{};
  TickGrid g(t0, 10s);
  g.takeNext();  // the tick at 10 s, which ran until exactly 20 s
  EXPECT_TRUE(g.takeDue(t0 + 20s));
  EXPECT_EQ(g.next(), t0 + 30s);
}

TEST(PeriodicTickerStop, AStopWakesAWaitingLoopAtOnce) {
  PeriodicTicker ticker(std::chrono::hours(1));
  std::atomic<int> result{-1};
  std::jthread t([&](std::stop_token st) { result = ticker.wait(st) ? 1 : 0; });
  t.request_stop();
  t.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(PeriodicTickerStop, AStoppedLoopGetsNoTickEvenWhenOneIsDue) {
  PeriodicTicker ticker(1ns);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(ticker.wait(stop.get_token()));
}

TEST(TickerOr, TheGivenTickerWinsElseOneOfThePeriod) {
  auto given = std::make_shared<PeriodicTicker>(5s);
  EXPECT_EQ(tickerOr(given, 1h), given);
  auto made = std::dynamic_pointer_cast<PeriodicTicker>(tickerOr(nullptr, 1h));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->period(), std::chrono::steady_clock::duration(1h));
}

}  // namespace
}  // namespace livanto
