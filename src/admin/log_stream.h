#pragma once
// GET /api/v1/logs/stream: server-sent events of the agent's log. First the
// recent history (one "history" event holding a JSON array of the ring's entries,
// oldest first), then one "log" event per new entry, both filtered by the query
// parameter "level" (a comma list of debug, info, warn, error; empty or nothing
// recognised means every level), and a ": keepalive" comment every 15 s so idle
// proxies keep the connection open. Each stream has its own logger subscription
// (64 entries; the logger drops what a slow stream cannot take) and ends when the
// client goes or the listener shuts down.
//
// Streams are written by the listener's I/O threads as entries arrive (no thread
// per stream). At most `maxStreams` run at once; the next is answered 503
// {"error":"too many log streams"} until one ends.
#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "admin/http.h"

namespace livanto {
class Logger;
}

namespace livanto::admin {

struct LogStreamDeps {
  Logger& logger;
  std::chrono::milliseconds keepAlive{15000};
  int maxStreams = 64;
};

// The recognised levels of a comma-separated text (trimmed, any case).
std::set<std::string> parseLevelFilter(std::string_view text);

void registerLogStreamRoutes(http::Router& router, LogStreamDeps deps);

}  // namespace livanto::admin
