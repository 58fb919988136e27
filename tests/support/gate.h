#pragma once
// A door that code under test waits at until the test opens it: "a handler
// blocked on the ERP", "an assembly stuck on a peer", without any timing.
#include <condition_variable>
#include <mutex>

namespace livanto::testing {

struct Gate {
  // Waits until release(); marks the gate reached first.
  void pass() {
    std::unique_lock lk(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  // Waits until some thread is at (or past) the gate.
  void waitReached() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return reached; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, open = false;
};

}  // namespace livanto::testing
