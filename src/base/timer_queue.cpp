#include "base/timer_queue.h"

#include <exception>

#include "base/logger.h"

namespace livanto {

TimerQueue::TimerQueue(Logger& logger, std::string tag)
    : logger_(logger), tag_(std::move(tag)), thread_([this](std::stop_token st) { loop(st); }) {}

TimerQueue::~TimerQueue() { stop(); }

void TimerQueue::postAfter(Clock::duration delay, std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      tasks_.emplace(std::make_pair(Clock::now() + delay, seq_++), std::move(task));
      cv_.notify_all();
      return;
    }
  }
  runTask(task);
}

void TimerQueue::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::size_t TimerQueue::pending() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

void TimerQueue::runTask(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logger_.error("{} tarefa falhou: {}", tag_, e.what());
  } catch (...) {
    logger_.error("{} tarefa falhou", tag_);
  }
}

void TimerQueue::loop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stop.stop_requested()) break;
    if (tasks_.empty()) {
      cv_.wait(lk, stop, [&] { return !tasks_.empty(); });
      continue;
    }
    auto due = tasks_.begin()->first.first;
    if (Clock::now() < due) {
      // Wakes early for an earlier task, a stop, or the due time.
      cv_.wait_until(lk, stop, due, [&] { return tasks_.begin()->first.first < due; });
      continue;
    }
    auto task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    lk.unlock();
    runTask(task);
    lk.lock();
  }
  // Stopped: what still waits runs now, in its order. No new task joins (posts
  // after the stop run on their own thread).
  while (!tasks_.empty()) {
    auto task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    lk.unlock();
    runTask(task);
    lk.lock();
  }
}

}  // namespace livanto
