#pragma once
// A ticker the test fires by hand: the loop under test parks in wait() until
// fire() is called, so "every N seconds" is tested without waiting N seconds.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ticker.h"

namespace livanto::testing {

class ManualTicker : public Ticker {
 public:
  bool wait(std::stop_token stop) override {
    std::unique_lock lk(mu_);
    ++waits_;
    cv_.notify_all();
    cv_.wait(lk, stop, [&] { return fired_ > 0; });
    if (stop.stop_requested()) return false;
    --fired_;
    return true;
  }

  bool takeDue() override {
    std::lock_guard lk(mu_);
    if (fired_ == 0) return false;
    --fired_;
    return true;
  }

  void fire() {
    {
      std::lock_guard lk(mu_);
      ++fired_;
    }
    cv_.notify_all();
  }

  // True once the loop has entered wait() at least `n` times in all.
  bool waitForWaits(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return waits_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int fired_ = 0;
  int waits_ = 0;
};

}  // namespace livanto::testing
