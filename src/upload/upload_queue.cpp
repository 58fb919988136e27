/*
 * Reads queued changes for upload and writes back how a batch ended, all in SQLite. The row ids
 * GetPendingItems returns are what CommitAccepted and MarkFailed take, and the ID from
 * GetOrCreateSyncControl picks the control row that CommitAccepted overwrites. The first two
 * methods work on a lease of the store. The two batch writers open a transaction instead and reach
 * commit only after every statement in the batch has run.
 */
#include "upload/upload_queue.h"

#include <chrono>

#include "host/store.h"
#include "host/time_util.h"
#include "upload/sql_args.h"

namespace livanto {
namespace {

std::string nowText() { return formatSQLiteUTC(std::chrono::system_clock::now()); }

}  // namespace

Result<std::vector<QueuedRow>> SqliteUploadQueue::GetPendingItems(int limit) {
  return sqliteTry([&] {
    Lease l = store_.lease();
    // The LEFT JOIN keeps rows that have no integration. A row whose integration_id matches no
    // integration gets a NULL i.status, so the last condition drops it.
    SQLite::Statement st(l.db(),
                         "SELECT q.id, q.entity_type, q.external_id, q.change_type, q.data, q.checksum, "
                         "q.integration_id FROM sync_queue q LEFT JOIN integrations i ON i.id = q.integration_id "
                         "WHERE q.status IN ('pending', 'error') AND q.retry_count < 3 AND (q.integration_id IS "
                         "NULL OR q.integration_id = '' OR i.status = 'active') ORDER BY q.id LIMIT ?");
    bindAll(st, {std::int64_t{limit}});
    std::vector<QueuedRow> rows;
    while (st.executeStep()) {
      QueuedRow r;
      r.ID = intCol(st, 0);
      r.EntityType = textCol(st, 1);
      r.ExternalID = textCol(st, 2);
      r.ChangeType = textCol(st, 3);
      r.Data = textCol(st, 4);
      r.Checksum = textCol(st, 5);
      r.IntegrationID = textCol(st, 6);
      rows.push_back(std::move(r));
    }
    return rows;
  });
}

Result<EntityControl> SqliteUploadQueue::GetOrCreateSyncControl(std::string_view integrationId,
                                                                std::string_view entityType) {
  return sqliteTry([&] {
    Lease l = store_.lease();
    SQLite::Statement st(l.db(),
                         "SELECT id, initial_load_done, last_sync_id, record_count FROM sync_control "
                         "WHERE integration_id = ? AND entity_type = ?");
    bindAll(st, {integrationId, entityType});
    EntityControl c;
    if (st.executeStep()) {
      c.ID = intCol(st, 0);
      c.InitialLoadDone = intCol(st, 1) != 0;
      c.LastSyncID = intCol(st, 2);
      c.RecordCount = intCol(st, 3);
      return c;
    }
    // The insert runs under the same lease as the lookup, and the new id is read from that same
    // connection, because SQLite keeps the last insert rowid per connection.
    SQLite::Statement ins(l.db(),
                          "INSERT INTO sync_control (integration_id, entity_type, initial_load_done, "
                          "last_sync_id, record_count) VALUES (?, ?, 0, 0, 0)");
    bindAll(ins, {integrationId, entityType});
    ins.exec();
    c.ID = l.db().getLastInsertRowid();
    return c;
  });
}

Result<> SqliteUploadQueue::CommitAccepted(std::span<const std::int64_t> ids, const EntityControl& control) {
  auto tx = store_.begin();
  if (!tx) return fail(wrap("failed to begin tx", tx.error()));
  auto r = sqliteTry([&] {
    const std::string now = nowText();
    SQLite::Statement mark(tx->db(), "UPDATE sync_queue SET status = 'completed', updated_at = ? WHERE id = ?");
    for (std::int64_t id : ids) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come before bindAll on each pass.
      mark.reset();
      bindAll(mark, {std::string_view(now), id});
      mark.exec();
    }
    SQLite::Statement ctl(tx->db(),
                          "UPDATE sync_control SET initial_load_done = ?, last_sync_at = ?, last_sync_id = ?, "
                          "record_count = ?, updated_at = ? WHERE id = ?");
    bindAll(ctl, {std::int64_t{control.InitialLoadDone ? 1 : 0}, std::string_view(now), control.LastSyncID,
                  control.RecordCount, std::string_view(now), control.ID});
    ctl.exec();
  });
  // Returning here skips the commit, so a failure on the control row also leaves the queue rows
  // uncompleted.
  if (!r) return r;
  return tx->commit();
}

Result<> SqliteUploadQueue::MarkFailed(std::span<const std::int64_t> ids, std::string_view message, bool countTry) {
  auto tx = store_.begin();
  if (!tx) return fail(wrap("failed to begin tx", tx.error()));
  auto r = sqliteTry([&] {
    const std::string now = nowText();
    SQLite::Statement st(tx->db(),
                         "UPDATE sync_queue SET status = 'error', error_msg = ?, retry_count = retry_count + ?, "
                         "updated_at = ? WHERE id = ?");
    for (std::int64_t id : ids) {
      st.reset();
      // With countTry a row at retry_count 2 goes to 3 and no longer meets the "< 3" test in
      // GetPendingItems. Without it the row stays at 2 and is picked up again.
      bindAll(st, {message, std::int64_t{countTry ? 1 : 0}, std::string_view(now), id});
      st.exec();
    }
  });
  if (!r) return r;
  return tx->commit();
}

}  // namespace livanto
