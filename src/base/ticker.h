#pragma once
// The wake-up of every periodic loop of the agent (poll, upload, heartbeat,
// pictures, purge, reconciliation, night re-sync, the inbound dispatchers and
// workers). A loop's thread calls wait() between its ticks; a stop request wakes
// a waiting loop at once and makes wait() answer false.
//
// The missed-tick rule, the same for every loop. Ticks fall due on a fixed grid,
// one period apart, counted from when the ticker was made. A tick that falls due
// while the loop is busy is delivered at once when the loop next waits; every
// other tick that fell due in that time is dropped, never made up, and the grid
// does not move. So a tick that overran two and a half periods is followed by one
// tick at once and then by the next grid point; a loop never runs twice in a row
// to catch up.
//
// Tests plug in a ticker they fire by hand (tests/support/manual_ticker.h).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace livanto {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick; false when `stop` was requested.
  virtual bool wait(std::stop_token stop) = 0;
  // Never blocks: true, and the tick taken, when one fell due and was not yet
  // delivered (a loop busy between its waits asks whether its firing came).
  virtual bool takeDue() = 0;
  // Ends the wait in progress, or else the next one, at once (true) without
  // taking a tick: work arrived that should not wait for the firing.
  virtual void interrupt() {}
};

// The missed-tick rule as arithmetic on the clock, kept apart from any waiting so
// it can be followed step by step.
class TickGrid {
 public:
  using Clock = std::chrono::steady_clock;
  TickGrid(Clock::time_point start, Clock::duration period) : period_(period), next_(start + period) {}

  // The next tick not yet delivered.
  Clock::time_point next() const { return next_; }
  // The loop waits at `now`: when next() has passed, that tick is delivered at
  // once (true) and every other grid point up to `now` is dropped.
  bool takeDue(Clock::time_point now) {
    if (next_ > now) return false;
    while (next_ <= now) next_ += period_;
    return true;
  }
  // The tick at next() was waited for and delivered.
  void takeNext() { next_ += period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

class PeriodicTicker : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::steady_clock::duration period)
      : period_(period), grid_(std::chrono::steady_clock::now(), period) {}

  bool wait(std::stop_token stop) override {
    std::unique_lock lk(mu_);
    if (grid_.takeDue(std::chrono::steady_clock::now())) return !stop.stop_requested();
    const bool interrupted = cv_.wait_until(lk, stop, grid_.next(), [&] { return interrupted_; });
    if (stop.stop_requested()) return false;
    if (interrupted) interrupted_ = false;
    else grid_.takeNext();
    return true;
  }

  void interrupt() override {
    {
      std::lock_guard lk(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

  bool takeDue() override {
    std::lock_guard lk(mu_);
    return grid_.takeDue(std::chrono::steady_clock::now());
  }

  std::chrono::steady_clock::duration period() const { return period_; }

 private:
  const std::chrono::steady_clock::duration period_;
  TickGrid grid_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool interrupted_ = false;
};

// The ticker a loop runs on: the one it was given (a test's), else one of
// `period` whose grid starts now.
inline std::shared_ptr<Ticker> tickerOr(std::shared_ptr<Ticker> given, std::chrono::steady_clock::duration period) {
  if (given) return given;
  return std::make_shared<PeriodicTicker>(period);
}

// The loop shape "once now, then every period": `tick(true)` at once, then
// `tick(false)` at every tick of `given`, else of a ticker of `period` whose grid
// starts when the first tick has ended; returns once `stop` is requested.
template <class F>
void runNowAndEvery(std::stop_token stop, std::shared_ptr<Ticker> given, std::chrono::steady_clock::duration period,
                    F&& tick) {
  tick(true);
  const auto ticker = tickerOr(std::move(given), period);
  while (ticker->wait(stop)) tick(false);
}

}  // namespace livanto
