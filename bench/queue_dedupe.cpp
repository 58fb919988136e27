// The queue's duplicate check on a queue of 1,000,000 rows: each check must stay
// one indexed lookup (the newest live row of one integration, entity type and
// external id), so its cost does not follow the size of the queue. Measures
// 200,000 checks of a loader's shape (every key present, each with data that
// differs from its newest row, so every check reads and compares that row; some
// with a stamp for the read-time rule) on the writer's prepared statement, and
// prints the plan SQLite chose. Target: at least 100,000 checks per second.
// Usage: bench_queue_dedupe [rows=1000000]
#include <chrono>
#include <cstdlib>
#include <sstream>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/logger.h"
#include "capture/cdc_engine.h"
#include "store/store.h"
#include "support/scratch_dir.h"

using namespace livanto;

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  constexpr long kChecks = 200000;
  testing::ScratchDir dir;
  std::ostringstream out;
  Logger logger("", 0, Logger::Options{.out = &out, .err = &out});
  auto store = Store::Open(dir.file("merivo.db"));
  if (!store) return fmt::print(stderr, "store: {}\n", store.error().message), 1;
  CDCEngine engine(**store, logger);
  if (auto r = engine.SetupCDCTables(); !r) return fmt::print(stderr, "tables: {}\n", r.error().message), 1;
  {
    // A queue as months of work leave it: three integrations sharing external
    // ids, most rows completed, two or three versions of many records.
    auto tx = (*store)->begin();
    SQLite::Statement st(tx->db(),
                         "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, checksum, "
                         "status, read_at) VALUES (?, 'products', ?, 'INSERT', ?, 'c', ?, '2026-03-01 12:00:00')");
    for (long i = 0; i < rows; ++i) {
      st.reset();
      st.bind(1, fmt::format("int-{}", i % 3));
      st.bind(2, fmt::format("BP-{}", (i / 3) % (rows / 7)));
      st.bind(3, fmt::format(R"({{"descricao":"Produto {}","preco":{}}})", i / 3, i % 97));
      st.bind(4, i % 50 == 0 ? "pending" : "completed");
      st.exec();
    }
    if (auto c = tx->commit(); !c) return fmt::print(stderr, "seed: {}\n", c.error().message), 1;
  }
  {
    auto l = (*store)->lease();
    SQLite::Statement plan(l.db(),
                           "EXPLAIN QUERY PLAN SELECT data, read_at FROM sync_queue WHERE entity_type = ? AND "
                           "external_id = ? AND integration_id = ? AND (status IN ('pending', 'completed') OR "
                           "(status = 'error' AND retry_count < 3)) ORDER BY id DESC LIMIT 1");
    while (plan.executeStep()) fmt::print("plan: {}\n", plan.getColumn(3).getString());
  }

  auto tx = (*store)->begin();
  auto w = engine.queue().writer(*tx, "int-1", "products", "INSERT", std::string("2026-03-01 12:00:05"));
  if (!w) return fmt::print(stderr, "writer: {}\n", w.error().message), 1;
  long duplicates = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < kChecks; ++i) {
    const long key = (i * 7919) % (rows / 7);
    const std::string data = fmt::format(R"({{"descricao":"Produto {}","preco":{}}})", key, i % 2 ? 0 : 1);
    const std::string stamp = i % 4 == 0 ? "2026-03-01 11:59:00" : "";
    duplicates += w->alreadyQueued(fmt::format("BP-{}", key), data, stamp);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  w->close();
  tx->rollback();
  fmt::print("queue rows: {}  checks: {}  duplicates: {}  time: {:.3f} s  {:.1f} us/check  {:.0f} checks/s "
             "(target >= 100000)\n",
             rows, kChecks, duplicates, secs, secs * 1e6 / kChecks, kChecks / secs);
  fmt::print("figure: queue_dedupe_checks_per_s {:.0f}\n", kChecks / secs);
  return kChecks / secs >= 100000 ? 0 : 1;
}
