#pragma once
// The loop shape of the inbound pullers: `tick(first)` at once and then every
// `interval`, never overlapping; a tick that falls due while one runs is taken once
// when it ends (as a ticker with a one-slot channel does), later ones are dropped.
// Returns as soon as `st` is stopped, also in the middle of a wait.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace livanto::inbound {

template <class F>
void runTicker(std::stop_token st, std::chrono::milliseconds interval, F&& tick) {
  using clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any cv;
  tick(true);
  auto next = clock::now() + interval;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(mu);
      if (cv.wait_until(lk, st, next, [] { return false; }) || st.stop_requested()) return;
    }
    if (st.stop_requested()) return;
    tick(false);
    // Ticks that fell due during the tick: one is kept (run at once), the rest dropped.
    const auto now = clock::now();
    next += interval;
    if (next <= now) {
      while (next + interval <= now) next += interval;
    }
  }
}

}  // namespace livanto::inbound
