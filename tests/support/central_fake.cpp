/*
 * Answers HTTP on a loopback port with scripted replies and records what clients sent. One thread
 * accepts connections and starts a thread for each, which reads requests in turn, logs them, picks
 * a reply, holds it for a delay or a gate, and writes it. Routes, log, gates and counters are
 * shared under mu_, and cv_ wakes both held replies and tests waiting for a count. The destructor
 * ends the held replies and blocked reads before it joins the threads.
 */
#include "support/central_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace livanto::testing {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Empty parts are kept: "/a/b" gives "", "a", "b", and "/a/" gives "", "a", "". A trailing slash
// therefore makes a different path.
std::vector<std::string_view> segments(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool pathMatches(std::string_view pattern, std::string_view path) {
  if (pattern == path) return true;
  auto a = segments(pattern), b = segments(path);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != "*" && a[i] != b[i]) return false;
  }
  return true;
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that has hung
// up from killing the test process with SIGPIPE; an error just ends the write.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

FakeReply FakeReply::json(int status, const nlohmann::json& body) {
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

FakeReply FakeReply::text(int status, std::string body, std::string contentType) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

FakeReply FakeReply::redirect(int status, std::string location) {
  FakeReply r;
  r.status = status;
  r.location = std::move(location);
  // With an empty type, serve() sends no Content-Type header.
  r.contentType.clear();
  return r;
}

// serve() stores names in lower case, so the lookup ignores case. A missing header and an empty
// one both give ""; hasHeader() tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::hasHeader(std::string_view name) const { return headers.count(lower(name)) > 0; }

// A body that is not JSON gives a discarded value instead of an exception.
nlohmann::json RecordedRequest::json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

struct CentralFake::Conn {
  explicit Conn(int f) : fd(f) {}
  int fd;
};

CentralFake::CentralFake() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("central fake: socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname() reads back below.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("central fake: bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket already listens: a client may connect as soon as the constructor
  // returns, and a constructor that throws leaves no thread behind.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

CentralFake::~CentralFake() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    // Releases replies held by a delay or a gate once cv_ is notified; the shutdown below ends
    // reads blocked on idle connections.
    stopping_ = true;
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // shutdown() wakes a thread blocked in accept() on Linux.
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before workers_ is taken, so no further thread can be added to it.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  // Joined without mu_, which each worker needs to finish its request and leave conns_.
  for (auto& t : workers) t.join();
}

std::string CentralFake::baseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Queued replies are used once each, in order, and before the standing reply of the same route.
void CentralFake::enqueue(std::string method, std::string path, FakeReply reply) {
  std::lock_guard lk(mu_);
  routes_[{std::move(method), std::move(path)}].queue.push_back(std::move(reply));
}

void CentralFake::always(std::string method, std::string path, FakeReply reply) {
  std::lock_guard lk(mu_);
  routes_[{std::move(method), std::move(path)}].standing = std::move(reply);
}

// The gate stays open until closeGate(), so a request that arrives later passes without waiting.
void CentralFake::openGate(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    openGates_.insert(name);
  }
  cv_.notify_all();
}

// Waiters check the set again when they wake, so a gate closed right after opening may still hold
// them. Requests that already passed are not affected.
void CentralFake::closeGate(const std::string& name) {
  std::lock_guard lk(mu_);
  openGates_.erase(name);
}

// An empty method or path matches any. Callers hold mu_.
bool CentralFake::matches(std::string_view method, std::string_view path, const RecordedRequest& r) const {
  if (!method.empty() && method != r.method) return false;
  if (!path.empty() && !pathMatches(path, r.path)) return false;
  return true;
}

std::vector<RecordedRequest> CentralFake::requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<RecordedRequest> CentralFake::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    if (matches(method, path, r)) out.push_back(r);
  }
  return out;
}

std::size_t CentralFake::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

// Counts the requests in log_, so those taken, cleared or not kept do not count towards n.
bool CentralFake::waitFor(std::size_t n, std::string_view method, std::string_view path,
                          std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    std::size_t c = 0;
    for (const auto& r : log_) c += matches(method, path, r) ? 1 : 0;
    return c >= n;
  });
}

int CentralFake::inFlight() const {
  std::lock_guard lk(mu_);
  return inFlight_;
}

int CentralFake::maxInFlight() const {
  std::lock_guard lk(mu_);
  return maxInFlight_;
}

// Each entry pairs the current number with its peak; this returns the peak.
int CentralFake::maxInFlightOn(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = pathInFlight_.find(path);
  return it == pathInFlight_.end() ? 0 : it->second.second;
}

void CentralFake::keepRequests(bool keep) {
  std::lock_guard lk(mu_);
  keepRequests_ = keep;
}

void CentralFake::onRequest(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lk(mu_);
  // Shared ownership lets serve() copy the pointer under the lock and call the observer after
  // releasing it, even if it is replaced meanwhile.
  observer_ = observer ? std::make_shared<const std::function<void(const RecordedRequest&)>>(std::move(observer))
                       : nullptr;
}

int CentralFake::waitingAtGate(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = gateWaiters_.find(name);
  return it == gateWaiters_.end() ? 0 : it->second;
}

bool CentralFake::waitForGateWaiters(const std::string& name, int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    auto it = gateWaiters_.find(name);
    return it != gateWaiters_.end() && it->second >= n;
  });
}

std::vector<RecordedRequest> CentralFake::takeRequests() {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  out.swap(log_);
  return out;
}

