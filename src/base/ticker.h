#pragma once
// The wake-up of a loop. A dispatcher's thread calls wait() between ticks; the
// periodic ticker answers once per period and drops the ticks that fell due while
// the loop was busy (the loop never runs twice to catch up). A stop request
// wakes a waiting loop at once. Tests plug in a ticker they fire by hand.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace livanto {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick; false when `stop` was requested.
  virtual bool wait(std::stop_token stop) = 0;
};

class PeriodicTicker : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool wait(std::stop_token stop) override {
    std::unique_lock lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (next_ <= now) {
      // One tick fell due while the loop was busy: deliver it now, drop the rest.
      while (next_ <= now) next_ += period_;
      return !stop.stop_requested();
    }
    cv_.wait_until(lk, stop, next_, [] { return false; });
    if (stop.stop_requested()) return false;
    next_ += period_;
    return true;
  }

  std::chrono::steady_clock::duration period() const { return period_; }

 private:
  const std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace livanto
