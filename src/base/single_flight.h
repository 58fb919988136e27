#pragma once
// SingleFlight: one run at a time of a costly read per key, shared by every
// caller that asks for the same key while it runs. The first caller runs `make`;
// the others wait for it and get a copy of what it returned (or the exception it
// threw). A caller that asks after the run ended starts a new one: nothing is
// kept between runs, so no answer is older than the run its caller joined.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace livanto {

template <class T>
class SingleFlight {
 public:
  T run(const std::string& key, const std::function<T()>& make) {
    std::unique_lock lk(mu_);
    if (auto it = flights_.find(key); it != flights_.end()) {
      std::shared_ptr<Flight> f = it->second;
      ++f->waiting;
      cv_.notify_all();
      cv_.wait(lk, [&] { return f->done; });
      --f->waiting;
      if (f->error) std::rethrow_exception(f->error);
      return *f->value;
    }
    auto f = std::make_shared<Flight>();
    flights_.emplace(key, f);
    lk.unlock();
    try {
      T v = make();
      lk.lock();
      f->value = std::move(v);
    } catch (...) {
      if (!lk.owns_lock()) lk.lock();
      f->error = std::current_exception();
    }
    f->done = true;
    flights_.erase(key);
    cv_.notify_all();
    if (f->error) std::rethrow_exception(f->error);
    return *f->value;
  }

  // Waits until `n` callers wait for the run of `key` now going on; false after
  // `timeout` (for tests).
  bool waitForWaiting(const std::string& key, int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      auto it = flights_.find(key);
      return it != flights_.end() && it->second->waiting >= n;
    });
  }

 private:
  struct Flight {
    bool done = false;
    int waiting = 0;
    std::optional<T> value;
    std::exception_ptr error;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace livanto
