// The queue and control-row operations of CDCEngine.
#include "capture/sync_queue.h"

#include <charconv>
#include <ctime>
#include <limits>
#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "capture/cdc_engine.h"
#include "base/logger.h"
#include "store/store.h"

namespace livanto {
namespace {


SysTime columnTime(const SQLite::Column& c) {
  if (c.isNull()) return SysTime{};
  return parseStoredTime(c.getString()).value_or(SysTime{});
}

}  // namespace

void to_json(nlohmann::json& j, const SyncQueueItem& it) {
  j = nlohmann::json{{"id", it.ID},
                     {"entity_type", it.EntityType},
                     {"external_id", it.ExternalID},
                     {"change_type", it.ChangeType},
                     {"data", it.Data},
                     {"checksum", it.Checksum},
                     {"integration_id", it.IntegrationID},
                     {"status", it.Status}};
  if (it.ErrorMsg) j["error_msg"] = *it.ErrorMsg;
  j["retry_count"] = it.RetryCount;
  j["created_at"] = formatRFC3339UTC(it.CreatedAt, 9);
  j["updated_at"] = formatRFC3339UTC(it.UpdatedAt, 9);
}

void to_json(nlohmann::json& j, const SyncControl& c) {
  j = nlohmann::json{{"id", c.ID},
                     {"integration_id", c.IntegrationID},
                     {"entity_type", c.EntityType},
                     {"initial_load_done", c.InitialLoadDone}};
  if (c.LastSyncAt) j["last_sync_at"] = formatRFC3339UTC(*c.LastSyncAt, 9);
  j["last_sync_id"] = c.LastSyncID;
  j["record_count"] = c.RecordCount;
  j["created_at"] = formatRFC3339UTC(c.CreatedAt, 9);
  j["updated_at"] = formatRFC3339UTC(c.UpdatedAt, 9);
}

// The newest counted row is found through idx_sync_queue_latest, newest first, so
// the check stays one indexed lookup however long the queue grows. Both the
// checksum and the data bytes must match: a checksum leaves some fields out, and a
// change to one of those must still reach the central service.
bool CDCEngine::alreadyQueued(SQLite::Database& tx, std::string_view integrationId, std::string_view entityType,
                              std::string_view externalId, std::string_view checksum, std::string_view data) {
  try {
    SQLite::Statement q(tx,
                        "SELECT checksum, data FROM sync_queue WHERE entity_type = ? AND external_id = ? "
                        "AND integration_id = ? AND status IN ('completed', 'pending') ORDER BY id DESC LIMIT 1");
    q.bind(1, std::string(entityType));
    q.bind(2, std::string(externalId));
    q.bind(3, std::string(integrationId));
    if (!q.executeStep()) return false;
    if (q.getColumn(0).isNull() || q.getColumn(1).isNull()) return false;
    return q.getColumn(0).getString() == checksum && q.getColumn(1).getString() == data;
  } catch (const std::exception&) {
    return false;
  }
}

Result<std::vector<SyncQueueItem>> CDCEngine::GetPendingItems(int limit) {
  // A read connection: the selection never waits for a reader's transaction.
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "SELECT q.id, q.entity_type, q.external_id, q.change_type, q.data, q.checksum, "
                        "q.integration_id, q.status, q.error_msg, q.retry_count, q.created_at, q.updated_at "
                        "FROM sync_queue q LEFT JOIN integrations i ON i.id = q.integration_id "
                        "WHERE q.status IN ('pending', 'error') AND q.retry_count < 3 "
                        "AND (q.integration_id IS NULL OR q.integration_id = '' OR i.status = 'active') "
                        "ORDER BY q.id LIMIT ?");
    q.bind(1, limit);
    std::vector<SyncQueueItem> items;
    while (q.executeStep()) {
      SyncQueueItem it;
      it.ID = q.getColumn(0).getInt64();
      it.EntityType = textCol(q, 1);
      it.ExternalID = textCol(q, 2);
      it.ChangeType = textCol(q, 3);
      it.Data = textCol(q, 4);
      it.Checksum = textCol(q, 5);
      it.IntegrationID = textCol(q, 6);
      it.Status = textCol(q, 7);
      if (!q.getColumn(8).isNull()) it.ErrorMsg = q.getColumn(8).getString();
      it.RetryCount = q.getColumn(9).getInt();
      it.CreatedAt = columnTime(q.getColumn(10));
      it.UpdatedAt = columnTime(q.getColumn(11));
      items.push_back(std::move(it));
    }
    return items;
  });
}

