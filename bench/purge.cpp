// The hourly purge over a large backlog: 1,000,000 completed rows inserted 8 days
// ago beside 100,000 pending ones, as a queue looks after a long outage of the
// purge. Measures the queue purge alone (rows per second) and, from a second
// thread that takes the store's lease over and over as the uploader and the
// readers do, the longest wait for the lease while the purge runs. Its floor is
// measured first, on a copy of the same file made once the rows are in: the same
// rows removed by one plain DELETE on a plain SQLite connection with the store's
// settings. The ratios: the purge's time over the floor's, and the longest lease
// wait over what one statement of the purge's size (SyncQueue::kPurgeBatchRows
// rows) takes at the floor's pace. `bench_purge --scattered` numbers the rows'
// external ids so that consecutive rows lie far apart in the external-id index,
// as the codes of a real queue do: each statement then rewrites a page of it per
// row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/logger.h"
#include "capture/cdc_engine.h"
#include "store/store.h"
#include "support/scratch_dir.h"

using namespace livanto;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  bool scattered = false;
  for (int i = 1; i < argc; ++i) scattered = scattered || std::string_view(argv[i]) == "--scattered";
  constexpr int kCompleted = 1000000;
  constexpr int kPending = 100000;
  testing::ScratchDir dir;
  std::ostringstream out, err;
  Logger logger("", 0, Logger::Options{.out = &out, .err = &err});
  auto store = Store::Open(dir.file("merivo.db"));
  if (!store) return fmt::print(stderr, "store: {}\n", store.error().message), 1;
  CDCEngine cdc(**store, logger);
  if (auto r = cdc.SetupCDCTables(); !r) return fmt::print(stderr, "tables: {}\n", r.error().message), 1;
  {
    auto tx = (*store)->begin();
    SQLite::Statement st(tx->db(),
                         "INSERT INTO sync_queue (entity_type, external_id, change_type, data, checksum, "
                         "integration_id, status, created_at) VALUES ('product_company_stocks', ?, 'INSERT', ?, ?, "
                         "'int-1', ?, datetime('now', '-8 days'))");
    // One pending row after every ten completed ones, so the purge must step over them.
    for (int i = 0; i < kCompleted + kPending; ++i) {
      st.reset();
      // 7919 is prime to the row count, so every number still occurs once.
      const long long code = scattered ? i * 7919LL % (kCompleted + kPending) : i;
      st.bind(1, fmt::format("P{}::1", code));
      st.bind(2, fmt::format(R"({{"company_external_id":"1","product_external_id":"P{}","stock":{}.5}})", code, i % 97));
      st.bind(3, fmt::format("P{}::1:{}.500000", code, i % 97));
      st.bind(4, i % 11 == 10 ? "pending" : "completed");
      st.exec();
    }
    if (auto c = tx->commit(); !c) return fmt::print(stderr, "seed: {}\n", c.error().message), 1;
  }

  // The floor, on a copy of the file as the seed left it.
  const std::string floorPath = dir.file("floor.db");
  {
    Lease l = (*store)->lease();
    l.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::filesystem::copy_file(dir.file("merivo.db"), floorPath);
  }
  double floorSecs = 0;
  long long floorRemoved = 0;
  {
    SQLite::Database plain(floorPath, SQLite::OPEN_READWRITE);
    plain.exec("PRAGMA journal_mode=WAL");
    plain.exec("PRAGMA synchronous=NORMAL");
    plain.exec("PRAGMA cache_size=-8192");
    const auto t0 = Clock::now();
    floorRemoved =
        plain.exec("DELETE FROM sync_queue WHERE status = 'completed' AND created_at < datetime('now', '-7 days')");
    floorSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::filesystem::remove(floorPath);

  std::atomic<bool> done{false};
  std::atomic<long long> maxWaitUs{0};
  std::atomic<long long> leases{0};
  std::thread taker([&] {
    while (!done.load()) {
      const auto asked = Clock::now();
      {
        Lease l = (*store)->lease();
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
        long long prev = maxWaitUs.load();
        while (waited > prev && !maxWaitUs.compare_exchange_weak(prev, waited)) {
        }
        l.db().execAndGet("SELECT COUNT(*) FROM sync_queue WHERE id = 1");
      }
      ++leases;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const auto start = Clock::now();
  Result<std::int64_t> removed = cdc.queue().PurgeCompletedOlderThan(7);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  taker.join();
  if (!removed) return fmt::print(stderr, "purge: {}\n", removed.error().message), 1;

  Lease l = (*store)->lease();
  const long long left = l.db().execAndGet("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending'").getInt64();
  const long long kept = l.db().execAndGet("SELECT COUNT(*) FROM sync_queue WHERE status = 'completed'").getInt64();
  const double rate = *removed / secs, floorRate = floorRemoved / floorSecs;
  const double waitMs = maxWaitUs.load() / 1000.0;
  // One statement of the purge's size at the floor's pace.
  const double statementFloorMs = floorSecs * 1000.0 * SyncQueue::kPurgeBatchRows / floorRemoved;
  fmt::print(
      "purged: {} completed rows ({} completed and {} pending left) in {:.3f} s: {:.0f} rows/s, in statements of at "
      "most {} rows\n"
      "floor: one plain DELETE of {} rows in {:.3f} s: {:.0f} rows/s; {} rows of it: {:.1f} ms\n"
      "concurrent lease taker: {} leases, longest wait {:.1f} ms\n"
      "ratios (agent over floor): time {:.2f}, longest lease wait {:.2f}\n",
      *removed, kept, left, secs, rate, SyncQueue::kPurgeBatchRows, floorRemoved, floorSecs, floorRate,
      SyncQueue::kPurgeBatchRows, statementFloorMs, leases.load(), waitMs, secs / floorSecs, waitMs / statementFloorMs);
  if (!scattered)
    fmt::print(
        "figure: purge_rows_per_s {:.0f}\nfigure: purge_floor_rows_per_s {:.0f}\nfigure: purge_ratio {:.2f}\n"
        "figure: purge_max_lease_wait_ms {:.1f}\nfigure: purge_statement_floor_ms {:.1f}\n"
        "figure: purge_lease_wait_ratio {:.2f}\n",
        rate, floorRate, secs / floorSecs, waitMs, statementFloorMs, waitMs / statementFloorMs);
  const bool ok = *removed == kCompleted && floorRemoved == kCompleted && kept == 0 && left == kPending;
  return ok ? 0 : 1;
}
