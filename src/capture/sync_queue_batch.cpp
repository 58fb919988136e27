/*
 * Records the outcome of an upload batch: delivered rows are completed together with their control
 * row, refused or undelivered rows get an error message. Each method takes one clock reading, runs
 * its updates in a single transaction and commits only if every statement succeeded.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "capture/cdc_engine.h"
#include "store/store.h"

namespace livanto {

Result<> CDCEngine::MarkItemsAsProcessed(std::span<const std::int64_t> ids, SyncControl& c) {
  const SysTime now = now_();
  const std::string stamp = formatSQLiteUTC(now);
  auto tx = store_.begin();
  if (!tx) return fail(wrap("failed to begin tx", tx.error()));
  auto r = sqliteTry([&] {
    SQLite::Statement mark(tx->db(), "UPDATE sync_queue SET status = 'completed', updated_at = ? WHERE id = ?");
    for (std::int64_t id : ids) {
      // SQLite refuses new bindings on a stepped statement until it is reset.
      mark.reset();
      mark.bind(1, stamp);
      mark.bind(2, id);
      mark.exec();
    }
    SQLite::Statement q(tx->db(),
                        "UPDATE sync_control SET initial_load_done = ?, last_sync_at = ?, last_sync_id = ?, "
                        "record_count = ?, updated_at = ? WHERE id = ?");
    q.bind(1, c.InitialLoadDone ? 1 : 0);
    q.bind(2, stamp);
    q.bind(3, c.LastSyncID);
    q.bind(4, c.RecordCount);
    q.bind(5, stamp);
    q.bind(6, c.ID);
    q.exec();
  });
  if (!r) return r;
  if (auto done = tx->commit(); !done) return done;
  // The caller's struct takes the new times only after the commit, so a failure leaves it
  // unchanged.
  c.UpdatedAt = now;
  c.LastSyncAt = now;
  return {};
}

Result<> CDCEngine::MarkItemsAsError(std::span<const std::int64_t> ids, std::string_view message, bool countTry) {
  const std::string stamp = formatSQLiteUTC(now_());
  auto tx = store_.begin();
  if (!tx) return fail(wrap("failed to begin tx", tx.error()));
  auto r = sqliteTry([&] {
    SQLite::Statement q(tx->db(),
                        "UPDATE sync_queue SET status = 'error', error_msg = ?, retry_count = retry_count + ?, "
                        "updated_at = ? WHERE id = ?");
    for (std::int64_t id : ids) {
      q.reset();
      q.bind(1, std::string(message));
      // With countTry, a row at retry_count 2 reaches 3, kQueueMaxTries, and is no longer offered;
      // without it the row stays at 2.
      q.bind(2, countTry ? 1 : 0);
      q.bind(3, stamp);
      q.bind(4, id);
      q.exec();
    }
  });
  if (!r) return r;
  return tx->commit();
}

}  // namespace livanto
