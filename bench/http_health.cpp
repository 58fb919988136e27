// Load on GET /api/v1/health through the admin chain as the Server assembles it
// (middleware, request log, the integration registry's counts), with many
// keep-alive connections on loopback while another request sits in a slow handler.
// Prints requests per second and latency percentiles.
//
//   bench_http_health [connections=64] [seconds=5]
//   bench_http_health --serve-floor <answer-file> [content-type]
// The second form only serves the floor, the file's bytes as its answer: it
// prints "port: <n>" and serves until its input closes (bench/run's floor for wrk).
// BENCH_WORKERS and BENCH_IO override the core handler threads and the I/O threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "admin/health.h"
#include "admin/http_server.h"
#include "admin/middleware.h"
#include "host/config.h"
#include "base/logger.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "support/http_test_client.h"

#include "bench_support.h"
#include "health_load.h"

using namespace livanto;
using Clock = std::chrono::steady_clock;

// Parks one request in a handler that waits on a condition variable, then has alternatingLoad take
// turns on the floor server and the agent's. The floor replays the body and content type just
// fetched from the agent, so both sides send the same answer. The gate opens only after the
// figures are printed, and the thread holding the slow request is joined before the scratch
// directory goes. The --serve-floor form returns before any store or agent server is set up.
int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--serve-floor") {
    std::ifstream in(argv[2], std::ios::binary);
    // The extra parentheses around the first iterator keep this from parsing as a function
    // declaration. A file that cannot be opened gives an empty answer.
    const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bench::MinimalAnswer floorServer(answer, argc > 3 ? argv[3] : "application/json");
    std::printf("port: %u\n", floorServer.port());
    // Output to a pipe is buffered in full, so without the flush a parent would wait for the port
    // while this process blocks on its input.
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  const int connections = argc > 1 ? std::atoi(argv[1]) : 64;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;

  auto dir = std::filesystem::temp_directory_path() / ("livanto-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ostringstream console;
  Logger logger("", 0, Logger::Options{.out = &console, .err = &console});
  auto store = InitDatabase((dir / "merivo.db").string(), logger);
  if (!store) return bench::die(store.error().message);

  // The slow handler captures the gate's variables by reference; declared before the server, they
  // are destroyed after it.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool released = false;
  std::atomic<bool> slowEntered{false};
  http::HttpServer::Options opts;
  if (const char* w = std::getenv("BENCH_WORKERS")) opts.workers = std::atoi(w);
  if (const char* w = std::getenv("BENCH_IO")) opts.ioThreads = std::atoi(w);
  IntegrationManager integrations(**store, logger);
  // opts.runInline is left unset, so HealthServer fills in isHealthCheck and health requests need
  // no worker thread, even with one held by the slow handler.
  bench::HealthServer server(logger, (dir / "merivo.db").string(),
                             {std::make_shared<admin::IntegrationCounts>(integrations)}, opts, [&](http::Router& router) {
                               router.get("/api/v1/slow", [&](http::Request&) {
                                 slowEntered = true;
                                 std::unique_lock lk(gateMu);
                                 // The predicate covers spurious wakeups and a release that comes
                                 // before the wait begins.
                                 gateCv.wait(lk, [&] { return released; });
                                 return http::Response::json(200, {{"slow", true}});
                               });
                             });
  if (auto r = server.start(); !r) return bench::die(r.error().message);
  const unsigned short port = server.port();

  // Needs its own thread: the call blocks until the gate opens.
  std::thread slow([&] {
    livanto::testing::HttpTestClient c(port);
    c.get("/api/v1/slow");
  });
  while (!slowEntered) std::this_thread::yield();

  std::string body, contentType;
  {
    livanto::testing::HttpTestClient c(port);
    auto r = c.get("/api/v1/health");
    if (r.status != 200) return bench::die("health answered " + std::to_string(r.status));
    body = r.body;
    contentType = r.header("Content-Type");
  }
  // Takes the same I/O thread count as the agent, so BENCH_IO changes both sides alike.
  bench::MinimalAnswer floorServer(body, contentType, opts.ioThreads);
  // `seconds` is the number of rounds, each one second on the floor and then one on the agent: the
  // default 5 loads for about 10 s. Zero or less becomes one round.
  auto load = bench::alternatingLoad(port, floorServer.port(), connections, std::max(1, seconds),
                                     std::chrono::milliseconds(1000));
  bool slowStillHeld = !released;

  auto report = [&](const char* who, const bench::LoadResult& r) {
    std::printf("%s: requests: %zu, errors: %ld, %.2f s, req/s: %.0f; latency ms: p50 %.3f, p90 %.3f, p99 %.3f, max %.3f\n",
                who, r.latencyMs.size(), r.errors, r.seconds, r.perSecond(), r.percentile(0.50), r.percentile(0.90),
                r.percentile(0.99), r.max());
  };
  std::printf("connections: %d, turns: %d of 1 s each, slow request held throughout: %s, answer: %zu bytes\n",
              connections, std::max(1, seconds), slowStillHeld ? "yes" : "no", body.size());
  report("agent", load.agent);
  report("floor", load.floor);
  // Above 1 means the agent costs more in both ratios: a floor of 2000 req/s against an agent's
  // 1000 prints 2.00.
  std::printf("ratios (agent over floor): req/s %.2f, p99 %.2f\n", load.rateRatio(), load.p99Ratio());
  std::printf("figure: health_rps %.0f\nfigure: health_p99_ms %.3f\n", load.agent.perSecond(),
              load.agent.percentile(0.99));
  std::printf("figure: health_floor_rps %.0f\nfigure: health_floor_p99_ms %.3f\n", load.floor.perSecond(),
              load.floor.percentile(0.99));
  std::printf("figure: health_rps_ratio %.2f\nfigure: health_p99_ratio %.2f\n", load.rateRatio(), load.p99Ratio());

  {
    // Changing the flag under the mutex keeps the handler from missing the notify between its
    // check and its sleep.
    std::lock_guard lk(gateMu);
    released = true;
  }
  gateCv.notify_all();
  slow.join();
  std::filesystem::remove_all(dir);
  return 0;
}
