// The products initial load against its floor, measured in the same run:
//   floor = streaming the same ERP query through the access layer and discarding
//           the rows + inserting as many prepared rows into sync_queue in one
//           transaction;
//   load  = queueInitialLoadProducts.
// Target: load <= 1.2x floor, and peak memory under 150 MB for 1,000,000 rows (rows
// are streamed, never held). Needs the test MariaDB (eval "$(scripts/mariadb start
// build/mdb)"). Floor and load alternate `runs` times and the best of each counts.
// Usage: bench_products_initial_load [rows=200000] [runs=2]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "capture/cdc_engine.h"
#include "capture/readers/products.h"
#include "base/logger.h"
#include "store/store.h"
#include "support/erp_bulk.h"
#include "support/mariadb_fixture.h"

#include "bench_support.h"

using namespace livanto;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

long peakRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 200000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  auto mdb = testsupport::bulkProductsDatabase("bench", rows);
  if (!mdb) return bench::die(mdb.error().message);
  auto erp = (*mdb)->db();
  if (!erp) return bench::die("cannot open the ERP pool");

  auto dir = std::filesystem::temp_directory_path() / fmt::format("lv_bench_{}", getpid());
  std::filesystem::create_directories(dir);
  auto store = Store::Open((dir / "merivo.db").string());
  if (!store) return bench::die(store.error().message);
  std::ofstream sink("/dev/null");
  Logger log("", 0, Logger::Options{.out = &sink, .err = &sink});
  CDCEngine engine(**store, log);
  if (auto r = engine.SetupCDCTables(); !r) return bench::die(r.error().message);
  {
    // Queueing commits only for an integration that exists.
    auto l = (*store)->lease();
    l.db().exec("CREATE TABLE integrations (id TEXT PRIMARY KEY, status TEXT); "
                "INSERT INTO integrations VALUES ('bench', 'active')");
  }
  ReaderEnv env{**store, log, engine.queue(), engine.pictures()};
  auto clearQueue = [&] {
    auto l = (*store)->lease();
    l.db().exec("DELETE FROM sync_queue; DELETE FROM image_uploads");
  };

  // Floor and load alternate, `runs` times each, and the fastest of each counts,
  // so one slow moment of the shared disk does not decide the ratio.
  double streamSecs = 1e9, insertSecs = 1e9, floor = 1e9, load = 1e9;
  long streamed = 0;
  for (int run = 0; run < runs; ++run) {
    // Floor, part 1: the same query streamed and discarded.
    auto t0 = Clock::now();
    streamed = 0;
    {
      auto rs = erp->query(productsInitialLoadQuery());
      if (!rs) return bench::die(rs.error().message);
      while ((*rs)->next()) streamed += static_cast<long>((*rs)->row().size() > 0);
      if (auto e = (*rs)->err(); !e) return bench::die(e.error().message);
    }
    auto t1 = Clock::now();
    // Floor, part 2: as many prepared inserts of a record-sized row in one transaction.
    {
      std::string data(700, 'x');
      std::string checksum(140, 'c');
      auto tx = (*store)->begin();
      if (!tx) return bench::die(tx.error().message);
      SQLite::Statement ins(tx->db(),
                            "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, "
                            "checksum) VALUES (?, ?, ?, 'INSERT', ?, ?)");
      for (long i = 0; i < streamed; ++i) {
        ins.bind(1, "bench");
        ins.bind(2, "products");
        ins.bind(3, fmt::format("BP-{}", i));
        ins.bind(4, data);
        ins.bind(5, checksum);
        ins.exec();
        ins.reset();
      }
      if (auto c = tx->commit(); !c) return bench::die(c.error().message);
    }
    auto t2 = Clock::now();
    clearQueue();

    auto t3 = Clock::now();
    if (auto r = queueInitialLoadProducts(env, "bench", *erp); !r) return bench::die(r.error().message);
    auto t4 = Clock::now();
    if (run + 1 < runs) clearQueue();

    std::printf("run %d: floor %.3f s (stream %.3f s), load %.3f s\n", run + 1, seconds(t0, t2), seconds(t0, t1), seconds(t3, t4));
    streamSecs = std::min(streamSecs, seconds(t0, t1));
    insertSecs = std::min(insertSecs, seconds(t1, t2));
    floor = std::min(floor, seconds(t0, t2));
    load = std::min(load, seconds(t3, t4));
  }

  long queued = 0;
  {
    auto l = (*store)->lease();
    SQLite::Statement q(l.db(), "SELECT COUNT(*) FROM sync_queue");
    q.executeStep();
    queued = q.getColumn(0).getInt64();
  }
  std::printf("rows=%ld queued=%ld runs=%d\n", streamed, queued, runs);
  std::printf("floor: stream %.3f s + insert %.3f s, best %.3f s\n", streamSecs, insertSecs, floor);
  std::printf("load:  queueInitialLoadProducts %.3f s\n", load);
  std::printf("ratio load/floor = %.2f (target <= 1.20)\n", load / floor);
  std::printf("peak memory = %ld MB (target < 150 MB for 1,000,000 rows)\n", peakRssMB());
  std::printf("figure: products_load_ratio %.3f\nfigure: products_load_peak_mb %ld\n", load / floor, peakRssMB());
  std::filesystem::remove_all(dir);
  return 0;
}
