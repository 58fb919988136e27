#pragma once
// One HTTP exchange over libcurl, for every outbound call of the agent (central
// service, update download). Stateless apart from libcurl's global set-up, so one
// instance may be shared by any number of threads.
//
// The time-out covers the whole exchange: connecting, sending, and reading the
// head and body. Certificates are verified as libcurl does by default. The agent
// adds no header of its own beyond those in the request (libcurl's default
// Accept and Expect are suppressed). Loopback addresses never go through an
// environment proxy.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace livanto {

// Error kinds: the request could not be built (malformed or non-HTTP URL), or no
// reply came (refused, name not found, TLS failure, time-out); a reply whose body
// ended before the length its head announced (the peer closed mid-body) is a
// transport failure of its own kind, so a caller can say what happened.
inline constexpr std::string_view kErrBadRequest = "http_bad_request";
inline constexpr std::string_view kErrTransport = "http_transport";
inline constexpr std::string_view kErrCutShort = "http_cut_short";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hasBody = false;
  std::chrono::milliseconds timeout{30000};
  bool followRedirects = false;
  // Bytes of the body kept at most; 0 keeps everything. A longer body is not
  // read further and the reply comes back marked `truncated`.
  std::size_t maxBody = 0;
  // When set, body bytes are handed here instead of being kept, each chunk with
  // the status of the answer it belongs to (a redirect's own body included), so
  // a caller judges the status before the bytes; returning false aborts the
  // exchange as a transport failure.
  std::function<bool(int status, std::string_view chunk)> sink;
  // A stop requested here aborts the exchange within about a second, as a
  // transport failure whose text ends in "context canceled".
  std::stop_token cancel;
};

struct HttpReply {
  int status = 0;
  std::string body;
  bool truncated = false;
  std::string location;  // the Location of a redirect that was not followed
  std::string contentType;  // the final answer's Content-Type as sent; "" when absent
  // The answer's Retry-After as sent, cut to kMaxRetryAfterBytes; "" when absent.
  std::string retryAfter;
};

inline constexpr std::size_t kMaxRetryAfterBytes = 64;

// A Retry-After value (RFC 9110: delay-seconds, or an HTTP-date read by
// libcurl's date parser) as the wait from `now`: a date already past is no wait,
// a number too large for the clock is the largest wait. Nothing (nullopt) for an
// empty or unreadable value; the caller applies its own default and cap.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

class HttpClient {
 public:
  HttpClient();
  Result<HttpReply> Do(const HttpRequest& req) const;
};

// Checks that `url` is an absolute http or https URL that libcurl can parse; the
// error reads `parse "<url>": <reason>` with kind kErrBadRequest.
Result<> ValidateHttpURL(std::string_view url);

// The host part of an absolute URL, lower-cased, without brackets; "" when none.
std::string URLHost(std::string_view url);
std::string URLScheme(std::string_view url);

}  // namespace livanto
