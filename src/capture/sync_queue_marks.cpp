// What the uploader writes back: the marks of a sent batch (completed, or error
// with or without a counted try), each one transaction over the store's one
// connection, and the sync_control rows that say how far each entity type went.
#include "capture/sync_queue.h"

#include <exception>
#include <functional>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/text.h"
#include "capture/sync_queue_parts.h"
#include "store/store.h"

namespace livanto {
namespace {

constexpr std::string_view kControlColumns =
    "id, integration_id, entity_type, initial_load_done, last_sync_at, last_sync_id, record_count, created_at, "
    "updated_at";

// A control row in the column order of kControlColumns.
SyncControl readControl(SQLite::Statement& q) {
  SyncControl c;
  c.ID = q.getColumn(0).getInt64();
  c.IntegrationID = textCol(q, 1);
  c.EntityType = textCol(q, 2);
  c.InitialLoadDone = q.getColumn(3).getInt64() != 0;
  if (!q.getColumn(4).isNull()) c.LastSyncAt = parseStoredTime(q.getColumn(4).getString());
  c.LastSyncID = q.getColumn(5).getInt64();
  c.RecordCount = q.getColumn(6).getInt64();
  c.CreatedAt = queue_detail::columnTime(q.getColumn(7));
  c.UpdatedAt = queue_detail::columnTime(q.getColumn(8));
  return c;
}

// Writes the control row's counters with `stamp` as its last sync and update
// time. Throws what SQLite throws.
void writeControl(SQLite::Database& db, const SyncControl& c, const std::string& stamp) {
  SQLite::Statement q(db,
                      "UPDATE sync_control SET initial_load_done = ?, last_sync_at = ?, last_sync_id = ?, "
                      "record_count = ?, updated_at = ? WHERE id = ? AND integration_id = ? AND entity_type = ?");
  q.bind(1, c.InitialLoadDone ? 1 : 0);
  q.bind(2, stamp);
  q.bind(3, static_cast<std::int64_t>(c.LastSyncID));
  q.bind(4, static_cast<std::int64_t>(c.RecordCount));
  q.bind(5, stamp);
  q.bind(6, static_cast<std::int64_t>(c.ID));
  q.bind(7, c.IntegrationID);
  q.bind(8, c.EntityType);
  q.exec();
}

// Runs `head` + " WHERE id IN (SELECT value FROM json_each(?))" with the ids as
// one JSON array: one short statement for a batch of any size, where a list of
// bound ids was a statement of as many parameters, parsed and planned anew for
// every batch (and split at SQLite's limit on them). `bindHead` binds the
// `headParams` parameters of `head`; the array follows. With `integrationId` only
// that integration's rows and rows without one are changed (those go out under
// the uploader's own name for them). Throws what SQLite throws; the caller's
// transaction makes the marks one change.
void updateByIds(SQLite::Database& db, std::string_view head, int headParams,
                 const std::function<void(SQLite::Statement&)>& bindHead, std::span<const std::int64_t> ids,
                 const std::string* integrationId = nullptr) {
  std::string list;
  list.reserve(ids.size() * 8 + 2);
  list += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ',';
    appendDecimal(list, ids[i]);
  }
  list += ']';
  SQLite::Statement q(db, fmt::format("{} WHERE id IN (SELECT value FROM json_each(?)){}", head,
                                      integrationId ? " AND COALESCE(integration_id, '') IN (?, '')" : ""));
  bindHead(q);
  q.bindNoCopy(headParams + 1, list);
  if (integrationId) q.bind(headParams + 2, *integrationId);
  q.exec();
}

}  // namespace

// ---- marks -------------------------------------------------------------------

Result<> SyncQueue::MarkItemsAsProcessed(std::span<const std::int64_t> ids, SyncControl& c) {
  const SysTime now = now_();
  const std::string stamp = formatSQLiteUTC(now);
  auto tx = store_.begin();
  if (!tx) return fail(wrap("failed to begin tx", tx.error()));
  auto r = sqliteTry([&] {
    // Only rows of the control's integration: ids start again at 1 after a reset,
    // so a batch that was in flight across one must not complete a newer row.
    updateByIds(tx->db(), "UPDATE sync_queue SET status = 'completed', updated_at = ?", 1,
                [&](SQLite::Statement& q) { q.bind(1, stamp); }, ids, &c.IntegrationID);
    writeControl(tx->db(), c, stamp);
  });
  if (!r) return r;
  if (auto done = tx->commit(); !done) return done;
  c.UpdatedAt = now;
  c.LastSyncAt = now;
  return {};
}

Result<> SyncQueue::MarkItemsAsError(std::span<const std::int64_t> ids, std::string_view message, bool countTry) {
  const std::string stamp = formatSQLiteUTC(now_());
  auto tx = store_.begin();
  if (!tx) return fail(wrap("failed to begin tx", tx.error()));
  auto r = sqliteTry([&] {
    updateByIds(tx->db(),
                "UPDATE sync_queue SET status = 'error', error_msg = ?, retry_count = retry_count + ?, updated_at = ?",
                3,
                [&](SQLite::Statement& q) {
                  q.bind(1, std::string(message));
                  q.bind(2, countTry ? 1 : 0);
                  q.bind(3, stamp);
                },
                ids);
  });
  if (!r) return r;
  return tx->commit();
}

// ---- control rows ------------------------------------------------------------

Result<SyncControl> SyncQueue::GetOrCreateSyncControl(const std::string& integrationId,
                                                      const std::string& entityType) {
  const SysTime now = now_();
  Lease lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), fmt::format("SELECT {} FROM sync_control WHERE integration_id = ? AND "
                                                "entity_type = ?",
                                                kControlColumns));
    q.bind(1, integrationId);
    q.bind(2, entityType);
    SyncControl c;
    if (q.executeStep()) return readControl(q);
    SQLite::Statement ins(lease.db(),
                          "INSERT INTO sync_control (integration_id, entity_type, initial_load_done, last_sync_id, "
                          "record_count) VALUES (?, ?, 0, 0, 0)");
    ins.bind(1, integrationId);
    ins.bind(2, entityType);
    ins.exec();
    c.ID = lease.db().getLastInsertRowid();
    c.IntegrationID = integrationId;
    c.EntityType = entityType;
    c.CreatedAt = now;
    c.UpdatedAt = now;
    return c;
  });
}

Result<> SyncQueue::UpdateSyncControl(SyncControl& c) {
  const SysTime now = now_();
  c.UpdatedAt = now;
  c.LastSyncAt = now;
  const std::string stamp = formatSQLiteUTC(now);
  Lease lease = store_.lease();
  return sqliteTry([&] { writeControl(lease.db(), c, stamp); });
}

Result<std::vector<SyncControl>> SyncQueue::ControlRows(const std::string& integrationId) {
  Lease lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        fmt::format("SELECT {} FROM sync_control WHERE integration_id = ?", kControlColumns));
    q.bind(1, integrationId);
    std::vector<SyncControl> rows;
    while (q.executeStep()) {
      try {
        rows.push_back(readControl(q));
      } catch (const std::exception&) {
        // An unreadable row is left out; the others still count.
      }
    }
    return rows;
  });
}

Result<> SyncQueue::ClearSyncControl(const std::string& integrationId) {
  Lease lease = store_.lease();
  auto n = queue_detail::deleteWhere(lease.db(), "DELETE FROM sync_control WHERE integration_id = ?", {integrationId});
  if (!n) return fail(n.error());
  return {};
}

}  // namespace livanto
