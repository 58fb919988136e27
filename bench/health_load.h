#pragma once
// GET /api/v1/health for the benchmarks: the admin chain around it, a
// closed-loop load on it, and the floor its figures are divided by: the same
// answer from a minimal server of the same listener library (Beast on Asio).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "admin/health.h"
#include "admin/http_server.h"
#include "admin/middleware.h"
#include "base/logger.h"
#include "host/config.h"

namespace livanto::bench {

// The health route behind the admin chain as the Server assembles it (its request
// log writing to /dev/null, health answered on the I/O thread), listening on a
// free loopback port and served on a thread of its own until the object goes.
// `more` may add routes.
class HealthServer {
 public:
  HealthServer(Logger& logger, const std::string& dbPath, std::vector<std::shared_ptr<admin::HealthSource>> sources,
               http::HttpServer::Options opts = {}, const std::function<void(http::Router&)>& more = {})
      : requestLog_("/dev/null") {
    cfg_.DBPath = dbPath;
    if (!opts.runInline) opts.runInline = admin::isHealthCheck;
    admin::registerHealthRoutes(router_, {.mode = "desktop",
                                          .dbPath = dbPath,
                                          .startedAt = admin::processStartTime(),
                                          .sources = std::move(sources)});
    if (more) more(router_);
    pipeline_ = http::AdminPipeline(logger, cfg_, requestLines_);
    server_ = std::make_unique<http::HttpServer>(
        logger, [this](http::Request& r) { return pipeline_.run(r, [this](http::Request& q) { return router_.dispatch(q); }); },
        opts);
  }
  ~HealthServer() {
    if (serve_.joinable()) {
      (void)server_->Shutdown(std::chrono::seconds(10));
      serve_.join();
    }
  }

  Result<> start() {
    if (auto l = server_->Listen("127.0.0.1:0"); !l) return l;
    serve_ = std::thread([this] { (void)server_->Serve(); });
    return {};
  }
  unsigned short port() const { return server_->port(); }

 private:
  Config cfg_;
  std::ofstream requestLog_;
  LineWriter requestLines_{requestLog_};
  http::Router router_;
  http::Pipeline pipeline_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serve_;
};

// `connections` keep-alive connections on loopback, each sending its next request
// as soon as the answer to the last one arrived, driven asynchronously from two
// threads so the client's own thread switching does not dominate what is measured.

struct LoadResult {
  double seconds = 0;
  long errors = 0;
  std::vector<double> latencyMs;  // sorted

  double perSecond() const { return seconds > 0 ? latencyMs.size() / seconds : 0; }
  double percentile(double p) const {
    if (latencyMs.empty()) return 0;
    return latencyMs[std::min(latencyMs.size() - 1, static_cast<std::size_t>(p * latencyMs.size()))];
  }
  double max() const { return latencyMs.empty() ? 0 : latencyMs.back(); }
};

// Runs the load until `until()` returns true (polled every 10 ms).
inline LoadResult healthLoad(unsigned short port, int connections, const std::function<bool()>& until) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  using Clock = std::chrono::steady_clock;
  asio::io_context ioc;
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(connections));
  struct Conn {
    explicit Conn(asio::io_context& io) : sock(io) {}
    asio::ip::tcp::socket sock;
    boost::beast::flat_buffer buf;
    bhttp::request<bhttp::empty_body> req;
    std::optional<bhttp::response<bhttp::string_body>> res;
    Clock::time_point t0;
  };
  std::vector<std::shared_ptr<Conn>> conns;
  std::function<void(std::shared_ptr<Conn>, std::size_t)> next = [&](std::shared_ptr<Conn> c, std::size_t i) {
    if (stop) return;
    c->t0 = Clock::now();
    bhttp::async_write(c->sock, c->req, [&, c, i](boost::beast::error_code ec, std::size_t) {
      if (ec) return void(++errors);
      c->res.emplace();
      bhttp::async_read(c->sock, c->buf, *c->res, [&, c, i](boost::beast::error_code ec2, std::size_t) {
        if (ec2 || c->res->result_int() != 200) ++errors;
        if (ec2) return;
        lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - c->t0).count());
        next(c, i);
      });
    });
  };
  for (int i = 0; i < connections; ++i) {
    auto c = std::make_shared<Conn>(ioc);
    c->sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    c->sock.set_option(asio::ip::tcp::no_delay(true));
    c->req = bhttp::request<bhttp::empty_body>(bhttp::verb::get, "/api/v1/health", 11);
    c->req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    conns.push_back(c);
  }
  const auto start = Clock::now();
  for (std::size_t i = 0; i < conns.size(); ++i) next(conns[i], i);
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t) clients.emplace_back([&] { ioc.run(); });
  while (!until()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : clients) t.join();

  LoadResult out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.errors = errors.load();
  for (auto& v : lat) out.latencyMs.insert(out.latencyMs.end(), v.begin(), v.end());
  std::sort(out.latencyMs.begin(), out.latencyMs.end());
  return out;
}

