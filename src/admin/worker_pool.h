#pragma once
// The threads that run admin API handlers. A small core of threads serves the
// steady load (few runnable threads keep the I/O threads and the one SQLite
// connection free of convoys); when queued work has waited longer than `stall`
// because every thread is busy (handlers blocked on the ERP or the central
// service), another thread is added, up to `max`. Added threads leave after
// `idleExit` without work; the last of them to leave gives the memory freed
// since back to the system (platform::releaseFreeMemory), the burst over. Every
// thread belongs to the pool (one that left is joined when the next is added)
// and the destructor joins them all. post() is safe from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/thread_set.h"

namespace livanto {
class Logger;
}

namespace livanto::http {

class WorkerPool {
 public:
  struct Options {
    std::size_t core = 4;
    std::size_t max = 64;
    std::chrono::milliseconds stall{50};
    std::chrono::milliseconds idleExit{30000};
  };

  WorkerPool(Logger& logger, Options opts);
  // Runs what is still queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A task that throws is logged ("[http] tarefa falhou: <why>") and dropped;
  // its thread goes on.
  void post(std::function<void()> task);

  std::size_t threads() const;

 private:
  using Clock = std::chrono::steady_clock;
  void spawn(bool core);  // with mu_ held
  void work(bool core);
  void run(std::function<void()>& task);
  void watch();

  Logger& logger_;
  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // workers: work or stop
  std::condition_variable watchCv_;  // the stall watcher
  std::deque<std::pair<Clock::time_point, std::function<void()>>> queue_;
  std::size_t threads_ = 0;  // workers in their loop
  std::size_t idle_ = 0;
  bool stop_ = false;
  bool watcherAsleep_ = false;
  std::thread watcher_;
  ThreadSet workers_;  // declared last: its threads use everything above
};

}  // namespace livanto::http