void CentralFake::clearRequests() {
  std::lock_guard lk(mu_);
  log_.clear();
  // The peaks restart from what is still in flight, not from zero: with three requests held at a
  // gate, the new peak is three.
  maxInFlight_ = inFlight_;
  for (auto& [path, counts] : pathInFlight_) counts.second = counts.first;
}

// Needs mu_ held, as it changes the queues. A route that matches exactly hides the patterns even
// when it has no reply left; the request then gets the 404.
FakeReply CentralFake::pick(const std::string& method, const std::string& path) {
  // Exact route first, then patterns.
  Route* found = nullptr;
  auto it = routes_.find({method, path});
  if (it != routes_.end()) {
    found = &it->second;
  } else {
    for (auto& [key, route] : routes_) {
      if (key.first == method && pathMatches(key.second, path)) {
        found = &route;
        break;
      }
    }
  }
  if (found != nullptr) {
    if (!found->queue.empty()) {
      FakeReply r = std::move(found->queue.front());
      found->queue.erase(found->queue.begin());
      return r;
    }
    if (found->standing) return *found->standing;
  }
  return FakeReply::json(404, {{"error", "unscripted"}});
}

void CentralFake::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto conn = std::make_shared<Conn>(fd);
    std::lock_guard lk(mu_);
    // A connection accepted during destruction missed the shutdown of conns_, so it is closed here
    // and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(conn);
    workers_.emplace_back([this, conn] { serve(conn); });
  }
}

void CentralFake::serve(std::shared_ptr<Conn> conn) {
  boost::asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  // From here the socket owns the descriptor; conn->fd is only a second view of it, for raw writes
  // and the destructor's shutdown.
  sock.assign(tcp::v4(), conn->fd, ec);
  if (ec) {
    ::close(conn->fd);
    return;
  }
  // Outlives each request, because a read may already hold the first bytes of the next one.
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(sock, buf, parser, ec);
    if (ec) break;
    auto& req = parser.get();

    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    rec.path = rec.target.substr(0, rec.target.find('?'));
    // A repeated header keeps only its last value.
    for (const auto& f : req) rec.headers[lower(f.name_string())] = std::string(f.value());
    rec.body = std::move(req.body());
    rec.at = std::chrono::steady_clock::now();

    std::shared_ptr<const std::function<void(const RecordedRequest&)>> observer;
    {
      std::lock_guard lk(mu_);
      ++inFlight_;
      maxInFlight_ = std::max(maxInFlight_, inFlight_);
      auto& [now, peak] = pathInFlight_[rec.path];
      peak = std::max(peak, ++now);
      observer = observer_;
    }
    // Called without mu_, so the observer may use the fake's own methods. The reply is not yet
    // picked, so one it enqueues can still answer this request.
    if (observer) (*observer)(rec);
    FakeReply reply;
    {
      std::unique_lock lk(mu_);
      if (keepRequests_) log_.push_back(rec);
      // Logged and picked under one lock, so the order of the log is the order in which replies
      // were handed out.
      reply = pick(rec.method, rec.path);
      cv_.notify_all();
      // The wait gives up mu_, so other connections go on. Only destruction cuts the delay short.
      if (reply.delay.count() > 0) cv_.wait_for(lk, reply.delay, [&] { return stopping_; });
      if (!reply.gate.empty()) {
        ++gateWaiters_[reply.gate];
        cv_.notify_all();
        // Reached after the delay, so a reply with both waits for one and then the other.
        cv_.wait(lk, [&] { return stopping_ || openGates_.count(reply.gate) > 0; });
        --gateWaiters_[reply.gate];
      }
    }

    bool keepGoing = true;
    // The client sees the connection close without a single byte of reply.
    if (reply.drop) {
      keepGoing = false;
    } else if (reply.raw) {
      // Sent as it stands, with no status line or length added, and then the connection closes.
      writeAll(conn->fd, *reply.raw);
      keepGoing = false;
    } else {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), req.version()};
      res.set(bhttp::field::server, "central-fake");
      if (!reply.contentType.empty()) res.set(bhttp::field::content_type, reply.contentType);
      if (!reply.location.empty()) res.set(bhttp::field::location, reply.location);
      // set() replaces, so a scripted header can override the Content-Type above.
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      keepGoing = !ec && req.keep_alive();
    }
    {
      std::lock_guard lk(mu_);
      // Lowered only after the write, so a client can hold its reply while the request still
      // counts as in flight.
      --inFlight_;
      --pathInFlight_[rec.path].first;
    }
    cv_.notify_all();
    if (!keepGoing) break;
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  // The fd is closed by the socket's destructor; forget it first so the
  // destructor of the fake never shuts down a reused descriptor.
  std::lock_guard lk(mu_);
  conns_.erase(std::remove(conns_.begin(), conns_.end(), conn), conns_.end());
}

// Searches the text instead of parsing it, so it needs compact JSON with "id" first and
// "externalId" next. {"id":"7","externalId":"x"} yields 7, while {"id":"9","name":"x"} is skipped.
// A body without the products entity type yields nothing.
std::vector<std::string> uploadedProductIds(const std::string& body) {
  std::vector<std::string> ids;
  if (body.find("\"entity_type\":\"products\"") == std::string::npos) return ids;
  const std::string head = "{\"id\":\"";
  for (std::size_t at = body.find(head); at != std::string::npos; at = body.find(head, at + 1)) {
    const std::size_t from = at + head.size();
    const std::size_t end = body.find('"', from);
    if (end == std::string::npos) break;
    // 15 is the length of the compared text, which starts at the quote closing the id.
    if (body.compare(end, 15, "\",\"externalId\":") == 0) ids.push_back(body.substr(from, end - from));
  }
  return ids;
}

}  // namespace livanto::testing
