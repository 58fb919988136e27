// The hourly purge over a large backlog: 1,000,000 completed rows inserted 8 days
// ago beside 100,000 pending ones, as a queue looks after a long outage of the
// purge. Measures the queue purge alone (rows per second; target 100,000 or more)
// and, from a second thread that takes the store's lease over and over as the
// uploader and the readers do, the longest wait for the lease while the purge runs
// (target under 250 ms). `bench_purge --single` runs the same rows as one DELETE
// for comparison: that holds the lease for the whole purge. `bench_purge
// --scattered` (with or after --single) numbers the rows' external ids so that
// consecutive rows lie far apart in the external-id indexes, as the codes of a
// real queue do: each statement then rewrites a page of those indexes per row.
#include <algorithm>
#include <atomic>
#include <chrono>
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
  bool single = false, scattered = false;
  for (int i = 1; i < argc; ++i) {
    single = single || std::string_view(argv[i]) == "--single";
    scattered = scattered || std::string_view(argv[i]) == "--scattered";
  }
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
  Result<std::int64_t> removed = single ? sqliteTry([&] {
    Lease l = (*store)->lease();
    return static_cast<std::int64_t>(
        l.db().exec("DELETE FROM sync_queue WHERE status = 'completed' AND created_at < datetime('now', '-7 days')"));
  })
                                         : cdc.queue().PurgeCompletedOlderThan(7);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  taker.join();
  if (!removed) return fmt::print(stderr, "purge: {}\n", removed.error().message), 1;

  Lease l = (*store)->lease();
  const long long left = l.db().execAndGet("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending'").getInt64();
  const long long kept = l.db().execAndGet("SELECT COUNT(*) FROM sync_queue WHERE status = 'completed'").getInt64();
  fmt::print(
      "purged: {} completed rows ({} completed and {} pending left) in {:.3f} s: {:.0f} rows/s (target >= 100000)\n"
      "{}; concurrent lease taker: {} leases, longest wait {:.1f} ms (target < 250)\n",
      *removed, kept, left, secs, *removed / secs,
      single ? std::string("one statement") : fmt::format("statements of at most {} rows", SyncQueue::kPurgeBatchRows),
      leases.load(), maxWaitUs.load() / 1000.0);
  if (!single && !scattered)
    fmt::print("figure: purge_rows_per_s {:.0f}\nfigure: purge_max_lease_wait_ms {:.1f}\n", *removed / secs,
               maxWaitUs.load() / 1000.0);
  const bool ok = *removed == kCompleted && kept == 0 && left == kPending;
  return ok ? 0 : 1;
}
