/*
 * Probes an ERP connection according to its type and returns success or the error that stopped it.
 * A database probe opens a one-session pool, pings through it and closes it; an API probe sends
 * one GET through libcurl and judges the status code. The probes themselves store nothing. Testing
 * by id wraps them: it loads the record, probes it and then stores the outcome as the record's
 * status.
 */
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "erp/connection_tester.h"
#include "erp/erp_opener.h"

namespace livanto {
namespace {

Result<> probeDatabase(const Connection& c) {
  erp::ConnectParams p = erpParamsFor(c, c.Database);
  p.connectTimeout = std::chrono::seconds(5);
  // A server that accepts the socket and then stalls must not hold the test for
  // the working limits of a real session.
  p.readTimeout = p.writeTimeout = std::chrono::seconds(5);
  // Opening makes no connection yet, so a wrong host or password comes out of the ping below.
  auto db = erp::DB::Open(p, erp::PoolLimits{.maxOpen = 1, .maxIdle = 1, .maxLifetime = std::chrono::seconds(5)});
  if (!db) return fail(db.error());
  auto r = (*db)->ping();
  (*db)->close();
  return r;
}

// The URL as error texts show it: a password in its user part becomes "***".
std::string redacted(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// Claims the whole chunk as taken; a smaller count would make libcurl abort the transfer. Without
// a callback libcurl would print the body to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Result<> probeAPI(const Connection& c) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return fail("curl: init failed");
  // libcurl keeps only the pointer to this list, so the list has to live until the transfer is
  // over.
  std::unique_ptr<curl_slist, SlistFree> headers;
  if (!c.APIKey.empty()) {
    curl_slist* l = curl_slist_append(nullptr, ("Authorization: Bearer " + c.APIKey).c_str());
    l = curl_slist_append(l, ("X-API-Key: " + c.APIKey).c_str());
    headers.reset(l);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, c.APIURL.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: the key headers would travel to whatever host
  // the answer names. A redirect still proves the endpoint answers.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  CURLcode rc = curl_easy_perform(h.get());
  // libcurl may leave errbuf empty, in which case the general text for the code is used.
  if (rc != CURLE_OK) return fail(errorf("Get \"{}\": {}", redacted(c.APIURL), errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return fail(errorf("API returned status: {}", status));
  return {};
}

}  // namespace

Result<> probeConnection(const Connection& c) {
  if (c.Type == "mysql" || c.Type == "postgres") return probeDatabase(c);
  if (c.Type == "api") return probeAPI(c);
  return fail(errorf("unsupported connection type: {}", c.Type));
}

Result<> ConnectionTester::TestConnection(std::string_view id) {
  auto c = connections_.GetByID(id);
  if (!c) return fail(c.error());
  // probeConnection refuses these types too, but checking first keeps such a record from being
  // marked "error" below.
  if (c->Type != "mysql" && c->Type != "postgres" && c->Type != "api")
    return fail(errorf("unsupported connection type: {}", c->Type));
  auto r = probeConnection(*c);
  (void)connections_.UpdateStatus(c->ID, r ? "active" : "error");
  return r;
}

}  // namespace livanto
