/*
 * Feeds the agent's log to HTTP clients as server-sent events. The route takes a slot, then builds
 * a source that the stream session drives: start() subscribes and prepares the history, next()
 * drains the queue at each wake-up, tick() yields the keepalive. Subscription and slot are given
 * back together when the stream finishes or the source is destroyed.
 */
#include "admin/log_stream.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/json_text.h"
#include "base/text.h"

namespace livanto::admin {
namespace {

bool passes(const std::set<std::string>& levels, const LogEntry& e) {
  return levels.empty() || levels.count(e.level) > 0;
}

// One chunk carries at most about this much, so a backlog goes out in pieces.
constexpr std::size_t kChunkBytes = 64 * 1024;

// How many streams run; a slot is held from the answer until the stream ends.
struct StreamSlots {
  std::atomic<int> active{0};
};

// One client's stream. It holds its slot from construction, but has a queue only between start()
// and release().
class LogStreamSource : public http::StreamSource {
 public:
  LogStreamSource(Logger& logger, std::set<std::string> levels, std::chrono::milliseconds keepAlive,
                  std::shared_ptr<StreamSlots> slots)
      : logger_(logger), levels_(std::move(levels)), keepAlive_(keepAlive), slots_(std::move(slots)) {}
  ~LogStreamSource() override { release(); }

  void start(std::function<void()> wake) override {
    // The subscription first, then the history: a line logged in between is in
    // both, and the queue's copy is dropped by its place in the ring's order.
    queue_ = logger_.Subscribe();
    queue_->setWaker(std::move(wake));
    const auto snapshot = logger_.Snapshot();
    // Taken from the unfiltered snapshot, so entries the level filter hides count as well. With a
    // history ending at seq 120, a queue holding 119 to 121 sends just 121.
    if (!snapshot.empty()) historyUpTo_ = snapshot.back().seq;
    nlohmann::json history = nlohmann::json::array();
    for (const auto& e : snapshot)
      if (passes(levels_, e)) history.push_back(e);
    pending_ = "event: history\ndata: " + toJsonText(history) + "\n\n";
  }

  std::optional<std::string> next() override {
    if (!queue_) return std::nullopt;
    std::string out = std::move(pending_);
    pending_.clear();
    // The size is tested before an entry is added, so a chunk may pass the mark by one event, and
    // a history already over it goes out alone; the session asks again after each write.
    while (out.size() < kChunkBytes) {
      auto e = queue_->tryPop();
      if (!e) break;
      if (e->seq > historyUpTo_ && passes(levels_, *e)) out += "event: log\ndata: " + toJsonText(nlohmann::json(*e)) + "\n\n";
    }
    // A closed queue ends the stream once nothing is left to send. While it is open, an empty
    // string means "nothing now", and the session waits for the next wake-up.
    if (out.empty() && queue_->closed()) return std::nullopt;
    return out;
  }

  std::string tick() override { return ": keepalive\n\n"; }
  std::chrono::milliseconds tickPeriod() const override { return keepAlive_; }
  void finish() override { release(); }

 private:
  // Reached from finish() and again from the destructor; the resets make the second call do
  // nothing, so the slot is counted down once.
  void release() {
    if (queue_) {
      logger_.Unsubscribe(queue_);
      queue_.reset();
    }
    if (slots_) {
      slots_->active.fetch_sub(1);
      slots_.reset();
    }
  }

  Logger& logger_;
  const std::set<std::string> levels_;
  const std::chrono::milliseconds keepAlive_;
  std::shared_ptr<StreamSlots> slots_;
  std::shared_ptr<LogQueue> queue_;
  std::string pending_;
  std::uint64_t historyUpTo_ = 0;  // the last entry the history held
};

}  // namespace

// " Warn,foo,,ERROR" gives {"error", "warn"}: unknown and empty items are skipped.
std::set<std::string> parseLevelFilter(std::string_view text) {
  std::set<std::string> out;
  text = trimBlanks(text);
  if (text.empty()) return out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string item(trimBlanks(text.substr(start, end - start)));
    for (char& c : item) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (item == "debug" || item == "info" || item == "warn" || item == "error") out.insert(item);
    start = end + 1;
  }
  return out;
}

void registerLogStreamRoutes(http::Router& router, LogStreamDeps deps) {
  auto slots = std::make_shared<StreamSlots>();
  router.get("/api/v1/logs/stream", [deps, slots](http::Request& req) {
    // fetch_add returns the count before this request: with a limit of 64, the 64th stream sees 63
    // and runs, the 65th sees 64 and takes its mark back.
    if (slots->active.fetch_add(1) >= deps.maxStreams) {
      slots->active.fetch_sub(1);
      return http::Response::error(503, "too many log streams");
    }
    auto source = std::make_shared<LogStreamSource>(deps.logger, parseLevelFilter(req.queryParam("level")),
                                                    deps.keepAlive, slots);
    auto r = http::Response::streamed("text/event-stream", std::move(source));
    r.setHeader("Cache-Control", "no-cache");
    r.setHeader("Connection", "keep-alive");
    // Asks a reverse proxy that honours this header to pass events on without buffering them.
    r.setHeader("X-Accel-Buffering", "no");
    return r;
  });
}

}  // namespace livanto::admin
