#pragma once
// A stand-in for the central service: a real HTTP/1.1 server on 127.0.0.1 with a
// port chosen by the kernel, serving scripted replies per route and recording
// every request it receives, so a test can assert exactly what the agent sent.
//
// Routes are (method, path) pairs; the path is matched without the query, and a
// "*" segment matches any one segment ("/api/workers/*/heartbeat"). Each route
// has a queue of replies, taken one per request; once the queue is empty the
// route's standing reply (always()) answers, and without one the fake answers
// 404 {"error":"unscripted"}. Exact routes win over patterns.
//
// A reply may wait before it answers (delay), wait for a named gate that the
// test opens (so "slow central service" tests need no timing), redirect, send
// raw bytes (cut-off or non-HTTP answers), or drop the connection unanswered.
//
// Every connection is served on its own thread; all methods are thread-safe.
// The destructor opens every gate, closes every connection and joins the threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace livanto::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::string gate;       // non-empty: answer only once openGate(gate) was called
  std::string location;   // non-empty: sent as Location (use with a 3xx status)
  std::optional<std::string> raw;  // sent as it is instead of an HTTP reply, then the connection closes
  bool drop = false;      // close the connection without answering

  static FakeReply json(int status, const nlohmann::json& body);
  static FakeReply text(int status, std::string body, std::string contentType = "text/html");
  static FakeReply redirect(int status, std::string location);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::chrono::steady_clock::time_point at;

  std::string header(std::string_view name) const;  // any case; "" when absent
  bool hasHeader(std::string_view name) const;
  nlohmann::json json() const;  // the body parsed; null when it is not JSON
};

class CentralFake {
 public:
  CentralFake();
  ~CentralFake();
  CentralFake(const CentralFake&) = delete;
  CentralFake& operator=(const CentralFake&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseURL() const;

  // Appends a reply to the route's queue.
  void enqueue(std::string method, std::string path, FakeReply reply);
  // The reply given whenever the route's queue is empty.
  void always(std::string method, std::string path, FakeReply reply);

  // Releases every reply waiting for this gate, and every later one.
  void openGate(const std::string& name);
  void closeGate(const std::string& name);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // Waits until at least `n` requests matched the route (or any route when both
  // are empty); false when `limit` passed first. For events, not for timing.
  bool waitFor(std::size_t n, std::string_view method = {}, std::string_view path = {},
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Requests received but not answered yet, now and at the peak; and the peak on
  // one path (one worker's sync-data, say).
  int inFlight() const;
  int maxInFlight() const;
  int maxInFlightOn(std::string_view path) const;
  // Requests waiting at a gate right now.
  int waitingAtGate(const std::string& name) const;
  bool waitForGateWaiters(const std::string& name, int n,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void clearRequests();
  // For load runs that send more than a test can keep: with `false` requests are
  // no longer recorded (requests(), count() and waitFor() see none of them), and
  // an observer set by onRequest sees each one, on its serving thread, before it
  // is answered. The observer must be set before the requests it is to see.
  void keepRequests(bool keep);
  void onRequest(std::function<void(const RecordedRequest&)> observer);
  // The requests received so far, removed from the record in the same step (for
  // tests that count large uploads as they come).
  std::vector<RecordedRequest> takeRequests();

 private:
  struct Route {
    std::vector<FakeReply> queue;
    std::optional<FakeReply> standing;
  };
  struct Conn;

  void acceptLoop();
  void serve(std::shared_ptr<Conn> conn);
  FakeReply pick(const std::string& method, const std::string& path);
  bool matches(std::string_view method, std::string_view path, const RecordedRequest& r) const;

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::set<std::string> openGates_;
  std::map<std::string, int> gateWaiters_;
  std::vector<RecordedRequest> log_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::map<std::string, std::pair<int, int>, std::less<>> pathInFlight_;  // now, peak
  bool keepRequests_ = true;
  std::shared_ptr<const std::function<void(const RecordedRequest&)>> observer_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> workers_;
};

// The external ids of the products in one sync-data body, in order, read from the
// records' own heads ({"id":"BP-1","externalId":...}) without parsing tens of
// megabytes; none when the body is of another entity type.
std::vector<std::string> uploadedProductIds(const std::string& body);

}  // namespace livanto::testing
