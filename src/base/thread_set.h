#pragma once
// Threads that one component starts for work that comes and goes (a heartbeat
// per worker, a handler thread added under load, a streamed answer) and that it
// owns to the end: none is detached. Each thread marks itself done as its last
// act; the done ones are joined when the next one starts, and joinAll (also the
// destructor) joins every one. start and joinAll are safe from any thread; the
// owner makes sure nothing starts a thread once it has begun its last joinAll.
// A body catches its own failures: an exception that leaves it ends the process.
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace livanto {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { joinAll(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `body` on a new thread; throws std::system_error when none can be made.
  void start(std::function<void()> body) {
    std::lock_guard lk(mu_);
    // A thread seen done here has left its body and only returns: joining it
    // under the lock waits for nothing it could need.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = entries_.erase(it);
    }
    Entry& e = entries_.emplace_back();
    try {
      e.thread = std::thread([this, &e, body = std::move(body)]() mutable {
        body();
        body = nullptr;  // its captures go before the thread counts as done
        std::lock_guard done(mu_);
        e.done = true;
      });
    } catch (...) {
      entries_.pop_back();
      throw;
    }
  }

  // Joins every thread started so far.
  void joinAll() {
    // The nodes keep their addresses in the local list, so a thread still
    // running marks its own entry there.
    std::list<Entry> all;
    {
      std::lock_guard lk(mu_);
      all.splice(all.end(), entries_);
    }
    for (auto& e : all) e.thread.join();
  }

  // Threads started and not yet done.
  std::size_t running() const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.done ? 0 : 1;
    return n;
  }

 private:
  struct Entry {
    std::thread thread;
    bool done = false;  // under mu_
  };
  mutable std::mutex mu_;
  std::list<Entry> entries_;
};

}  // namespace livanto