Result<> CDCEngine::MarkItemAsProcessed(std::int64_t id) {
  const std::string now = formatSQLiteUTC(now_());
  Lease lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), "UPDATE sync_queue SET status = 'completed', updated_at = ? WHERE id = ?");
    q.bind(1, now);
    q.bind(2, static_cast<std::int64_t>(id));
    q.exec();
  });
}

Result<> CDCEngine::MarkItemAsError(std::int64_t id, std::string_view message) {
  const std::string now = formatSQLiteUTC(now_());
  Lease lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "UPDATE sync_queue SET status = 'error', error_msg = ?, retry_count = retry_count + 1, "
                        "updated_at = ? WHERE id = ?");
    q.bind(1, std::string(message));
    q.bind(2, now);
    q.bind(3, static_cast<std::int64_t>(id));
    q.exec();
  });
}

Result<std::int64_t> CDCEngine::PurgeForIntegration(const std::string& integrationId) {
  if (integrationId.empty()) return fail("PurgeForIntegration: integrationID é obrigatório");
  std::int64_t removed = 0;
  {
    Lease lease = store_.lease();
    auto queue = sqliteTry([&] {
      SQLite::Statement q(lease.db(), "DELETE FROM sync_queue WHERE integration_id = ?");
      q.bind(1, integrationId);
      return static_cast<std::int64_t>(q.exec());
    });
    if (!queue) return fail(wrap("failed to purge sync_queue", queue.error()));
    removed = *queue;
    auto control = sqliteTry([&] {
      SQLite::Statement q(lease.db(), "DELETE FROM sync_control WHERE integration_id = ?");
      q.bind(1, integrationId);
      q.exec();
    });
    if (!control) {
      // The queue rows are gone already; the caller only logs this and the next
      // purge (or the restart's re-creation) clears the control rows.
      return fail(wrap("failed to purge sync_control", control.error()));
    }
  }
  logger_.info("[Purge] Integration {}: {} items removidos da fila + sync_control limpo", integrationId, removed);
  return removed;
}

Result<std::int64_t> CDCEngine::ClearQueueForEntity(const std::string& integrationId, const std::string& entityType) {
  auto removed = [&] {
    Lease lease = store_.lease();
    return sqliteTry([&] {
      SQLite::Statement q(lease.db(), "DELETE FROM sync_queue WHERE integration_id = ? AND entity_type = ?");
      q.bind(1, integrationId);
      q.bind(2, entityType);
      return static_cast<std::int64_t>(q.exec());
    });
  }();
  if (!removed) return fail(wrap(fmt::format("failed to clear queue for {}", entityType), removed.error()));
  logger_.info("[ClearQueue] Removidos {} registros (todos os status) de {} para integração {}", *removed, entityType,
               integrationId);
  return *removed;
}