// The least an HTTP/1.1 server on Beast does for a request: read it, answer 200
// with the given body (the agent's own health answer, so both send the same
// bytes), and keep the connection for the next one. No routing, middleware,
// request log or timers; `ioThreads` threads, as many as the agent's listener
// runs by default. It serves on a free loopback port until the object goes.
class MinimalAnswer {
 public:
  explicit MinimalAnswer(std::string body, std::string contentType = "application/json", int ioThreads = 2)
      : body_(std::move(body)), contentType_(std::move(contentType)), acceptor_(ioc_), work_(ioc_.get_executor()) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    accept();
    for (int i = 0; i < ioThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~MinimalAnswer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  MinimalAnswer(const MinimalAnswer&) = delete;
  MinimalAnswer& operator=(const MinimalAnswer&) = delete;

  unsigned short port() const { return port_; }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(boost::asio::ip::tcp::socket s, const MinimalAnswer& owner) : sock(std::move(s)), owner(owner) {}
    void read() {
      req = {};
      boost::beast::http::async_read(sock, buf, req, [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
        if (ec) return;
        self->answer();
      });
    }
    void answer() {
      namespace bhttp = boost::beast::http;
      res = bhttp::response<bhttp::string_body>(bhttp::status::ok, req.version());
      res.set(bhttp::field::content_type, owner.contentType_);
      res.keep_alive(req.keep_alive());
      res.body() = owner.body_;
      res.prepare_payload();
      bhttp::async_write(sock, res, [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
        if (ec || !self->res.keep_alive()) return;
        self->read();
      });
    }
    boost::asio::ip::tcp::socket sock;
    const MinimalAnswer& owner;
    boost::beast::flat_buffer buf;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::response<boost::beast::http::string_body> res;
  };

  void accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket sock) {
      if (ec) return;
      sock.set_option(boost::asio::ip::tcp::no_delay(true));
      std::make_shared<Session>(std::move(sock), *this)->read();
      accept();
    });
  }

  std::string body_, contentType_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

// The figures of a load on the agent beside those of the same load on its floor.
struct LoadPair {
  LoadResult agent, floor;
  // Each the agent's cost over the floor's: the floor's rate over the agent's,
  // the agent's p99 over the floor's.
  double rateRatio() const { return agent.perSecond() > 0 ? floor.perSecond() / agent.perSecond() : 0; }
  double p99Ratio() const { return floor.percentile(0.99) > 0 ? agent.percentile(0.99) / floor.percentile(0.99) : 0; }
};

// Takes `rounds` turns of `each` on the floor and then on the agent, so that both
// meet the same moments of a busy machine, and merges each side's turns.
inline LoadPair alternatingLoad(unsigned short agentPort, unsigned short floorPort, int connections, int rounds,
                                std::chrono::milliseconds each) {
  using Clock = std::chrono::steady_clock;
  auto turn = [&](unsigned short port, LoadResult& into) {
    const auto until = Clock::now() + each;
    LoadResult r = healthLoad(port, connections, [&] { return Clock::now() >= until; });
    into.seconds += r.seconds;
    into.errors += r.errors;
    into.latencyMs.insert(into.latencyMs.end(), r.latencyMs.begin(), r.latencyMs.end());
  };
  LoadPair out;
  for (int i = 0; i < rounds; ++i) {
    turn(floorPort, out.floor);
    turn(agentPort, out.agent);
  }
  std::sort(out.agent.latencyMs.begin(), out.agent.latencyMs.end());
  std::sort(out.floor.latencyMs.begin(), out.floor.latencyMs.end());
  return out;
}

}  // namespace livanto::bench
