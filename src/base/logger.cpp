/*
 * Fans each log message out to a console stream, an in-memory ring, an error file for level
 * "error", and the subscribers' bounded queues, in that order and on the calling thread. Console
 * streams, ring and subscriber set have separate locks, so a slow console write does not hold up a
 * ring reader. The queues never make the logger wait: a reader that falls behind loses entries
 * instead.
 */
#include "base/logger.h"

#include <ctime>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/rotating_file.h"
#include "base/time_util.h"

namespace livanto {

// The entry's seq is not part of the JSON.
void to_json(nlohmann::json& j, const LogEntry& e) {
  j = nlohmann::json{{"ts", formatRFC3339Local(e.time, 9)}, {"level", e.level}, {"msg", e.msg}};
}

std::string formatConsoleTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// A full or closed queue refuses the new entry and keeps the old ones. wake() takes mu_ itself, so
// it must run after the guarded block ends.
bool LogQueue::tryPush(const LogEntry& e) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(e);
  }
  cv_.notify_one();
  wake();
  return true;
}

std::optional<LogEntry> LogQueue::tryPop() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  LogEntry e = std::move(items_.front());
  items_.pop_front();
  return e;
}

void LogQueue::setWaker(std::function<void()> waker) {
  std::lock_guard lk(mu_);
  waker_ = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
}

// The waker runs outside mu_, so it may call tryPop on this queue. The shared_ptr copy keeps it
// alive if setWaker replaces it meanwhile; the old waker can therefore still run just after
// setWaker returns.
void LogQueue::wake() {
  std::shared_ptr<const std::function<void()>> w;
  {
    std::lock_guard lk(mu_);
    w = waker_;
  }
  if (w) (*w)();
}

// Entries queued before close() still come out. An empty result means a timeout or a closed,
// drained queue; closed() tells them apart.
std::optional<LogEntry> LogQueue::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  LogEntry e = std::move(items_.front());
  items_.pop_front();
  return e;
}

bool LogQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void LogQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  wake();
}

Logger::Logger(const std::string& dir, int ringSize) : Logger(dir, ringSize, Options{}) {}

Logger::Logger(const std::string& dir, int ringSize, Options opts) : dir_(dir), opts_(opts) {
  if (!opts_.out) opts_.out = &std::cout;
  if (!opts_.err) opts_.err = &std::cerr;
  ring_.resize(ringSize <= 0 ? kDefaultRing : static_cast<std::size_t>(ringSize));
  if (!dir.empty()) {
    std::error_code ec;
    // A folder we create gets 0755 whatever the umask; an existing one keeps its mode.
    if (std::filesystem::create_directories(dir, ec) && !ec) {
      std::error_code ignored;  // a folder left at the umask's mode still takes the log
      std::filesystem::permissions(dir, std::filesystem::perms(0755), ignored);
    }
    // create_directories also returns false without an error when the path already exists, so this
    // checks that it is a folder.
    if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      std::string q = fmt::format("{:?}", dir);
      *opts_.err << fmt::format(
                        "[WARN] não consegui criar logsDir {}: {} — gravação de erros em arquivo desabilitada\n", q,
                        ec.message())
                 << std::flush;
      dir_.clear();
    } else {
      errorFile_ = std::make_unique<RotatingFile>((std::filesystem::path(dir) / "sync-errors.log").string(),
                                                  opts_.rotateBytes, 5, 30);
    }
  }
}

Logger::~Logger() = default;

void Logger::emit(std::string_view level, std::string msg) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);

  // An unknown level prints as INFO, while the entry keeps the level it was given.
  const char* prefix = "[INFO] ";
  bool toErr = false;
  if (level == "warn") prefix = "[WARN] ";
  else if (level == "debug") prefix = "[DEBUG] ";
  else if (level == "error") { prefix = "[ERROR] "; toErr = true; }

  std::string line = fmt::format("{} {}{}", formatConsoleTime(now), prefix, msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (toErr) {
    std::lock_guard lk(errMu_);
    *opts_.err << line << std::flush;
  } else {
    std::lock_guard lk(outMu_);
    *opts_.out << line << std::flush;
  }

  LogEntry entry{now, std::string(level), std::move(msg)};
  {
    std::unique_lock lk(ringMu_);
    // Numbered under the ring's lock, so ring order and seq order agree. Queues are filled after
    // that lock is released, so concurrent calls may reach them in another order.
    entry.seq = ++lastSeq_;
    ring_[head_] = entry;
    head_ = (head_ + 1) % ring_.size();
    if (count_ < ring_.size()) ++count_;
  }

  if (level == "error" && errorFile_) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::string fileLine = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} | {}\n", tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, entry.msg);
    (void)errorFile_->write(fileLine);  // a failed write loses this line for the file only
  }

  std::shared_lock lk(subMu_);
  // Wakers run here with subMu_ held, so one must not call Subscribe or Unsubscribe.
  for (const auto& q : subscribers_) q->tryPush(entry);
}

// Entries enter the ring before the queues, so subscribing first and then taking a Snapshot leaves
// no gap between them; an entry may appear in both, with the same seq.
std::shared_ptr<LogQueue> Logger::Subscribe() {
  auto q = std::make_shared<LogQueue>(kSubscriberQueue);
  std::unique_lock lk(subMu_);
  subscribers_.insert(q);
  return q;
}

// A queue already removed is ignored, so a second call does nothing.
void Logger::Unsubscribe(const std::shared_ptr<LogQueue>& q) {
  std::unique_lock lk(subMu_);
  auto it = subscribers_.find(q);
  if (it == subscribers_.end()) return;
  subscribers_.erase(it);
  q->close();
}

std::vector<LogEntry> Logger::Snapshot() const {
  std::shared_lock lk(ringMu_);
  std::vector<LogEntry> out;
  out.reserve(count_);
  const std::size_t size = ring_.size();
  // The oldest entry's slot. Adding size first keeps the unsigned subtraction from wrapping: with
  // size 5, head_ 1 and count_ 3, (1 + 5 - 3) % 5 gives 3, and slots 3, 4, 0 are read.
  const std::size_t start = (head_ + size - count_) % size;
  for (std::size_t i = 0; i < count_; ++i) out.push_back(ring_[(start + i) % size]);
  return out;
}

}  // namespace livanto
