#pragma once
// One thread that runs tasks when their time comes, for work that must wait a
// while without holding a thread of its own each. Tasks run one at a time on that
// thread, earliest first (equal times in the order posted).
//
// stop() (and the destructor) ends the waiting: every task still waiting runs at
// once, in its order, then the thread is joined. A task posted after the stop runs
// at once on the poster's thread. So the owner stops the queue while what its
// tasks touch still lives, and no task is lost.
//
// A task that throws is logged with the queue's tag and dropped; the queue goes
// on. post() and stop() are safe from any thread, but not from inside a task.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace livanto {

class Logger;

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  TimerQueue(Logger& logger, std::string tag);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  void postAfter(Clock::duration delay, std::function<void()> task);
  void stop();

  // Tasks waiting now.
  std::size_t pending() const;

 private:
  void loop(std::stop_token stop);
  void runTask(const std::function<void()>& task);

  Logger& logger_;
  const std::string tag_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // Keyed by due time, then by posting order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> tasks_;
  std::uint64_t seq_ = 0;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace livanto
