#pragma once
// The inbound workers' side of the worker API: one exchange through the central
// frame (central/central_api.h: URL, headers, reply cap) with the worker's request
// log line, and the worker's own log lines under its bracketed tag. Every inbound
// worker reaches it through its WorkerFrame.
//
// doRequest() is safe from any thread (HttpClient is stateless, the Logger is
// thread-safe); cancelWith() is for the owner's thread before its calls start.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log_value.h"
#include "base/time_util.h"  // durationText
#include "central/central_api.h"
#include "central/http_client.h"

namespace livanto {
class Logger;
}

namespace livanto::inbound {

// The path (and "?query") of a URL as the request log shows it; scheme, host and
// port are never shown. A URL without "://" is shown whole.
std::string requestPath(std::string_view url);

// The first `n` bytes of a reply body, for error texts and log lines.
std::string bodyHead(std::string_view body, std::size_t n = 200);

class PullerLog {
 public:
  // `tag` is the bracketed prefix ("[SALESPULLER]"); without a Logger the lines go
  // to standard error with the local date and time.
  PullerLog(Logger* logger, std::string tag) : logger_(logger), tag_(std::move(tag)) {}

  // `level` "warn", "debug" or "error" log at that level; anything else at info.
  void line(std::string_view level, const std::string& msg) const;
  // Each text argument is cut as base/log_value.h says.
  template <class... A>
  void logf(std::string_view level, fmt::format_string<LogArg<A>...> f, A&&... a) const {
    line(level, formatLogLine(f, std::forward<A>(a)...));
  }

 private:
  Logger* logger_;
  std::string tag_;
};

class WorkerRequester {
 public:
  // `logExchanges` false keeps the exchanges out of the log (the pushers log only
  // their own lines); failures still reach the caller.
  WorkerRequester(CentralWorkerAPI api, std::chrono::milliseconds timeout, const PullerLog& log,
                  bool logExchanges = true)
      : api_(std::move(api)), timeout_(timeout), log_(log), logExchanges_(logExchanges) {}

  // Exchanges started after this are aborted when `st` is stopped (the worker's
  // Run hands its stop token here, so a stop never waits for a slow central service).
  void cancelWith(std::stop_token st) { cancel_ = std::move(st); }

  // "<base>/api/workers/<id>/<op>".
  std::string url(std::string_view op) const { return api_.OperationURL(op); }

  // One exchange of `op` with an encoded JSON body (or none); the caller judges the
  // status. A request that cannot be built fails before anything is sent or
  // logged; a transport failure is logged at error level and returned. Replies are
  // logged at info (below 400) or warn, the line ending in `extra`.
  Result<CentralReply> doRequest(std::string_view method, std::string_view op, std::string_view label,
                                 std::optional<std::string> body, std::string_view extra) const;

 private:
  CentralWorkerAPI api_;
  std::chrono::milliseconds timeout_;
  const PullerLog& log_;
  bool logExchanges_ = true;
  std::stop_token cancel_;
};

}  // namespace livanto::inbound
