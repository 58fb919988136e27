// GET /api/v1/health and GET /api/v1/integrations while the products initial load
// writes N rows in its one transaction: latency percentiles of both routes during
// the load (target: p99 under 100 ms at 200,000 rows), next to the load's own
// duration. For comparison it runs a second load with the integration counts read
// through the store's write lease: that p99 is about the whole load, which is what
// any route that reads through the writer would see. The floor of the first: as
// many clients at the same time asking a minimal Beast server for the same
// integrations answer (health_load.h); the ratio is the agent's p99 over it.
// Needs the test MariaDB (eval "$(scripts/mariadb start build/mdb)").
//
//   bench_admin_during_load [rows=200000] [clients=4]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admin/connection_routes.h"
#include "admin/health.h"
#include "admin/http_server.h"
#include "base/logger.h"
#include "capture/cdc_engine.h"
#include "capture/readers/registry.h"
#include "capture/poll_changes.h"
#include "capture/readers/products.h"
#include "store/cipher.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "support/erp_bulk.h"
#include "support/http_test_client.h"
#include "support/mariadb_fixture.h"

#include "bench_support.h"
#include "health_load.h"

using namespace livanto;
using bench::die;
using Clock = std::chrono::steady_clock;

namespace {

// The integration counts as health read them on the one write connection.
class WriteLeaseCounts : public admin::HealthSource {
 public:
  explicit WriteLeaseCounts(Store& store) : store_(store) {}
  void addTo(nlohmann::json& answer) override {
    // The lease is held until this method returns. While the load's transaction holds the writer,
    // a health request waits here, and that wait is what the second round measures.
    auto l = store_.lease();
    // An aggregate without GROUP BY yields one row even when the table is empty, so both counts
    // are 0 then and the result of the step needs no check.
    SQLite::Statement q(l.db(), "SELECT COUNT(*) FILTER (WHERE status='active'), COUNT(*) FROM integrations");
    q.executeStep();
    answer["integrations_active"] = q.getColumn(0).getInt64();
    answer["integrations_total"] = q.getColumn(1).getInt64();
  }