// The completed rows are walked through idx_sync_queue_status (status, id) in id
// order, kPurgeBatchRows at a time: the first statement finds the id that ends the
// next batch, the second deletes the old rows up to it. Rows are inserted with
// ascending ids and created_at from the same clock, so a batch that removes nothing
// means the rest are younger, and the pass stops there instead of walking the whole
// recent week every hour; a row held back by a clock step is taken by a later pass.
Result<std::int64_t> CDCEngine::PurgeCompletedOlderThan(int days) {
  const std::string age = fmt::format("-{} days", days);
  std::int64_t removed = 0;
  std::int64_t after = 0;  // ids are positive
  for (;;) {
    Lease lease = store_.lease();
    auto batch = sqliteTry([&]() -> std::pair<std::int64_t, bool> {
      SQLite::Statement end(lease.db(),
                            "SELECT id FROM sync_queue WHERE status = 'completed' AND id > ? "
                            "ORDER BY id LIMIT 1 OFFSET ?");
      end.bind(1, after);
      end.bind(2, kPurgeBatchRows - 1);
      const bool full = end.executeStep();
      const std::int64_t upTo = full ? end.getColumn(0).getInt64() : std::numeric_limits<std::int64_t>::max();
      SQLite::Statement del(lease.db(),
                            "DELETE FROM sync_queue WHERE status = 'completed' AND id > ? AND id <= ? "
                            "AND created_at < datetime('now', ?)");
      del.bind(1, after);
      del.bind(2, upTo);
      del.bind(3, age);
      const std::int64_t n = del.exec();
      removed += n;
      after = upTo;
      return {n, full};
    });
    if (!batch) return fail(batch.error());
    if (!batch->second || batch->first == 0) return removed;
  }
}

namespace {

// Columns 0..10 of the admin views: id, integration_id, entity_type, external_id,
// change_type, status, checksum, error_msg, retry_count, created_at, updated_at.
constexpr std::string_view kViewColumns =
    "id, integration_id, entity_type, external_id, change_type, status, checksum, error_msg, retry_count, "
    "created_at, updated_at";

QueueRowView readViewRow(SQLite::Statement& q) {
  QueueRowView r;
  r.ID = q.getColumn(0).getInt64();
  r.IntegrationID = optTextCol(q, 1);
  r.EntityType = textCol(q, 2);
  r.ExternalID = textCol(q, 3);
  r.ChangeType = textCol(q, 4);
  r.Status = textCol(q, 5);
  r.Checksum = optTextCol(q, 6);
  r.ErrorMsg = optTextCol(q, 7);
  r.RetryCount = intCol(q, 8);
  r.CreatedAt = textCol(q, 9);
  r.UpdatedAt = textCol(q, 10);
  return r;
}

}  // namespace

// The order is served by idx_sync_queue_recent (updated_at, id), read backwards,
// so the listing stops after `limit` rows however long the queue is.
Result<std::vector<QueueRowView>> CDCEngine::ListQueueRows(const QueueFilter& f, int limit) {
  std::string sql = fmt::format("SELECT {} FROM sync_queue WHERE 1=1", kViewColumns);
  std::vector<std::string> args;
  if (!f.IntegrationID.empty()) sql += " AND integration_id = ?", args.push_back(f.IntegrationID);
  if (!f.EntityType.empty()) sql += " AND entity_type = ?", args.push_back(f.EntityType);
  if (!f.Status.empty()) sql += " AND status = ?", args.push_back(f.Status);
  sql += " ORDER BY updated_at DESC, id DESC LIMIT ?";
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), sql);
    int i = 1;
    for (const auto& a : args) q.bind(i++, a);
    q.bind(i, limit);
    std::vector<QueueRowView> rows;
    while (q.executeStep()) rows.push_back(readViewRow(q));
    return rows;
  });
}

Result<> CDCEngine::CountQueueBy(QueueCountColumn column, std::string_view integrationId,
                                 std::string_view entityType, std::map<std::string, std::int64_t>& counts) {
  const std::string_view col = column == QueueCountColumn::Status ? "status" : "entity_type";
  std::string sql = fmt::format("SELECT {}, COUNT(*) FROM sync_queue WHERE 1=1", col);
  std::vector<std::string> args;
  if (!integrationId.empty()) sql += " AND integration_id = ?", args.emplace_back(integrationId);
  if (!entityType.empty()) sql += " AND entity_type = ?", args.emplace_back(entityType);
  sql += fmt::format(" GROUP BY {}", col);
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), sql);
    int i = 1;
    for (const auto& a : args) q.bind(i++, a);
    while (q.executeStep()) {
      if (q.getColumn(0).isNull()) throw std::runtime_error(fmt::format("NULL {} in sync_queue", col));
      counts[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    }
  });
}

