// The handler pool: blocked tasks make it grow, failures do not cost threads, and
// its end runs what was queued.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "admin/worker_pool.h"

namespace livanto::http {
namespace {

using namespace std::chrono_literals;

struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, GrowsPastBlockedThreadsAndRunsTheWaitingTask) {
  WorkerPool pool({.core = 2, .max = 8, .stall = 10ms, .idleExit = 30s});
  Latch latch;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 3; ++i)
    pool.post([&] {
      ++blocked;
      latch.wait();
    });
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  // A liveness bound, not a speed check: without growth this never completes.
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(blocked.load(), 3);
  EXPECT_GE(pool.threads(), 4u);
  EXPECT_LE(pool.threads(), 8u);
  latch.release();
}

TEST(WorkerPool, NeverGrowsBeyondItsMaximum) {
  Latch latch;
  std::atomic<int> started{0};
  {
    WorkerPool pool({.core = 1, .max = 2, .stall = 5ms, .idleExit = 30s});
    for (int i = 0; i < 4; ++i)
      pool.post([&] {
        ++started;
        latch.wait();
      });
    while (started.load() < 2) std::this_thread::yield();
    EXPECT_EQ(pool.threads(), 2u);
    latch.release();
  }  // the destructor runs the two still queued
  EXPECT_EQ(started.load(), 4);
}

TEST(WorkerPool, AThrowingTaskCostsNoThread) {
  std::atomic<int> done{0};
  {
    WorkerPool pool({.core = 1, .max = 1});
    pool.post([] { throw std::runtime_error("x"); });
    for (int i = 0; i < 10; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace livanto::http
