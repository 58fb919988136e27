#pragma once
// Items made one after another on a thread of their own and handed, in order, to
// the one caller that takes them, with at most `ahead` of them waiting: the next
// ones are made while the caller works on the one before. The maker says there
// are no more by returning nothing; it is told through its token when the caller
// is done, and may look between the steps of one item. An exception that leaves
// the maker ends the items; rethrow() raises it. When no thread can be started,
// next() makes each item itself, on the caller's thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace livanto {

template <class T>
class ReadAhead {
 public:
  using Make = std::function<std::optional<T>(std::stop_token)>;

  ReadAhead(std::size_t ahead, Make make) : ahead_(ahead < 1 ? 1 : ahead), make_(std::move(make)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  ~ReadAhead() { stop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next item, waiting for it; nothing once no more come (the maker said so,
  // it threw, or stop() was called).
  std::optional<T> next() {
    if (stop_.stop_requested()) return std::nullopt;
    if (inline_) {
      if (over_) return std::nullopt;
      std::optional<T> item;
      try {
        item = make_(stop_.get_token());
      } catch (...) {
        failure_ = std::current_exception();
      }
      over_ = !item;
      return item;
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || done_; });
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return item;
  }

  // An item is waiting, so next() will not (never when items are made inline).
  bool ready() {
    std::lock_guard lk(mu_);
    return !items_.empty();
  }

  // Tells the maker to stop (after the item in hand) and waits for its thread;
  // the items not taken are dropped with this object.
  void stop() {
    {
      std::lock_guard lk(mu_);  // so a maker about to wait for room sees it
      stop_.request_stop();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Raises what the maker threw, once the items are over or stopped.
  void rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void run() {
    const std::stop_token st = stop_.get_token();
    try {
      for (;;) {
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return items_.size() < ahead_ || st.stop_requested(); });
          if (st.stop_requested()) break;
        }
        std::optional<T> item = make_(st);
        if (!item) break;
        {
          std::lock_guard lk(mu_);
          items_.push_back(std::move(*item));
        }
        cv_.notify_all();
      }
    } catch (...) {
      failure_ = std::current_exception();  // read by the caller only after the join or done_
    }
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  const std::size_t ahead_;
  Make make_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::stop_source stop_;
  std::exception_ptr failure_;
  bool done_ = false;
  bool inline_ = false, over_ = false;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace livanto
