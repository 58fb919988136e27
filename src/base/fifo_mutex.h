#pragma once
// A mutex that grants the lock in the order it was asked for. A thread that
// unlocks and locks again at once queues behind every thread already waiting,
// so a loop that works in short statements cannot starve the others (a plain
// std::mutex lets the releasing thread win the race again and again).
// Meets Lockable's lock/unlock, so std::unique_lock and std::lock_guard take it.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace livanto {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock lk(m_);
    const std::uint64_t ticket = next_++;
    cv_.wait(lk, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard lk(m_);
      ++serving_;
    }
    cv_.notify_all();
  }
  // Threads queued behind the holder (for tests).
  std::uint64_t waiting() const {
    std::lock_guard lk(m_);
    return next_ - serving_ - (next_ > serving_ ? 1 : 0);
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace livanto
