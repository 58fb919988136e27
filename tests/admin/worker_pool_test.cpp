// The handler pool: blocked tasks make it grow, failures do not cost threads, and
// its end runs what was queued.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "admin/worker_pool.h"
#include "base/logger.h"
#include "support/gate.h"

namespace livanto::http {
namespace {

using namespace std::chrono_literals;

// A logger whose console lines go nowhere; the ring keeps what the test reads.
struct QuietLog {
  std::ostringstream out, err;
  Logger log{"", 0, Logger::Options{.out = &out, .err = &err}};
};

using Latch = testing::Gate;

TEST(WorkerPool, GrowsPastBlockedThreadsAndRunsTheWaitingTask) {
  QuietLog q;
  Logger& log = q.log;
  WorkerPool pool(log, {.core = 2, .max = 8, .stall = 10ms, .idleExit = 30s});
  Latch latch;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 3; ++i)
    pool.post([&] {
      ++blocked;
      latch.pass();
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
  QuietLog q;
  Logger& log = q.log;
  {
    WorkerPool pool(log, {.core = 1, .max = 2, .stall = 5ms, .idleExit = 30s});
    for (int i = 0; i < 4; ++i)
      pool.post([&] {
        ++started;
        latch.pass();
      });
    while (started.load() < 2) std::this_thread::yield();
    EXPECT_EQ(pool.threads(), 2u);
    latch.release();
  }  // the destructor runs the two still queued
  EXPECT_EQ(started.load(), 4);
}

TEST(WorkerPool, AThrowingTaskIsLoggedAndCostsNoThread) {
  QuietLog q;
  Logger& log = q.log;
  std::atomic<int> done{0};
  {
    WorkerPool pool(log, {.core = 1, .max = 1});
    pool.post([] { throw std::runtime_error("handler exploded"); });
    pool.post([] { throw 42; });
    for (int i = 0; i < 10; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 10);
  std::vector<std::string> errors;
  for (const auto& e : log.Snapshot())
    if (e.level == "error") errors.push_back(e.msg);
  EXPECT_EQ(errors, (std::vector<std::string>{"[http] tarefa falhou: handler exploded",
                                              "[http] tarefa falhou: exceção desconhecida"}));
}

TEST(WorkerPool, ThreadsThatLeftWhenIdleAreJoinedAndReplaced) {
  QuietLog q;
  Logger& log = q.log;
  WorkerPool pool(log, {.core = 1, .max = 3, .stall = 5ms, .idleExit = 20ms});
  // Each round blocks the core thread so that the pool grows, then lets the added
  // threads leave; the next round's growth joins those that left.
  for (int round = 0; round < 5; ++round) {
    Latch latch;
    std::promise<void> ran;
    pool.post([&] { latch.pass(); });
    pool.post([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    latch.release();
    while (pool.threads() > 1) std::this_thread::yield();
  }
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace livanto::http
