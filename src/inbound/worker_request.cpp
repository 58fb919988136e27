/*
 * Sends one worker exchange and writes the log lines around it. doRequest() times the call, passes
 * it to the central API with the stored time-out and stop token, and logs the outcome through
 * PullerLog. A reply of any status is returned as a success, so the caller must check the status
 * itself.
 */
#include "inbound/worker_request.h"

#include <ctime>
#include <iostream>

#include "base/logger.h"
#include "base/quote.h"

namespace livanto::inbound {

std::string requestPath(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  // The search starts past the three characters of "://", so the scheme's own slashes are not
  // taken for the path.
  const auto slash = url.find_first_of("/?#", scheme + 3);
  if (slash == std::string_view::npos) return {};
  std::string_view rest = url.substr(slash);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  return std::string(rest);
}

// Counts bytes, not characters, so the cut can split a multi-byte character; a shorter body comes
// back whole.
std::string bodyHead(std::string_view body, std::size_t n) { return std::string(body.substr(0, n)); }

void PullerLog::line(std::string_view level, const std::string& msg) const {
  std::string text = fmt::format("{} {}", tag_, msg);
  std::string_view lv = (level == "warn" || level == "debug" || level == "error") ? level : "info";
  if (logger_) {
    logger_->emit(lv, std::move(text));
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so threads logging at once do not share a buffer.
  localtime_r(&now, &tm);
  std::cerr << fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec, text);
}

Result<CentralReply> WorkerRequester::doRequest(std::string_view method, std::string_view op,
                                                std::string_view label, std::optional<std::string> body,
                                                std::string_view extra) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string path = requestPath(url(op));
  // Read before the body is moved into SendEncoded, as the log lines below still need the size.
  const std::size_t sent = body ? body->size() : 0;
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  auto reply = api_.SendEncoded(method, op, std::move(body), timeout_, cancel_);
  if (!reply) {
    // Nothing was sent in this case, so there is no exchange to log.
    if (reply.error().is(kErrBadRequest)) return fail(reply.error());
    if (logExchanges_)
      log_.logf("error", "{} {} {} status=- dur={}ms bytes={} err={}", label, method, path, elapsed(), sent,
                reply.error().message);
    return fail(reply.error());
  }
  const std::string tail = extra.empty() ? std::string() : " " + std::string(extra);
  // The empty branch silences both reply lines below when exchanges are not logged.
  if (!logExchanges_) {
  } else if (reply->status < 400) {
    log_.logf("info", "{} {} {} status={} dur={}ms bytes={}{}", label, method, path, reply->status, elapsed(), sent,
              tail);
  } else {
    log_.logf("warn", "{} {} {} status={} dur={}ms bytes={} resp={}{}", label, method, path, reply->status, elapsed(),
              sent, quoteText(bodyHead(reply->body)), tail);
  }
  return reply;
}

}  // namespace livanto::inbound
