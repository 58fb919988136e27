// Load on GET /api/v1/health through the admin chain as the Server assembles it
// (middleware, request log, integration counts from a real store), with many
// keep-alive connections on loopback while another request sits in a slow handler.
// Prints requests per second and latency percentiles.
//
//   bench_http_health [connections=64] [seconds=5]
// BENCH_WORKERS and BENCH_IO override the core handler threads and the I/O threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "admin/health.h"
#include "admin/http_server.h"
#include "admin/middleware.h"
#include "host/config.h"
#include "base/logger.h"
#include "store/store.h"
#include "support/http_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

using namespace livanto;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 64;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;

  auto dir = std::filesystem::temp_directory_path() / ("livanto-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ostringstream console;
  Logger logger("", 0, Logger::Options{.out = &console, .err = &console});
  auto store = InitDatabase((dir / "merivo.db").string(), logger);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message.c_str());
    return 1;
  }

  Config cfg;
  cfg.DBPath = (dir / "merivo.db").string();
  std::ofstream requestLog("/dev/null");
  std::mutex requestLogMu;
  http::Router router;
  admin::registerHealthRoutes(router, {.mode = "desktop",
                                       .dbPath = cfg.DBPath,
                                       .startedAt = admin::processStartTime(),
                                       .sources = {std::make_shared<admin::IntegrationCounts>(**store)}});
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool released = false;
  std::atomic<bool> slowEntered{false};
  router.get("/api/v1/slow", [&](http::Request&) {
    slowEntered = true;
    std::unique_lock lk(gateMu);
    gateCv.wait(lk, [&] { return released; });
    return http::Response::json(200, {{"slow", true}});
  });
  http::Pipeline pipeline = http::AdminPipeline(logger, cfg, requestLog, requestLogMu);
  http::HttpServer::Options opts;
  if (const char* w = std::getenv("BENCH_WORKERS")) opts.workers = std::atoi(w);
  if (const char* w = std::getenv("BENCH_IO")) opts.ioThreads = std::atoi(w);
  http::HttpServer server(
      logger, [&](http::Request& r) { return pipeline.run(r, [&](http::Request& q) { return router.dispatch(q); }); },
      opts);
  if (auto l = server.Listen("127.0.0.1:0"); !l) {
    std::fprintf(stderr, "listen: %s\n", l.error().message.c_str());
    return 1;
  }
  std::thread serve([&] { (void)server.Serve(); });
  const unsigned short port = server.port();

  std::thread slow([&] {
    testing::HttpTestClient c(port);
    c.get("/api/v1/slow");
  });
  while (!slowEntered) std::this_thread::yield();

  // The load comes from asynchronous connections on two threads, so the client's
  // own thread switching does not dominate what is measured.
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::io_context ioc;
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  std::vector<std::vector<double>> lat(connections);
  struct Conn {
    explicit Conn(asio::io_context& io) : sock(io) {}
    asio::ip::tcp::socket sock;
    boost::beast::flat_buffer buf;
    bhttp::request<bhttp::empty_body> req;
    std::optional<bhttp::response<bhttp::string_body>> res;
    Clock::time_point t0;
  };
  std::vector<std::shared_ptr<Conn>> conns;
  std::function<void(std::shared_ptr<Conn>, int)> next = [&](std::shared_ptr<Conn> c, int i) {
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
  auto start = Clock::now();
  for (int i = 0; i < connections; ++i) next(conns[i], i);
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t) clients.emplace_back([&] { ioc.run(); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  bool slowStillHeld = !released;

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };

  std::printf("connections: %d, duration: %.2f s, slow request held throughout: %s\n", connections, elapsed,
              slowStillHeld ? "yes" : "no");
  std::printf("requests: %zu, errors: %ld, req/s: %.0f\n", all.size(), errors.load(), all.size() / elapsed);
  std::printf("latency ms: p50 %.3f, p90 %.3f, p99 %.3f, max %.3f\n", pct(0.50), pct(0.90), pct(0.99),
              all.empty() ? 0.0 : all.back());

  {
    std::lock_guard lk(gateMu);
    released = true;
  }
  gateCv.notify_all();
  slow.join();
  (void)server.Shutdown(std::chrono::seconds(10));
  serve.join();
  std::filesystem::remove_all(dir);
  return 0;
}