Result<std::optional<QueueRowView>> CDCEngine::GetQueueRow(std::int64_t id) {
  ReadLease lease = store_.read();
  return sqliteTry([&]() -> std::optional<QueueRowView> {
    SQLite::Statement q(lease.db(), fmt::format("SELECT {}, data FROM sync_queue WHERE id = ?", kViewColumns));
    q.bind(1, static_cast<std::int64_t>(id));
    if (!q.executeStep()) return std::nullopt;
    QueueRowView r = readViewRow(q);
    r.Data = textCol(q, 11);
    return r;
  });
}

Result<SyncControl> CDCEngine::GetOrCreateSyncControl(const std::string& integrationId,
                                                      const std::string& entityType) {
  const SysTime now = now_();
  Lease lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "SELECT id, integration_id, entity_type, initial_load_done, last_sync_at, last_sync_id, "
                        "record_count, created_at, updated_at FROM sync_control "
                        "WHERE integration_id = ? AND entity_type = ?");
    q.bind(1, integrationId);
    q.bind(2, entityType);
    SyncControl c;
    if (q.executeStep()) {
      c.ID = q.getColumn(0).getInt64();
      c.IntegrationID = textCol(q, 1);
      c.EntityType = textCol(q, 2);
      c.InitialLoadDone = q.getColumn(3).getInt() != 0;
      if (!q.getColumn(4).isNull()) c.LastSyncAt = parseStoredTime(q.getColumn(4).getString());
      c.LastSyncID = q.getColumn(5).getInt64();
      c.RecordCount = q.getColumn(6).getInt64();
      c.CreatedAt = columnTime(q.getColumn(7));
      c.UpdatedAt = columnTime(q.getColumn(8));
      return c;
    }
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

Result<> CDCEngine::UpdateSyncControl(SyncControl& c) {
  const SysTime now = now_();
  c.UpdatedAt = now;
  c.LastSyncAt = now;
  const std::string stamp = formatSQLiteUTC(now);
  Lease lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "UPDATE sync_control SET initial_load_done = ?, last_sync_at = ?, last_sync_id = ?, "
                        "record_count = ?, updated_at = ? WHERE id = ?");
    q.bind(1, c.InitialLoadDone ? 1 : 0);
    q.bind(2, stamp);
    q.bind(3, static_cast<std::int64_t>(c.LastSyncID));
    q.bind(4, static_cast<std::int64_t>(c.RecordCount));
    q.bind(5, stamp);
    q.bind(6, static_cast<std::int64_t>(c.ID));
    q.exec();
  });
}

void CDCEngine::queueImageUpload(SQLite::Database* tx, std::string_view integrationId, std::string_view table,
                                 std::string_view guid) {
  if (guid.empty() || table.empty() || integrationId.empty()) return;
  auto insert = [&](SQLite::Database& db) {
    return sqliteTry([&] {
      SQLite::Statement q(db,
                          "INSERT INTO image_uploads (guid, entity, integration_id, status, created_at, updated_at) "
                          "VALUES (?, ?, ?, 'pending', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) "
                          "ON CONFLICT(guid) DO NOTHING");
      q.bind(1, std::string(guid));
      q.bind(2, std::string(table));
      q.bind(3, std::string(integrationId));
      q.exec();
    });
  };
  Result<> r;
  if (tx) {
    r = insert(*tx);
  } else {
    Lease lease = store_.lease();
    r = insert(lease.db());
  }
  if (!r) logger_.warn("[image-uploader] enqueue {}/{}: {}", table, guid, r.error());
}

}  // namespace livanto