 private:
  Store& store_;
};

// Shared by the client threads of one round, which append under mu. The main thread reads it
// without the lock, but only once they are joined.
struct Latencies {
  std::mutex mu;
  std::vector<double> health, integrations;
  long errors = 0;
};

// Takes its own copy because it sorts. The index is rounded down, without interpolation: for 200
// values and p = 0.99 it is 0.99 * 199 = 197.01, so v[197], the 198th smallest. With few samples
// p99 therefore falls below the maximum, which report prints separately. p must lie between 0 and
// 1; an empty vector gives 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

void report(const char* what, const std::vector<double>& v) {
  std::printf("  %-22s n=%-6zu p50=%8.2f ms  p99=%8.2f ms  max=%8.2f ms\n", what, v.size(), pct(v, 0.5), pct(v, 0.99),
              v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 200000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  auto mdb = testsupport::bulkProductsDatabase("bench", rows);
  if (!mdb) return die(mdb.error().message);
  auto erp = (*mdb)->db();
  if (!erp) return die("cannot open the ERP pool");

  // The process id keeps the folders of runs going on at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("lv_bench_hl_{}", getpid());
  std::filesystem::create_directories(dir);
  // The logger is given pointers to this stream, so the stream is declared first and outlives it.
  std::ofstream sink("/dev/null");
  Logger log("", 0, Logger::Options{.out = &sink, .err = &sink});
  auto store = InitDatabase((dir / "merivo.db").string(), log);
  if (!store) return die(store.error().message);
  Cipher cipher = Cipher::New(std::string(32, 'b')).value();
  ConnectionManager connections(**store, log, cipher);
  IntegrationManager integrations(**store, log);
  Connection c;
  c.Name = "erp";
  c.Type = "mysql";
  // The connection is created before the integration because c.ID, read below, links the two.
  if (auto r = connections.Create(c); !r) return die(r.error().message);
  Integration integ;
  integ.Name = "loja";
  integ.ConnectionID = c.ID;
  integ.ServerURL = "http://127.0.0.1:3090";
  if (auto r = integrations.Create(integ); !r) return die(r.error().message);
  CDCEngine engine(**store, log);
  if (auto r = engine.SetupCDCTables(); !r) return die(r.error().message);
  ChangePoller poller(engine, ReaderEnv{**store, log, engine.queue(), engine.pictures()}, PollChecks{});
  registerReaders(engine, poller, {"products"});

  std::printf("rows=%ld clients=%d\n", rows, clients);
  // Both rounds load the same ERP rows into the same store, but each has its own router, server
  // and latencies. The floor is measured in the first round only.
  for (bool writeLease : {false, true}) {
    http::Router router;
    // The two shared_ptr types have no common type of their own, so one branch is converted to the
    // base explicitly for the conditional to compile.
    std::shared_ptr<admin::HealthSource> counts =
        writeLease ? std::shared_ptr<admin::HealthSource>(std::make_shared<WriteLeaseCounts>(**store))
                   : std::make_shared<admin::IntegrationCounts>(integrations);
    admin::registerHealthRoutes(router, {.mode = "desktop", .dbPath = (*store)->path(), .sources = {counts}});
    admin::registerConnectionRoutes(router, admin::ConnectionRoutesDeps{.connections = connections,
                                                                        .integrations = integrations,
                                                                        .logger = log,
                                                                        .abortRun = {},
                                                                        .deleteCredentials = {},
                                                                        .deleteWithQueue = {}});
    // The handler refers to the router, which is declared before the server and so is destroyed
    // after it.
    http::HttpServer server(log, [&](http::Request& r) { return router.dispatch(r); });
    // Port 0 lets the system pick a free one. Listening comes before the serving thread starts, so
    // server.port() is known to the clients created below.
    if (auto l = server.Listen("127.0.0.1:0"); !l) return die(l.error().message);
    std::thread serve([&] { (void)server.Serve(); });

    Latencies lat;
    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    // The floor's clients, beside the first round's.
    std::unique_ptr<bench::MinimalAnswer> floorServer;
    std::vector<double> floorLat;
    std::mutex floorMu;
    // The probe fetches the real answer before the load starts, so the floor server sends the same
    // body and content type. With the default of 4 clients this round runs 8 client threads, the
    // second only 4.
    if (!writeLease) {
      livanto::testing::HttpTestClient probe(server.port());
      auto answer = probe.get("/api/v1/integrations");
      floorServer = std::make_unique<bench::MinimalAnswer>(answer.body, answer.header("Content-Type"));
      for (int i = 0; i < clients; ++i) {
        load.emplace_back([&] {
          livanto::testing::HttpTestClient client(floorServer->port());
          while (!done) {
            auto t0 = Clock::now();
            (void)client.get("/api/v1/integrations");
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            // The time is taken before the lock, so waiting for another client's push_back does
            // not count as latency.
            std::lock_guard lk(floorMu);
            floorLat.push_back(ms);
          }
        });
      }
    }
    for (int i = 0; i < clients; ++i) {
      load.emplace_back([&, i] {
        livanto::testing::HttpTestClient client(server.port());
        for (long n = 0; !done; ++n) {
          // Each client alternates between the routes, offset by its number: client 0 starts with
          // health, client 1 with integrations. A client waits for each answer before it sends the
          // next request, so a slow health route also leaves fewer samples of the other one.
          const bool health = (n + i) % 2 == 0;
          auto t0 = Clock::now();
          int status = client.get(health ? "/api/v1/health" : "/api/v1/integrations").status;
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          std::lock_guard lk(lat.mu);
          // An answer other than 200 counts as an error, and its time still enters the
          // percentiles.
          if (status != 200) ++lat.errors;
          (health ? lat.health : lat.integrations).push_back(ms);
        }
      });
    }
    auto t0 = Clock::now();
    auto r = engine.loaders().QueueInitialLoad(integ.ID, *erp, "products", "produto");
    double loadSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Set whether or not the load succeeded, since the clients loop until they see it. Each one
    // finishes the request it is in, so that last sample may end after the load.
    done = true;
    for (auto& t : load) t.join();
    (void)server.Shutdown(std::chrono::seconds(2));
    serve.join();
    // Checked only after the joins: returning while a std::thread is still joinable would
    // terminate the process.
    if (!r) return die(r.error().message);

    std::printf("%s: load %.3f s, %ld errors\n",
                writeLease ? "health counts on the write lease (before)" : "health counts on a read connection",
                loadSeconds, lat.errors);
    report("GET /api/v1/health", lat.health);
    report("GET /api/v1/integrations", lat.integrations);
    if (!writeLease) {
      report("floor, /integrations", floorLat);
      const double p99 = pct(lat.integrations, 0.99), floorP99 = pct(floorLat, 0.99);
      std::printf("figure: integrations_during_load_p99_ms %.3f\nfigure: integrations_during_load_floor_p99_ms %.3f\n"
                  "figure: integrations_during_load_p99_ratio %.2f\n",
                  p99, floorP99, p99 / floorP99);
    }
    // The store is reused, so the rows queued by this round are removed to let the next load start
    // from empty tables again. The lease ends with the loop body.
    auto l = (*store)->lease();
    l.db().exec("DELETE FROM sync_queue");
    l.db().exec("DELETE FROM image_uploads");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
