#pragma once
// The floor of the benchmarks that post to the central service: the requests the
// agent sent, posted again by a plain libcurl client (one handle, its connection
// kept alive) to the same fake on the same machine, with the same headers and
// bodies. What the agent's figure costs beyond it is its own work: the store,
// building the bodies, its client's handling of the answers.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "support/central_fake.h"

namespace livanto::bench {

class PlainPoster {
 public:
  explicit PlainPoster(std::string baseURL) : base_(std::move(baseURL)), h_(curl_easy_init(), &curl_easy_cleanup) {
    curl_easy_setopt(h_.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_.get(), CURLOPT_WRITEFUNCTION, &PlainPoster::discard);
  }

  // Posts one recorded request again; its HTTP status, 0 when it failed.
  int post(const testing::RecordedRequest& r) { return send(r.method, r.target, r.headers, r.body); }

  // The same, from its parts: the body is sent from where it lies.
  int send(const std::string& method, const std::string& target, const std::map<std::string, std::string>& headers,
           std::string_view body) {
    CURL* c = h_.get();
    const std::string url = base_ + target;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) {
      if (k == "host" || k == "content-length" || k == "expect" || k == "accept") continue;
      list = curl_slist_append(list, (k + ": " + v).c_str());
    }
    list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> own(list, &curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    if (curl_easy_perform(c) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  }

 private:
  static std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }
  std::string base_;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h_;
};

// Posts `sent` again in order, taking each one's record from the fake and
// keeping it until the end, as the agent's run did; the seconds it took, or a
// negative value when a request was not answered 2xx.
inline double postAgain(testing::CentralFake& fake, const std::vector<testing::RecordedRequest>& sent) {
  PlainPoster client(fake.baseURL());
  std::vector<testing::RecordedRequest> received;
  received.reserve(sent.size());
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& r : sent) {
    const int status = client.post(r);
    for (auto& got : fake.takeRequests()) received.push_back(std::move(got));
    if (status < 200 || status >= 300) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace livanto::bench
