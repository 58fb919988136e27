#include "admin/worker_pool.h"

#include <algorithm>

#include "base/logger.h"
#include "platform/process.h"

namespace livanto::http {

WorkerPool::WorkerPool(Logger& logger, Options opts) : logger_(logger), opts_(opts) {
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < std::max<std::size_t>(1, opts_.core); ++i) spawn(true);
  watcher_ = std::thread([this] { watch(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  watchCv_.notify_all();
  watcher_.join();
  // Nothing adds workers any more: the watcher was the last to spawn.
  workers_.joinAll();
}

void WorkerPool::post(std::function<void()> task) {
  bool wakeWatcher;
  {
    std::lock_guard lk(mu_);
    queue_.emplace_back(Clock::now(), std::move(task));
    // Only a watcher parked on an empty queue needs waking; one already timing a
    // queued task wakes by itself, so the hot path costs no extra thread switch.
    wakeWatcher = watcherAsleep_;
  }
  cv_.notify_one();
  if (wakeWatcher) watchCv_.notify_one();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void WorkerPool::spawn(bool core) {
  workers_.start([this, core] { work(core); });
  ++threads_;
}

void WorkerPool::run(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logger_.error("[http] tarefa falhou: {}", e.what());
  } catch (...) {
    logger_.error("[http] tarefa falhou: exceção desconhecida");
  }
  try {
    task = nullptr;  // captured state goes before the lock is taken again
  } catch (...) {
    logger_.error("[http] tarefa falhou ao ser descartada");
  }
}

void WorkerPool::work(bool core) {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    bool got;
    if (core) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      got = !queue_.empty();
    } else {
      got = cv_.wait_for(lk, opts_.idleExit, [&] { return stop_ || !queue_.empty(); }) && !queue_.empty();
    }
    --idle_;
    if (!got) break;  // stopping with nothing left, or an added thread without work
    auto task = std::move(queue_.front().second);
    queue_.pop_front();
    lk.unlock();
    run(task);
    lk.lock();
  }
  --threads_;
  if (core || stop_ || threads_ > std::max<std::size_t>(1, opts_.core)) return;
  lk.unlock();
  platform::releaseFreeMemory();
}

void WorkerPool::watch() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      watcherAsleep_ = true;
      watchCv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      watcherAsleep_ = false;
      continue;
    }
    auto waited = Clock::now() - queue_.front().first;
    if (waited >= opts_.stall && idle_ == 0 && threads_ < opts_.max) {
      try {
        spawn(false);
      } catch (const std::exception& e) {
        // The core threads still serve the queue; the next stall tries again.
        logger_.error("[http] não foi possível criar mais uma thread de handlers: {}", e.what());
      }
      // Give the new thread a stall period to take the head before adding more.
      watchCv_.wait_for(lk, opts_.stall, [&] { return stop_; });
      continue;
    }
    auto left = opts_.stall - std::chrono::duration_cast<std::chrono::milliseconds>(waited);
    watchCv_.wait_for(lk, std::max(left, std::chrono::milliseconds(1)));
  }
}

}  // namespace livanto::http
