/*
 * Performs single HTTP exchanges through libcurl and offers the URL and Retry-After helpers that
 * go with them. Do checks the URL, sets up a fresh easy handle and runs it; during that run
 * libcurl calls back into onBody for received bytes and onProgress for cancellation. Do then
 * combines the libcurl result with what the callbacks recorded to choose between a reply and an
 * error. As each call has its own handle, the only state shared between calls here is the flag for
 * the global libcurl set-up.
 */
#include "central/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace livanto {
namespace {

// Shared by the constructor and ValidateHttpURL, which can be called without any HttpClient;
// whichever runs first does the set-up, and the other skips it.
std::once_flag curlInit;

// Points at locals of Do and at its request, so it is valid only while that call runs.
struct Sink {
  const HttpRequest* req;
  HttpReply* reply;
  CURL* handle;
  bool sinkRefused = false;
};

// Returning anything other than len makes libcurl end the transfer with CURLE_WRITE_ERROR. The
// flags set here tell Do whether the cap or the caller's sink was the cause.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  std::string_view chunk(data, len);
  // With a sink the bytes go straight to the caller: reply.body stays empty and maxBody is not
  // applied.
  if (s->req->sink) {
    long status = 0;
    // The status is already known when body bytes arrive, so the sink can tell an error page from
    // the content it wants.
    curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!s->req->sink(static_cast<int>(status), chunk)) {
      s->sinkRefused = true;
      return 0;
    }
    return len;
  }
  // A maxBody of 0 means no cap. With a cap of 10, 8 bytes held and a chunk of 5, the first 2 are
  // kept and the reply is marked truncated; a body of exactly 10 is not.
  if (s->req->maxBody > 0 && s->reply->body.size() + len > s->req->maxBody) {
    s->reply->body.append(chunk.substr(0, s->req->maxBody - s->reply->body.size()));
    s->reply->truncated = true;
    return 0;  // stop reading: the rest of the body is never taken in
  }
  s->reply->body.append(chunk);
  return len;
}

// Polled by libcurl during the exchange (also while it waits for the peer).
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* st = static_cast<const std::stop_token*>(user);
  // A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
  return st->stop_requested() ? 1 : 0;
}

// The method as a capitalised word for the error text: "Post", "Get".
std::string methodWord(std::string_view m) {
  std::string w;
  for (std::size_t i = 0; i < m.size(); ++i) {
    w.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(m[i]))
                                         : std::tolower(static_cast<unsigned char>(m[i]))));
  }
  return w;
}

// Gives an empty string both when the URL does not parse and when the part is absent, so callers
// cannot tell the two apart.
std::string urlPart(std::string_view url, CURLUPart part) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  std::string s(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  char* out = nullptr;
  if (curl_url_get(u.get(), part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string v(out);
  // libcurl allocated the text, so it is copied first and then released with libcurl's own
  // function.
  curl_free(out);
  return v;
}

}  // namespace

HttpClient::HttpClient() {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Needs no network. Schemes libcurl does not support are let through the parser on purpose, so
// that they reach the scheme check and are named in its message.
Result<> ValidateHttpURL(std::string_view url) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  std::string s(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return fail(Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)), std::string(kErrBadRequest)));
  }
  const std::string scheme = asciiLower(urlPart(url, CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return fail(Error(fmt::format("parse \"{}\": unsupported protocol scheme \"{}\"", url, scheme),
                      std::string(kErrBadRequest)));
  }
  return {};
}

std::string URLHost(std::string_view url) {
  std::string h = asciiLower(urlPart(url, CURLUPART_HOST));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string URLScheme(std::string_view url) { return asciiLower(urlPart(url, CURLUPART_SCHEME)); }

// An HTTP status of 400 or more is still a successful result here, left for the caller to judge.
// Failures carry kErrBadRequest for an unusable URL, kErrCutShort for a body that ended early and
// kErrTransport for the rest.
Result<HttpReply> HttpClient::Do(const HttpRequest& req) const {
  if (auto ok = ValidateHttpURL(req.url); !ok) return fail(ok.error());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return fail(Error("curl_easy_init failed", std::string(kErrTransport)));
  CURL* c = h.get();

  HttpReply reply;
  Sink sink{&req, &reply, c};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Without this libcurl would wait for a body that a HEAD reply does not have.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (req.hasBody) {
    // libcurl keeps the pointer and makes no copy, so req.body must stay unchanged until the
    // exchange ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Limits redirect targets as well, so a reply cannot lead the client to another protocol.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Covers the whole exchange, connecting included; libcurl takes 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // Keeps libcurl from using signals for timeouts, which matters because exchanges run on several
  // threads at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Loopback hosts are reached directly even when the environment names a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (req.cancel.stop_possible()) {
    // libcurl leaves progress callbacks off by default, so the token would not be polled without
    // this.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &req.cancel);
  }

  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // No header of libcurl's own: the agent sends exactly what the caller names.
  list = curl_slist_append(list, "Accept:");
  // A name with nothing after the colon removes that header. With Expect gone, libcurl does not
  // pause before a larger body to wait for a "100 Continue".
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  // Hitting the cap ends in a write error by design, so that one case passes as a reply with a
  // shortened body.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.truncated)) {
    // The later assignments replace the earlier text: libcurl's message is the fallback, and a
    // refusing sink or a requested stop is named instead.
    std::string why = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (sink.sinkRefused) why = "write of the reply body failed";
    if (rc == CURLE_ABORTED_BY_CALLBACK && req.cancel.stop_requested()) why = "context canceled";
    const std::string_view kind = rc == CURLE_PARTIAL_FILE ? kErrCutShort : kErrTransport;
    return fail(Error(fmt::format("{} \"{}\": {}", methodWord(req.method), req.url, why), std::string(kind)));
  }
  // This and the content type below belong to the handle, so they are copied before it is cleaned
  // up on return. The location is filled when a redirect was not followed.
  char* loc = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc != nullptr) reply.location = loc;
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) reply.contentType = type;
  curl_header* retry = nullptr;
  // The -1 selects the last request's headers, so after redirects the final reply's value is read.
  if (curl_easy_header(c, "Retry-After", 0, CURLH_HEADER, -1, &retry) == CURLHE_OK && retry && retry->value)
    reply.retryAfter = std::string_view(retry->value).substr(0, kMaxRetryAfterBytes);
  return reply;
}

// Accepts both forms of the header, a number of seconds or a date. Blank or unreadable text gives
// nullopt, distinct from a wait of 0.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  // For " 120 " the first and last kept positions are 1 and 3, so 3 - 1 + 1 = 3 characters remain.
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  if (std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    // A year of seconds is as good as any longer wait, and keeps the sum with
    // the clock far from overflowing.
    constexpr std::int64_t kLongest = 365LL * 24 * 3600;
    std::int64_t n = 0;
    for (char ch : value) {
      n = n * 10 + (ch - '0');
      // Tested after each digit, so n is at most 31,536,000 before the next multiplication and
      // cannot overflow however long the number is.
      if (n > kLongest) return std::chrono::seconds(kLongest);
    }
    return std::chrono::seconds(n);
  }
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(at) - now;
  // A date already past means no wait at all.
  if (wait <= std::chrono::system_clock::duration::zero()) return std::chrono::seconds(0);
  // Rounded up, so that 1.2 s becomes 2 s and the wait does not end before the given date.
  return std::chrono::ceil<std::chrono::seconds>(wait);
}

}  // namespace livanto
