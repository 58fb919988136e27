#pragma once
// Lines for a stream, written by a thread of their own in the order they came.
// The caller only appends to a buffer: it never waits for the stream (a terminal,
// a pipe whose reader is slow, a file under writeback), and the lines of a busy
// moment (up to 10 ms of them) go out in one write. Only past `maxPending` bytes
// not yet written does a caller wait, so a stream that stops taking lines holds
// memory to that much.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace livanto {

class LineWriter {
 public:
  static constexpr std::size_t kDefaultMaxPending = 4 << 20;
  // A line waits at most this long for the ones after it, or until this many
  // bytes are pending.
  static constexpr std::chrono::milliseconds kGather{10};
  static constexpr std::size_t kGatherBytes = 64 << 10;

  explicit LineWriter(std::ostream& out, std::size_t maxPending = kDefaultMaxPending);
  // Writes what is still pending, then ends the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Appends `line` (its line end included) for the thread to write.
  void write(std::string_view line);
  // Returns once every line appended before the call is written and flushed.
  void flush();

 private:
  void run();

  std::ostream& out_;
  const std::size_t maxPending_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::string pending_;
  std::size_t appended_ = 0, written_ = 0;  // bytes, ever
  int flushing_ = 0;  // callers waiting in flush()
  bool stop_ = false;
  std::thread thread_;  // last: it starts once everything above is in place
};

}  // namespace livanto
