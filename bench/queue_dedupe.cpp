// The queue's duplicate check on a queue of 1,000,000 rows: each check must stay
// one indexed lookup (the newest live row of one integration, entity type and
// external id), so its cost does not follow the size of the queue. Measures
// 200,000 checks of a loader's shape (every key present, each with data that
// differs from its newest row, so every check reads and compares that row; some
// with a stamp for the read-time rule) on the writer's prepared statement, and
// prints the plan SQLite chose. Its floor: the same keys asked of the same file by
// one plain prepared SELECT of a key's newest row on a plain connection, its data
// compared with the record's. The two run in turns of a quarter of the checks,
// so both meet the same moments of the machine; the ratio is the agent's time
// over the floor's.
// Usage: bench_queue_dedupe [rows=1000000]
#include <sqlite3.h>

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

  // The floor's statement and connection. Its plan is printed too: the index of
  // the key and the row id, read from its newest end.
  constexpr const char* kPlain =
      "SELECT data FROM sync_queue WHERE entity_type = ? AND external_id = ? AND integration_id = ? "
      "ORDER BY id DESC LIMIT 1";
  SQLite::Database plainDb(dir.file("merivo.db"), SQLite::OPEN_READONLY);
  plainDb.exec("PRAGMA cache_size=-8192");
  {
    SQLite::Statement plan(plainDb, std::string("EXPLAIN QUERY PLAN ") + kPlain);
    while (plan.executeStep()) fmt::print("floor plan: {}\n", plan.getColumn(3).getString());
  }
  sqlite3_stmt* plain = nullptr;
  if (sqlite3_prepare_v2(plainDb.getHandle(), kPlain, -1, &plain, nullptr) != SQLITE_OK)
    return fmt::print(stderr, "floor: {}\n", sqlite3_errmsg(plainDb.getHandle())), 1;
  plainDb.exec("BEGIN");
  (void)plainDb.execAndGet("SELECT COUNT(*) FROM sync_queue WHERE id = 1");

  auto tx = (*store)->begin();
  auto w = engine.queue().writer(*tx, "int-1", "products", "INSERT", std::string("2026-03-01 12:00:05"));
  if (!w) return fmt::print(stderr, "writer: {}\n", w.error().message), 1;
  auto dataOf = [](long i, long key) { return fmt::format(R"({{"descricao":"Produto {}","preco":{}}})", key, i % 2 ? 0 : 1); };
  const long keys = rows / 7;
  long duplicates = 0, floorSame = 0;
  std::chrono::steady_clock::duration agentTime{}, floorTime{};
  constexpr int kTurns = 4;
  for (int turn = 0; turn < kTurns; ++turn) {
    const long from = kChecks / kTurns * turn, to = kChecks / kTurns * (turn + 1);
    auto t0 = std::chrono::steady_clock::now();
    for (long i = from; i < to; ++i) {
      const long key = (i * 7919) % keys;
      const std::string data = dataOf(i, key);
      const std::string external = fmt::format("BP-{}", key);
      sqlite3_bind_text(plain, 1, "products", -1, SQLITE_STATIC);
      sqlite3_bind_text(plain, 2, external.data(), static_cast<int>(external.size()), SQLITE_STATIC);
      sqlite3_bind_text(plain, 3, "int-1", -1, SQLITE_STATIC);
      if (sqlite3_step(plain) == SQLITE_ROW) {
        const auto* got = reinterpret_cast<const char*>(sqlite3_column_text(plain, 0));
        floorSame += std::string_view(got, static_cast<std::size_t>(sqlite3_column_bytes(plain, 0))) == data;
      }
      sqlite3_reset(plain);
    }
    floorTime += std::chrono::steady_clock::now() - t0;
    t0 = std::chrono::steady_clock::now();
    for (long i = from; i < to; ++i) {
      const long key = (i * 7919) % keys;
      const std::string data = dataOf(i, key);
      const std::string stamp = i % 4 == 0 ? "2026-03-01 11:59:00" : "";
      duplicates += w->alreadyQueued(fmt::format("BP-{}", key), data, stamp);
    }
    agentTime += std::chrono::steady_clock::now() - t0;
  }
  sqlite3_finalize(plain);
  plainDb.exec("COMMIT");
  const double secs = std::chrono::duration<double>(agentTime).count();
  const double floorSecs = std::chrono::duration<double>(floorTime).count();
  w->close();
  tx->rollback();
  fmt::print("queue rows: {}  checks: {}  duplicates: {}  time: {:.3f} s  {:.1f} us/check  {:.0f} checks/s\n", rows,
             kChecks, duplicates, secs, secs * 1e6 / kChecks, kChecks / secs);
  fmt::print("floor: {} lookups, {} equal  time: {:.3f} s  {:.1f} us/lookup  {:.0f} lookups/s  ratio: {:.2f}\n", kChecks,
             floorSame, floorSecs, floorSecs * 1e6 / kChecks, kChecks / floorSecs, secs / floorSecs);
  fmt::print("figure: queue_dedupe_checks_per_s {:.0f}\nfigure: queue_dedupe_floor_per_s {:.0f}\n"
             "figure: queue_dedupe_ratio {:.2f}\n",
             kChecks / secs, kChecks / floorSecs, secs / floorSecs);
  return 0;
}
