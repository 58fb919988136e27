#pragma once
// The one logger of the process. Every entry goes to the console (info, warn and
// debug on standard output, error on standard error, each line prefixed with the
// local date, time and "[LEVEL] "), into a ring of the most recent entries, into
// the queue of every live subscriber, and, for errors, into logs/sync-errors.log.
// There is no level filter. Safe to call from any thread; emit never waits for a
// subscriber.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "base/log_value.h"

namespace livanto {

class RotatingFile;

struct LogEntry {
  std::chrono::system_clock::time_point time;
  std::string level;
  std::string msg;
  // The entry's place in the order the ring was written (1 for the first): a
  // reader holding a snapshot and a subscription tells which queued entries the
  // snapshot already had. Not part of the JSON form.
  std::uint64_t seq = 0;
};

// "2026/03/01 14:05:09": the local date and time that opens every console line
// (also used by the entry point's fatal lines).
std::string formatConsoleTime(std::chrono::system_clock::time_point t);

// {"ts": RFC 3339 local time with fractional seconds and offset, "level", "msg"}.
void to_json(nlohmann::json& j, const LogEntry& e);

// A bounded subscriber queue. The logger offers entries without waiting (a full
// queue loses the entry); the reader pops with a time limit and sees the end of
// the queue once it has been closed and drained. A reader that does not wait on
// the queue sets a waker instead: it is called after each entry that was taken,
// and after close, on the thread that logged (or closed) and while the logger
// holds its subscriber lock, so it must only schedule work and never log.
class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity) : capacity_(capacity) {}

  bool tryPush(const LogEntry& e);
  // An entry, or nullopt when the time limit passed or the queue is closed and empty.
  std::optional<LogEntry> pop(std::chrono::milliseconds timeout);
  // An entry if one is waiting.
  std::optional<LogEntry> tryPop();
  bool closed() const;
  void close();
  void setWaker(std::function<void()> waker);

 private:
  void wake();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LogEntry> items_;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> waker_;
};

class Logger {
 public:
  static constexpr std::size_t kDefaultRing = 500;
  static constexpr std::size_t kSubscriberQueue = 64;
  static constexpr std::size_t kRotateBytes = 10 * 1024 * 1024;

  struct Options {
    std::size_t rotateBytes = kRotateBytes;  // tests shrink the rotation threshold
    std::ostream* out = nullptr;             // defaults to std::cout
    std::ostream* err = nullptr;             // defaults to std::cerr
  };

  // `dir` is the folder of sync-errors.log (created with its parents); empty means
  // no error file. A ring size of 0 or less means 500.
  Logger(const std::string& dir, int ringSize);
  Logger(const std::string& dir, int ringSize, Options opts);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Each text argument is cut as base/log_value.h says.
  template <class... A>
  void info(fmt::format_string<LogArg<A>...> f, A&&... a) { emit("info", formatLogLine(f, std::forward<A>(a)...)); }
  template <class... A>
  void warn(fmt::format_string<LogArg<A>...> f, A&&... a) { emit("warn", formatLogLine(f, std::forward<A>(a)...)); }
  template <class... A>
  void error(fmt::format_string<LogArg<A>...> f, A&&... a) { emit("error", formatLogLine(f, std::forward<A>(a)...)); }
  template <class... A>
  void debug(fmt::format_string<LogArg<A>...> f, A&&... a) { emit("debug", formatLogLine(f, std::forward<A>(a)...)); }

  // The common body: console line, ring, error file (level exactly "error"), subscribers.
  // Unknown level texts print with "[INFO] " and keep their text in the ring. A
  // caller that builds `msg` itself cuts the values it puts in (formatLogLine).
  void emit(std::string_view level, std::string msg);

  std::shared_ptr<LogQueue> Subscribe();
  // Removes and closes the queue; a queue not subscribed is left alone.
  void Unsubscribe(const std::shared_ptr<LogQueue>& q);
  // The ring's entries, oldest first. Taken after Subscribe, it holds every entry
  // the queue may get with a `seq` up to its last one's.
  std::vector<LogEntry> Snapshot() const;

  // The folder of the error file ("" when there is none).
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  Options opts_;
  std::mutex outMu_;
  std::mutex errMu_;
  std::unique_ptr<RotatingFile> errorFile_;

  mutable std::shared_mutex ringMu_;
  std::vector<LogEntry> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t lastSeq_ = 0;

  mutable std::shared_mutex subMu_;
  std::set<std::shared_ptr<LogQueue>> subscribers_;
};

}  // namespace livanto
