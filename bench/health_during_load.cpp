// GET /api/v1/health while a products initial load of 200,000 rows runs into the
// same store: a few keep-alive connections ask for health the whole time the load
// runs; prints their latency percentiles. The load holds the store for long
// stretches, so a health answer that needs the store waits for it. Its floor: as
// many connections at the same time asking a minimal Beast server for the same
// answer (health_load.h), so both meet the load's moments; the ratio is the
// agent's p99 over the floor's.
// Needs the test MariaDB (eval "$(scripts/mariadb start build/mdb)").
//
//   bench_health_during_load [rows=200000] [connections=4]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "base/logger.h"
#include "capture/cdc_engine.h"
#include "capture/readers/products.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "support/erp_bulk.h"
#include "support/http_test_client.h"

#include "bench_support.h"
#include "health_load.h"

using namespace livanto;

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 200000;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 4;
  auto mdb = testsupport::bulkProductsDatabase("bench", rows);
  if (!mdb) return bench::die(mdb.error().message);
  auto erp = (*mdb)->db();

  auto dir = std::filesystem::temp_directory_path() / fmt::format("lv_bench_{}", getpid());
  std::filesystem::create_directories(dir);
  std::ofstream sink("/dev/null");
  Logger logger("", 0, Logger::Options{.out = &sink, .err = &sink});
  auto store = InitDatabase((dir / "merivo.db").string(), logger);
  if (!store) return bench::die(store.error().message);
  CDCEngine engine(**store, logger);
  if (auto r = engine.SetupCDCTables(); !r) return bench::die(r.error().message);
  {
    // Queueing commits only for an integration that exists.
    auto l = (*store)->lease();
    l.db().exec("INSERT INTO connections (id, name, type) VALUES ('bench', 'ERP', 'mysql');"
                "INSERT INTO integrations (id, name, connection_id, server_url, status) "
                "VALUES ('bench', 'bench', 'bench', 'http://127.0.0.1', 'active')");
  }
  ReaderEnv env{**store, logger, engine.queue(), engine.pictures()};

  IntegrationManager integrations(**store, logger);
  bench::HealthServer server(logger, (dir / "merivo.db").string(),
                             {std::make_shared<admin::IntegrationCounts>(integrations)});
  if (auto r = server.start(); !r) return bench::die(r.error().message);

  std::string answer, contentType;
  {
    livanto::testing::HttpTestClient c(server.port());
    auto r = c.get("/api/v1/health");
    answer = r.body;
    contentType = r.header("Content-Type");
  }
  bench::MinimalAnswer floorServer(answer, contentType);

  std::atomic<bool> loaded{false};
  Result<> loadResult;
  double loadSeconds = 0;
  std::thread load([&] {
    const auto t0 = std::chrono::steady_clock::now();
    loadResult = queueInitialLoadProducts(env, "bench", *erp);
    loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    loaded = true;
  });
  bench::LoadResult floorRes;
  std::thread floorLoad([&] { floorRes = bench::healthLoad(floorServer.port(), connections, [&] { return loaded.load(); }); });
  auto res = bench::healthLoad(server.port(), connections, [&] { return loaded.load(); });
  load.join();
  floorLoad.join();
  if (!loadResult) return bench::die(loadResult.error().message);

  std::printf("rows: %ld, load: %.2f s, connections: %d, health requests: %zu, errors: %ld\n", rows, loadSeconds,
              connections, res.latencyMs.size(), res.errors);
  std::printf("health latency during the load, ms: p50 %.3f, p99 %.3f, max %.3f\n",
              res.percentile(0.50), res.percentile(0.99), res.max());
  std::printf("floor beside it, ms: p50 %.3f, p99 %.3f, max %.3f (%zu requests); ratio of the p99s %.2f\n",
              floorRes.percentile(0.50), floorRes.percentile(0.99), floorRes.max(), floorRes.latencyMs.size(),
              res.percentile(0.99) / floorRes.percentile(0.99));
  std::printf("figure: health_during_load_p99_ms %.3f\nfigure: health_during_load_floor_p99_ms %.3f\n"
              "figure: health_during_load_p99_ratio %.2f\n",
              res.percentile(0.99), floorRes.percentile(0.99), res.percentile(0.99) / floorRes.percentile(0.99));
  std::filesystem::remove_all(dir);
  return 0;
}
