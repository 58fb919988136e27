#pragma once
// The one frame of every call to the central service's worker API
// (CentralWorkerAPI), outbound (upload, heartbeat, pictures, reconciliation) and
// inbound (the order puller, the invoice confirmation, the pushers) alike: the base
// URL rules, the URL "<base>/api/workers/<id>/<operation>", the worker headers, the
// JSON body, the reply cap, the reply envelope {"status", "data"} and the text of a
// refusal.
//
// A worker call carries X-Worker-Key (the key in plain text, which therefore
// never follows a redirect: the redirect target would receive it) and
// X-Worker-Version, and reads at most 8 MiB of a reply, as enrolment does.
// Enrolment carries no worker header. Any reply, whatever its status, is read
// before it is judged; a status of 400 or more is a refusal. Safe from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/version.h"
#include "central/http_client.h"

namespace livanto {

inline constexpr std::size_t kMaxWorkerReplyBytes = 8u * 1024u * 1024u;
// How much of a refusal's reason is passed on (to the log, to the dashboard).
inline constexpr std::size_t kMaxReasonBytes = 300;
inline constexpr std::chrono::seconds kEnrolmentTimeout{30};
inline constexpr std::chrono::seconds kHeartbeatTimeout{10};
inline constexpr std::chrono::seconds kDownloadTimeout{300};

// Stored in place of an empty base URL.
inline constexpr std::string_view kDefaultCentralURL = "http://localhost:3090";

// Surrounding white space trimmed, then every trailing "/" removed.
std::string NormalizeCentralURL(std::string_view raw);
// Earlier builds pointed at a local central service on port 3000, which moved to
// 3090. Rewrites the authority only when its host is "localhost" and its port is
// exactly 3000 ("localhost:30001" and "otherhost:3000" stay as they are).
std::string RewriteLegacyLocalPort(std::string_view url);

struct CentralReply {
  int status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than the cap and was cut
  std::string retryAfter;  // the Retry-After header as sent (http_client.h), "" when absent

  bool refused() const { return status >= 400; }
  // "http <status>: <the first `bodyBytes` bytes of the body>", the error of a
  // call the central service refused.
  Error refusal(std::size_t bodyBytes = std::string::npos) const;
  // The reason a refusal gives, as one line of text of at most `maxBytes`: its
  // "message", else its "error" (a text, or an object's "message"); empty when the
  // body is not JSON or names none. Never the body itself (an HTML error page of
  // a proxy gives nothing).
  std::string reason(std::size_t maxBytes = kMaxReasonBytes) const;
  // The body as JSON, read within the limits of base/json_read.h; fails when it
  // is not JSON, breaks a limit or was cut.
  Result<nlohmann::json> json() const;
};

class CentralWorkerAPI {
 public:
  // A stop requested on `cancel` aborts a call in progress within about a second
  // (a transport failure ending in "context canceled"), so a caller's stop is
  // never held up by a central service that does not answer.
  CentralWorkerAPI(const HttpClient& http, std::string baseURL, std::int64_t workerID, std::string apiKey,
                   std::stop_token cancel = {});

  // base + "/api/workers/" + worker id + "/" + operation.
  std::string OperationURL(std::string_view operation) const;

  // One worker call with a JSON body (POST, PUT, PATCH) or none (GET, DELETE).
  // Failures: kind kErrBadRequest when the URL cannot be used, kErrTransport when
  // no reply came.
  Result<CentralReply> Send(std::string_view method, std::string_view operation,
                            const std::optional<nlohmann::json>& body, std::chrono::milliseconds timeout) const;
  Result<CentralReply> Post(std::string_view operation, const nlohmann::json& body,
                            std::chrono::milliseconds timeout) const {
    return Send("POST", operation, body, timeout);
  }
  // A call whose JSON body is already encoded (none for GET), for bodies whose key
  // order or size matters (the record upload and the inbound reports write their
  // own bytes). A stop requested on `cancel` (without one, on the API's own
  // token) aborts it as a transport failure ("context canceled").
  Result<CentralReply> SendEncoded(std::string_view method, std::string_view operation,
                                   std::optional<std::string> body, std::chrono::milliseconds timeout,
                                   std::stop_token cancel = {}) const;
  Result<CentralReply> PostEncoded(std::string_view operation, std::string body,
                                   std::chrono::milliseconds timeout) const {
    return SendEncoded("POST", operation, std::move(body), timeout);
  }
  // PostEncoded of a body that may be sent again: it is lent to the exchange, not
  // copied, and is back in `body` when the call returns.
  Result<CentralReply> PostEncodedKeeping(std::string_view operation, std::string& body,
                                          std::chrono::milliseconds timeout) const;
  // A POST of raw bytes (a picture) with their own Content-Type. A stop requested
  // on `cancel` aborts the exchange as a transport failure ("context canceled").
  Result<CentralReply> PostBytes(std::string_view operation, std::string body, std::string contentType,
                                 std::chrono::milliseconds timeout, std::stop_token cancel = {}) const;
  Result<CentralReply> Get(std::string_view operation, std::chrono::milliseconds timeout) const {
    return Send("GET", operation, std::nullopt, timeout);
  }

  // base + "/api/workers/register", the enrolment's URL.
  static std::string RegisterURL(std::string_view baseURL);
  // POST RegisterURL(base) with Content-Type only.
  static Result<CentralReply> Register(const HttpClient& http, std::string_view baseURL, const nlohmann::json& body,
                                       std::chrono::milliseconds timeout = kEnrolmentTimeout);

 private:
  HttpRequest request(std::string_view method, std::string_view operation, std::optional<std::string> body,
                      std::chrono::milliseconds timeout, std::string contentType, std::stop_token cancel) const;

  const HttpClient& http_;
  std::string base_;
  std::int64_t workerID_;
  std::string apiKey_;
  std::stop_token cancel_;
};

}  // namespace livanto
