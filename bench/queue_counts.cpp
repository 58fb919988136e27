// What the queue's counts cost its writers, against the floor of the same
// statements on the schema before the counts (none of their objects, and the
// index over integration and status instead of the one over creation time),
// alternating in the same run. Three kinds of work on `rows` queue rows of one
// integration and entity type: the readers' inserts (SyncQueue::Writer in one
// transaction, as a load queues, with its fold; the floor: the writer's own
// INSERT), the uploader's marks (MarkItemsAsProcessed in batches of 5,000, with
// the counts they move; the floor: the mark's UPDATE) and the removal of the
// rows (the purge of old completed rows, its statements of 2,000 taking their
// rows' counts off; the floor: the same statements). Prints seconds with and without, and their ratio; the best
// of `runs` counts.
//
//   bench_queue_counts [rows=200000] [runs=3]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/logger.h"
#include "capture/cdc_engine.h"
#include "store/store.h"
#include "support/scratch_dir.h"

#include "bench_support.h"

using namespace livanto;
using Clock = std::chrono::steady_clock;

namespace {

struct Times {
  double insert = 1e9, mark = 1e9, remove = 1e9;
};

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One pass over a fresh store: inserts, marks, removal; false with the reason printed.
bool pass(int rows, bool counted, Times& best) {
  testing::ScratchDir dir;
  std::ofstream sink("/dev/null");
  Logger logger("", 0, Logger::Options{.out = &sink, .err = &sink});
  auto store = Store::Open(dir.file("merivo.db"));
  if (!store) return bench::die(store.error().message), false;
  CDCEngine cdc(**store, logger);
  {
    Lease l = (*store)->lease();
    l.db().exec("CREATE TABLE integrations (id TEXT PRIMARY KEY, status TEXT); "
                "INSERT INTO integrations VALUES ('bench', 'active')");
  }
  if (auto r = cdc.SetupCDCTables(); !r) return bench::die(r.error().message), false;
  if (!counted) {
    // The schema before the counts: none of their objects, and the index over
    // integration and status that the counts replaced.
    Lease l = (*store)->lease();
    l.db().exec("DROP VIEW sync_queue_tally; DROP TRIGGER sync_queue_counts_delete; DROP TABLE sync_queue_counts; "
                "DROP TABLE sync_queue_counted; DROP TABLE sync_queue_stale; "
                "CREATE INDEX idx_sync_queue_integration ON sync_queue(integration_id, status)");
  }
  const std::string data(700, 'x');
  auto t0 = Clock::now();
  {
    auto tx = (*store)->begin();
    if (!tx) return bench::die(tx.error().message), false;
    if (counted) {
      auto w = cdc.queue().writer(*tx, "bench", "products", kChangeInsert, std::string("2026-03-01 10:00:00"));
      if (!w) return bench::die(w.error().message), false;
      for (int i = 0; i < rows; ++i)
        if (w->put(fmt::format("BP-{}", i), data, fmt::format("{:032x}", i), "", false) !=
            SyncQueue::Writer::Outcome::Queued)
          return bench::die("insert failed"), false;
      w->close();
    } else {
      // The writer's own statement, bound the same way.
      SQLite::Statement ins(tx->db(),
                            "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, "
                            "checksum, read_at) VALUES (?, ?, ?, 'INSERT', ?, ?, ?)");
      for (int i = 0; i < rows; ++i) {
        ins.reset();
        ins.bind(1, "bench");
        ins.bind(2, "products");
        ins.bind(3, fmt::format("BP-{}", i));
        ins.bind(4, data);
        ins.bind(5, fmt::format("{:032x}", i));
        ins.bind(6, "2026-03-01 10:00:00");
        ins.exec();
      }
    }
    if (auto c = tx->commit(); !c) return bench::die(c.error().message), false;
  }
  best.insert = std::min(best.insert, since(t0));

  auto control = cdc.queue().GetOrCreateSyncControl("bench", "products");
  if (!control) return bench::die(control.error().message), false;
  std::vector<std::int64_t> ids;
  t0 = Clock::now();
  for (int from = 1; from <= rows; from += 5000) {
    ids.clear();
    for (int id = from; id < from + 5000 && id <= rows; ++id) ids.push_back(id);
    if (counted) {
      if (auto r = cdc.queue().MarkItemsAsProcessed(ids, *control); !r) return bench::die(r.error().message), false;
      continue;
    }
    // The mark's own statement in its own transaction.
    std::string list = "[";
    for (std::int64_t id : ids) list += fmt::format("{}{}", list.size() > 1 ? "," : "", id);
    list += "]";
    auto tx = (*store)->begin();
    SQLite::Statement q(tx->db(),
                        "UPDATE sync_queue SET status = 'completed', updated_at = ? WHERE id IN (SELECT value FROM "
                        "json_each(?))");
    q.bind(1, "2026-03-01 10:00:00");
    q.bind(2, list);
    q.exec();
    if (auto c = tx->commit(); !c) return bench::die(c.error().message), false;
  }
  best.mark = std::min(best.mark, since(t0));

  // Every row is older than the purge's cutoff of now (stored times are to the second).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::int64_t removed = 0;
  t0 = Clock::now();
  if (counted) {
    auto n = cdc.queue().PurgeCompletedOlderThan(0);
    if (!n) return bench::die(n.error().message), false;
    removed = *n;
  } else {
    // The purge's own statements: the id that ends each batch, then its delete.
    Lease l = (*store)->lease();
    const std::string cutoff = l.db().execAndGet("SELECT datetime('now', '-0 days')").getString();
    for (std::int64_t after = 0;;) {
      SQLite::Statement end(l.db(), "SELECT id FROM sync_queue WHERE status = 'completed' AND id > ? ORDER BY id "
                                    "LIMIT 1 OFFSET ?");
      end.bind(1, after);
      end.bind(2, SyncQueue::kPurgeBatchRows - 1);
      const bool full = end.executeStep();
      const std::int64_t upTo = full ? end.getColumn(0).getInt64() : std::numeric_limits<std::int64_t>::max();
      SQLite::Statement del(l.db(), "DELETE FROM sync_queue WHERE status = 'completed' AND id > ? AND id <= ? AND "
                                    "created_at < ?");
      del.bind(1, after);
      del.bind(2, upTo);
      del.bind(3, cutoff);
      const int n = del.exec();
      removed += n;
      after = upTo;
      if (!full || n == 0) break;
    }
  }
  if (removed != rows) return bench::die(fmt::format("the purge removed {} of {} rows", removed, rows)), false;
  best.remove = std::min(best.remove, since(t0));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 200000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  Times with, without;
  for (int run = 0; run < runs; ++run) {
    if (!pass(rows, false, without) || !pass(rows, true, with)) return 1;
  }
  fmt::print("rows={} runs={} (best of each)\n", rows, runs);
  fmt::print("inserts: {:.3f} s with the counts, {:.3f} s without ({:.2f}x)\n", with.insert, without.insert,
             with.insert / without.insert);
  fmt::print("marks:   {:.3f} s with the counts, {:.3f} s without ({:.2f}x)\n", with.mark, without.mark,
             with.mark / without.mark);
  fmt::print("removal: {:.3f} s with the counts, {:.3f} s without ({:.2f}x)\n", with.remove, without.remove,
             with.remove / without.remove);
  fmt::print("figure: queue_counts_insert_ratio {:.3f}\n", with.insert / without.insert);
  fmt::print("figure: queue_counts_mark_ratio {:.3f}\n", with.mark / without.mark);
  fmt::print("figure: queue_counts_remove_ratio {:.3f}\n", with.remove / without.remove);
  return 0;
}
