// TimerQueue: due tasks run on its one thread; a stop runs what still waits, in
// order, and later posts run at once; a throwing task does not end the queue.
#include "base/timer_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>
#include <thread>
#include <vector>

#include "base/logger.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;

class TimerQueueTest : public ::testing::Test {
 protected:
  std::ostringstream out;
  Logger logger{"", 0, Logger::Options{.out = &out, .err = &out}};
};

TEST_F(TimerQueueTest, ADueTaskRunsOnTheQueuesThread) {
  TimerQueue q(logger, "[t]");
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id ranOn;
  bool ran = false;
  q.postAfter(0s, [&] {
    std::lock_guard lk(mu);
    ranOn = std::this_thread::get_id();
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ran; }));
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST_F(TimerQueueTest, StopRunsTheWaitingTasksInTheirOrderThenRunsLaterPostsAtOnce) {
  std::vector<int> order;
  TimerQueue q(logger, "[t]");
  q.postAfter(2h, [&] { order.push_back(3); });
  q.postAfter(1h, [&] { order.push_back(1); });
  q.postAfter(1h, [&] { order.push_back(2); });  // same due time: posting order
  q.postAfter(1h, [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(q.pending(), 4u);
  q.stop();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.pending(), 0u);
  EXPECT_NE(out.str().find("[t] tarefa falhou: boom"), std::string::npos) << out.str();

  q.postAfter(1h, [&] { order.push_back(4); });
  EXPECT_EQ(order.back(), 4);
}

TEST_F(TimerQueueTest, AnEarlierTaskPostedLaterIsNotHeldBehindALaterOne) {
  TimerQueue q(logger, "[t]");
  std::mutex mu;
  std::condition_variable cv;
  bool early = false;
  q.postAfter(1h, [] {});
  q.postAfter(0s, [&] {
    std::lock_guard lk(mu);
    early = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return early; }));
  lk.unlock();
  EXPECT_EQ(q.pending(), 1u);
}

}  // namespace
}  // namespace livanto
