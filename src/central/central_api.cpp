/*
 * Talks to the central server's worker endpoints over HTTP and prepares the base URL those calls
 * are built on. Calls on a CentralWorkerAPI go through request(), which adds the key, version,
 * size limit and cancellation, and then through exchange(), which turns the HTTP response into a
 * CentralReply. Registration builds its own request, without a worker ID or key. A failed result
 * means that the exchange itself failed; the status is handed on unjudged, and callers use json(),
 * reason() and refusal() to interpret the reply.
 */
#include "central/central_api.h"

#include <algorithm>
#include <cctype>

#include "base/json_read.h"
#include "base/json_text.h"
#include "base/text.h"

namespace livanto {
namespace {

Result<CentralReply> exchange(const HttpClient& http, const HttpRequest& req) {
  auto r = http.Do(req);
  if (!r) return fail(r.error());
  return CentralReply{r->status, std::move(r->body), r->truncated, std::move(r->retryAfter)};
}

}  // namespace

// Removes every trailing slash, so "host/base//" becomes "host/base". OperationURL and RegisterURL
// add their own slash and would otherwise produce a double one.
std::string NormalizeCentralURL(std::string_view raw) {
  raw = trimBlanks(raw);
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  return std::string(raw);
}

// Changes port 3000 to 3090 only when the host is localhost in any letter case; any other URL
// comes back as it was. The whole host and port are compared, so localhost:30001 does not match.
std::string RewriteLegacyLocalPort(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const std::size_t authStart = schemeEnd + 3;
  std::size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  std::size_t hostStart = authStart;
  // User information before the last '@' is skipped for the comparison, and hostStart moves along
  // with it so that it still points into the full URL.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    hostStart += at + 1;
    authority.remove_prefix(at + 1);
  }
  std::string hostPort(authority);
  std::transform(hostPort.begin(), hostPort.end(), hostPort.begin(), [](unsigned char c) { return std::tolower(c); });
  if (hostPort != "localhost:3000") return std::string(url);
  std::string out(url);
  // The match guarantees that the authority ends in the four digits of the port. For
  // localhost:3000, 14 characters long, the replacement starts 10 characters after hostStart and
  // leaves the path and query in place.
  out.replace(hostStart + authority.size() - 4, 4, "3090");
  return out;
}

// A truncated body is refused before parsing, so the caller sees the size limit as the cause and
// not a misleading syntax error.
Result<nlohmann::json> CentralReply::json() const {
  if (truncated) return fail(Error("reply body exceeds the size limit"));
  auto j = readJson(body);
  if (!j) return fail(wrap("reply body is not JSON", j.error()));
  return j;
}

// Looks for a string in "message", then in "error", then in "message" inside an "error" object. A
// body of {"error": {"message": "busy"}} gives "busy". The result is empty when the body is not a
// JSON object or holds none of these.
std::string CentralReply::reason(std::size_t maxBytes) const {
  auto j = json();
  if (!j || !j->is_object()) return {};
  auto text = [&](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? oneLine(it->get_ref<const std::string&>(), maxBytes) : std::string();
  };
  if (auto m = text(*j, "message"); !m.empty()) return m;
  if (auto e = text(*j, "error"); !e.empty()) return e;
  if (auto it = j->find("error"); it != j->end() && it->is_object()) return text(*it, "message");
  return {};
}

// Quotes the start of the raw body, cut by bytes, so it also works for replies that are not JSON.
Error CentralReply::refusal(std::size_t bodyBytes) const {
  return errorf("http {}: {}", status, std::string_view(body).substr(0, bodyBytes));
}

CentralWorkerAPI::CentralWorkerAPI(const HttpClient& http, std::string baseURL, std::int64_t workerID,
                                   std::string apiKey, std::stop_token cancel)
    : http_(http),
      base_(std::move(baseURL)),
      workerID_(workerID),
      apiKey_(std::move(apiKey)),
      cancel_(std::move(cancel)) {}

std::string CentralWorkerAPI::OperationURL(std::string_view operation) const {
  return fmt::format("{}/api/workers/{}/{}", base_, workerID_, operation);
}

// Without a body the request carries no Content-Type either. An optional that holds JSON null
// still counts as a body.
Result<CentralReply> CentralWorkerAPI::Send(std::string_view method, std::string_view operation,
                                            const std::optional<nlohmann::json>& body,
                                            std::chrono::milliseconds timeout) const {
  return SendEncoded(method, operation, body ? std::optional<std::string>(toJsonText(*body)) : std::nullopt, timeout);
}

Result<CentralReply> CentralWorkerAPI::PostBytes(std::string_view operation, std::string body,
                                                 std::string contentType, std::chrono::milliseconds timeout,
                                                 std::stop_token cancel) const {
  return exchange(http_, request("POST", operation, std::move(body), timeout, std::move(contentType), std::move(cancel)));
}

// Lends the caller's text to the request and moves it back whether or not the exchange succeeded,
// so a large body can be sent again without a copy. During the call the caller's string must not
// be read.
Result<CentralReply> CentralWorkerAPI::PostEncodedKeeping(std::string_view operation, std::string& body,
                                                          std::chrono::milliseconds timeout) const {
  HttpRequest req = request("POST", operation, std::move(body), timeout, "application/json", {});
  auto reply = exchange(http_, req);
  body = std::move(req.body);
  return reply;
}

Result<CentralReply> CentralWorkerAPI::SendEncoded(std::string_view method, std::string_view operation,
                                                   std::optional<std::string> body, std::chrono::milliseconds timeout,
                                                   std::stop_token cancel) const {
  return exchange(http_, request(method, operation, std::move(body), timeout, "application/json", std::move(cancel)));
}

HttpRequest CentralWorkerAPI::request(std::string_view method, std::string_view operation,
                                      std::optional<std::string> body, std::chrono::milliseconds timeout,
                                      std::string contentType, std::stop_token cancel) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = OperationURL(operation);
  req.timeout = timeout;
  req.followRedirects = false;  // the key must reach the configured host only
  req.maxBody = kMaxWorkerReplyBytes;
  // A call's own token (a picture upload) or, without one, the API's.
  req.cancel = cancel.stop_possible() ? std::move(cancel) : cancel_;
  // hasBody is set apart from the text, so an empty body remains distinct from no body at all.
  if (body) {
    req.headers.emplace_back("Content-Type", std::move(contentType));
    req.body = std::move(*body);
    req.hasBody = true;
  }
  req.headers.emplace_back("X-Worker-Key", apiKey_);
  req.headers.emplace_back("X-Worker-Version", std::string(kBuildVersion));
  return req;
}

std::string CentralWorkerAPI::RegisterURL(std::string_view baseURL) {
  return fmt::format("{}/api/workers/register", baseURL);
}

Result<CentralReply> CentralWorkerAPI::Register(const HttpClient& http, std::string_view baseURL,
                                                const nlohmann::json& body, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "POST";
  req.url = RegisterURL(baseURL);
  req.timeout = timeout;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = toJsonText(body);
  req.hasBody = true;
  req.maxBody = kMaxWorkerReplyBytes;
  return exchange(http, req);
}

}  // namespace livanto
