#include "admin/log_stream.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/json_text.h"

namespace livanto::admin {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool passes(const std::set<std::string>& levels, const LogEntry& e) {
  return levels.empty() || levels.count(e.level) > 0;
}

// How long a stream waits for an entry before it looks at shutdown and the
// keep-alive again.
constexpr std::chrono::milliseconds kPollSlice{250};

}  // namespace

std::set<std::string> parseLevelFilter(std::string_view text) {
  std::set<std::string> out;
  text = trim(text);
  if (text.empty()) return out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string item(trim(text.substr(start, end - start)));
    for (char& c : item) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (item == "debug" || item == "info" || item == "warn" || item == "error") out.insert(item);
    start = end + 1;
  }
  return out;
}

void registerLogStreamRoutes(http::Router& router, LogStreamDeps deps) {
  router.get("/api/v1/logs/stream", [deps](http::Request& req) {
    const std::set<std::string> levels = parseLevelFilter(req.queryParam("level"));
    Logger& logger = deps.logger;
    const auto keepAlive = deps.keepAlive;
    auto r = http::Response::streamed("text/event-stream", [&logger, levels, keepAlive](http::StreamSink& sink) {
      nlohmann::json history = nlohmann::json::array();
      for (const auto& e : logger.Snapshot())
        if (passes(levels, e)) history.push_back(e);
      if (!sink.write("event: history\ndata: " + toJsonText(history) +
                      "\n\n"))
        return;

      auto queue = logger.Subscribe();
      struct Unsubscribe {
        Logger& logger;
        std::shared_ptr<LogQueue> q;
        ~Unsubscribe() { logger.Unsubscribe(q); }
      } unsubscribe{logger, queue};

      auto nextKeepAlive = std::chrono::steady_clock::now() + keepAlive;
      while (!sink.stopping()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextKeepAlive) {
          if (!sink.write(": keepalive\n\n")) return;
          nextKeepAlive = now + keepAlive;
          continue;
        }
        const auto wait = std::min<std::chrono::milliseconds>(
            kPollSlice, std::chrono::duration_cast<std::chrono::milliseconds>(nextKeepAlive - now) +
                            std::chrono::milliseconds(1));
        auto entry = queue->pop(wait);
        if (!entry) {
          if (queue->closed()) return;
          continue;
        }
        if (!passes(levels, *entry)) continue;
        const std::string data =
            toJsonText(nlohmann::json(*entry));
        if (!sink.write("event: log\ndata: " + data + "\n\n")) return;
      }
    });
    r.setHeader("Cache-Control", "no-cache");
    r.setHeader("Connection", "keep-alive");
    r.setHeader("X-Accel-Buffering", "no");
    return r;
  });
}

}  // namespace livanto::admin
