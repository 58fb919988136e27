// The assembled agent under hostile loads on loopback, measured: resident memory
// while 50 WebSocket clients that never read sit through a burst of 10,000
// events, and while 50 of them flood it with frames they never read the answers
// of (the feed full at 64 clients: what a 65th is answered); threads and
// shutdown time with 1,500 log-stream clients; health latency with 3,000 idle
// connections open, beside the same on a minimal server of the same listener
// library; and how long 500 connections that send their request head a byte a
// second stay open, health answering meanwhile.
//
// Besides its own lines it prints "figure: <key> <value>" lines for bench/run.
//
//   bench_admin_load
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "app/server.h"
#include "base/logger.h"
#include "support/http_test_client.h"
#include "support/load_clients.h"
#include "support/ws_test_client.h"

#include "health_load.h"

using namespace livanto;
using Clock = std::chrono::steady_clock;

namespace {

// The double-based duration keeps the fraction: 1,500 microseconds gives 1.5, where a cast to
// whole milliseconds would give 1 and flatten the latencies below.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One agent served from a thread of this process. That thread holds `this`, so an Agent must stay
// at its address, and stop() has to run exactly once before it is destroyed: a std::thread still
// joinable in its destructor ends the program.
struct Agent {
  explicit Agent(const std::filesystem::path& dir, Logger& log) {
    Config c;
    c.Mode = "server";
    c.DBPath = (dir / "merivo.db").string();
    c.EncryptionKey = std::string(32, 'k');
    auto s = Server::New(log, c);
    if (!s) {
      std::fprintf(stderr, "server: %s\n", s.error().message.c_str());
      std::exit(1);
    }
    server = std::move(*s);
    // Port 0 lets the system choose a free port, so port() is read only after Listen.
    if (!server->Listen("127.0.0.1:0")) std::exit(1);
    serving = std::thread([this] { (void)server->Serve(); });
    // One health request before the constructor returns, so that a load's idle figures are taken
    // from an agent that has already answered.
    testing::HttpTestClient probe(server->port());
    (void)probe.get("/api/v1/health");
  }
  // How long a shutdown with a limit of 3 s took.
  double stop() {
    const auto t0 = Clock::now();
    auto r = server->Shutdown(std::chrono::seconds(3));
    // Taken before the join, so the figure covers Shutdown alone and not the wait for the serving
    // thread.
    const double took = ms(Clock::now() - t0);
    serving.join();
    if (!r) std::printf("  shutdown failed: %s\n", r.error().message.c_str());
    return took;
  }
  std::unique_ptr<Server> server;
  std::thread serving;
};

// The clients are declared after the agent and live until the function returns, so stop() is timed
// with all 50 still connected. The other loads hold their connections in the same way.
void burst(const std::filesystem::path& dir, Logger& log) {
  Agent a(dir / "burst", log);
  auto clients = testing::connectNonReading(a.server->port(), 50);
  const std::size_t idle = testing::residentBytes();
  // Starting at the idle size keeps the peak from falling below it; the subtraction further down
  // is unsigned and would wrap.
  std::size_t peak = idle;
  auto events = a.server->events();
  // 10,000 events of 64 KiB are about 655 MB for each client, some 33 GB for 50, so a backlog kept
  // without limit would show plainly in the growth.
  const std::string pad(64 * 1024, 'x');
  const auto t0 = Clock::now();
  for (int k = 0; k < 10000; ++k) {
    events->Broadcast("sync:entity_progress", {{"n", k}, {"pad", pad}});
    // Sampled at every hundredth event, 100 times in all, to keep the cost of reading the memory
    // out of most broadcasts.
    if (k % 100 == 0) peak = std::max(peak, testing::residentBytes());
  }
  const double took = ms(Clock::now() - t0);
  // About one more second of samples, for memory that still grows after the last Broadcast has
  // returned.
  for (int i = 0; i < 100; ++i) {
    peak = std::max(peak, testing::residentBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("ws burst: 50 non-reading clients, 10000 events of 64 KiB in %.0f ms; RSS idle %.1f MB, peak %.1f MB "
              "(+%.1f MB)\n",
              took, idle / 1e6, peak / 1e6, (peak - idle) / 1e6);
  std::printf("figure: ws_burst_rss_growth_mb %.1f\n", (peak - idle) / 1e6);
  std::printf("  shutdown %.0f ms\n", a.stop());
}

void flood(const std::filesystem::path& dir, Logger& log) {
  Agent a(dir / "flood", log);
  auto clients = testing::connectNonReading(a.server->port(), 64);
  // Tried while the 64 clients are held open. Only the response head is read, since its status is
  // all that is wanted.
  testing::RawConnection over(a.server->port());
  over.sendAll(testing::upgradeRequest());
  over.readUntil("\r\n\r\n");
  const int refusedWith = over.status();

  const std::size_t idle = testing::residentBytes();
  std::atomic<std::size_t> peak{idle};
  std::atomic<bool> flooding{true};
  // The flooding threads are busy sending, so a thread of its own samples the memory every 5 ms.
  std::thread sampler([&] {
    while (flooding) {
      std::size_t now = testing::residentBytes(), seen = peak;
      // A failed exchange reloads `seen`, so the loop ends once `now` is stored or the peak is
      // already as high.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // 2,000 of these are about 123 MB for each client, or 6 GB from all 50.
  const std::string frame = R"({"type":"subscribe","payload":")" + std::string(60 * 1024, 'p') + "\"}";
  std::atomic<int> dropped{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> floods;
  for (int i = 0; i < 50; ++i)
    floods.emplace_back([&, i] {
      // 2,000 frames of 60 KiB, or until the agent drops the client.
      for (int k = 0; k < 2000; ++k)
        if (!clients[i]->sendText(frame)) {
          dropped++;
          break;
        }
    });
  for (auto& t : floods) t.join();
  const double took = ms(Clock::now() - t0);
  // The sampler runs on for about a second after the last frame. The flag must be cleared before
  // the join, or the sampler would never end.
  for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  flooding = false;
  sampler.join();
  std::printf("ws flood: 64 clients, the 65th answered %d; 50 sending 60 KiB frames, never reading, %d dropped in "
              "%.0f ms; RSS idle %.1f MB, peak %.1f MB (+%.1f MB)\n",
              refusedWith, dropped.load(), took, idle / 1e6, peak / 1e6, (peak - idle) / 1e6);
  std::printf("figure: ws_65th_client_status %d\n", refusedWith);
  std::printf("figure: ws_flood_rss_growth_mb %.1f\n", (peak - idle) / 1e6);
  std::printf("  shutdown %.0f ms\n", a.stop());
}

// The probe thread alone writes `lat`, `answered` and `probes`, and they are read only after its
// join, so they need no lock.
void slowHeads(const std::filesystem::path& dir, Logger& log) {
  Agent a(dir / "slow", log);
  std::atomic<bool> trickling{true};
  std::vector<double> lat;
  int answered = 0, probes = 0;
  std::thread probe([&] {
    testing::HttpTestClient c(a.server->port());
    while (trickling) {
      const auto t0 = Clock::now();
      // Counted before the request, so one that throws lowers the answered percentage; its time
      // still goes into `lat`.
      ++probes;
      try {
        if (c.get("/api/v1/health").status == 200) ++answered;
      } catch (const std::exception&) {
      }
      lat.push_back(ms(Clock::now() - t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto closed = testing::trickleHeads(a.server->port(), 500, std::chrono::seconds(1), std::chrono::seconds(60));
  trickling = false;
  probe.join();
  double last = 0;
  int open = 0;
  for (const auto& c : closed) {
    // An empty entry is a connection still open at the 60 s limit; the others hold milliseconds,
    // so 10,200 becomes 10.2 s.
    if (!c) {
      ++open;
      continue;
    }
    last = std::max(last, c->count() / 1000.0);
  }
  std::sort(lat.begin(), lat.end());
  // The index stays below the size: 1,000 samples give index 990, a single one gives 0.
  const double p99 = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
  std::printf("slow heads: 500 connections sending a byte a second: all closed after %.1f s (%d still open at 60 s); "
              "health %d/%d answered, p99 %.2f ms\n",
              last, open, answered, probes, p99);
  // One connection left open is enough to report the full 60 s instead of the last close.
  std::printf("figure: slowloris_closed_s %.1f\n", open > 0 ? 60.0 : last);
  std::printf("figure: slowloris_health_answered_pct %.1f\n", probes ? 100.0 * answered / probes : 0.0);
  std::printf("figure: slowloris_health_p99_ms %.2f\n", p99);
  std::printf("  shutdown %.0f ms\n", a.stop());
}

void streams(const std::filesystem::path& dir, Logger& log) {
  Agent a(dir / "streams", log);
  const int idleThreads = testing::threadCount();
  std::vector<testing::RawConnection> clients;
  // Room for all 1,500 up front, so that growth never has to move open connections.
  clients.reserve(1500);
  int ok = 0, refused = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < 1500; ++i) {
    auto& c = clients.emplace_back(a.server->port());
    c.sendAll(testing::getRequest("/api/v1/logs/stream"));
    // Stops at the end of the head, as the body of a log stream goes on.
    c.readUntil("\r\n\r\n");
    (c.status() == 200 ? ok : refused)++;
  }
  const double took = ms(Clock::now() - t0);
  std::printf("log streams: 1500 clients in %.0f ms: %d streaming, %d answered 503; threads %d idle, %d with them; "
              "RSS %.1f MB\n",
              took, ok, refused, idleThreads, testing::threadCount(), testing::residentBytes() / 1e6);
  std::printf("figure: log_streams_threads %d\n", testing::threadCount());
  // The thread count and memory above must be read before this. The result is kept because two
  // lines print it and stop() cannot run twice.
  const double stopped = a.stop();
  std::printf("  shutdown %.0f ms\nfigure: log_streams_shutdown_ms %.0f\n", stopped, stopped);
}

// The floor: the same probe, in turns of a request, on a minimal Beast server
// sending the agent's health answer with as many idle connections open on it.
void idleConnections(const std::filesystem::path& dir, Logger& log) {
  Agent a(dir / "idle", log);
  auto idle = testing::openIdle(a.server->port(), 3000);
  testing::HttpTestClient probe(a.server->port());
  const auto answer = probe.get("/api/v1/health");
  // Given the agent's own body and content type, so both servers send the same payload and differ
  // in the work behind it.
  bench::MinimalAnswer floorServer(answer.body, answer.header("Content-Type"));
  auto floorIdle = testing::openIdle(floorServer.port(), 3000);
  testing::HttpTestClient floorProbe(floorServer.port());
  std::vector<double> lat, floorLat;
  // Taking turns exposes both servers to the same disturbances on the machine, which keeps the
  // ratio fair. Both sets of 3,000 connections stay open throughout.
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Clock::now();
    (void)floorProbe.get("/api/v1/health");
    floorLat.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    (void)probe.get("/api/v1/health");
    lat.push_back(ms(Clock::now() - t0));
  }
  std::sort(lat.begin(), lat.end());
  std::sort(floorLat.begin(), floorLat.end());
  // With 2,000 samples this is index 1,980, leaving 19 slower ones; the median below is index
  // 1,000.
  const double p99 = lat[lat.size() * 99 / 100], floorP99 = floorLat[floorLat.size() * 99 / 100];
  std::printf("idle connections: 3000 open; health over 2000 requests p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
              "threads %d\n",
              lat[lat.size() / 2], p99, lat.back(), testing::threadCount());
  std::printf("  floor, 3000 open on a minimal server: p50 %.2f ms, p99 %.2f ms, max %.2f ms; ratio of the p99s %.2f\n",
              floorLat[floorLat.size() / 2], floorP99, floorLat.back(), p99 / floorP99);
  std::printf("figure: idle_conns_health_p99_ms %.3f\nfigure: idle_conns_floor_p99_ms %.3f\n"
              "figure: idle_conns_health_p99_ratio %.2f\n",
              p99, floorP99, p99 / floorP99);
  std::printf("  shutdown %.0f ms\n", a.stop());
}

}  // namespace

int main() {
  // The process id keeps runs at the same time out of each other's stores.
  auto dir = std::filesystem::temp_directory_path() / ("livanto-bench-load-" + std::to_string(::getpid()));
  // A directory for each load, so every agent starts on a database of its own.
  for (const char* sub : {"burst", "flood", "streams", "idle", "slow"}) std::filesystem::create_directories(dir / sub);
  std::ostringstream console;
  // Log output goes to memory, leaving standard output to the results and the "figure:" lines.
  Logger log("", 0, Logger::Options{.out = &console, .err = &console});
  burst(dir, log);
  flood(dir, log);
  streams(dir, log);
  idleConnections(dir, log);
  slowHeads(dir, log);
  // Each load has stopped and destroyed its agent by now, so no store is still in use.
  std::filesystem::remove_all(dir);
  return 0;
}
