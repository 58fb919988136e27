// The lock goes to the threads in the order they asked: one that releases and
// asks again at once waits behind those already queued.
#include "base/fifo_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace livanto {
namespace {

bool waitForWaiting(const FifoMutex& m, std::uint64_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m.waiting() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(FifoMutex, ARelockingHolderQueuesBehindTheWaiters) {
  FifoMutex m;
  std::vector<std::string> order;
  m.lock();
  std::jthread b([&] {
    std::lock_guard g(m);
    order.push_back("b");
  });
  ASSERT_TRUE(waitForWaiting(m, 1));
  std::jthread c([&] {
    std::lock_guard g(m);
    order.push_back("c");
  });
  ASSERT_TRUE(waitForWaiting(m, 2));
  for (int i = 0; i < 3; ++i) {
    m.unlock();
    m.lock();
    order.push_back("holder");
  }
  m.unlock();
  b.join();
  c.join();
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "holder", "holder", "holder"}));
  EXPECT_EQ(m.waiting(), 0u);
}

}  // namespace
}  // namespace livanto
