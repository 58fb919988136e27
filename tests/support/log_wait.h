#pragma once
// Waiting for a log line instead of for time: a test subscribes to the logger
// before it starts a loop, then waits until a line holding some text arrives.
#include <chrono>
#include <memory>
#include <string>

#include "base/logger.h"

namespace livanto::testing {

// True once an entry whose "level msg" holds `part` came through `q`; false when
// `limit` passed first.
inline bool waitForLog(LogQueue& q, const std::string& part,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto e = q.pop(std::chrono::milliseconds(100));
    if (e && (e->level + " " + e->msg).find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace livanto::testing
