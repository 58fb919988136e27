// The queue's counts for the poll tick, the runs, the stats and the admin pages,
// read from sync_queue_tally (a few rows per integration and entity type) on a
// read connection; and the control rows and the active integration they start
// from.
#include "capture/sync_queue_views.h"

#include <exception>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "store/store.h"

namespace livanto {
namespace {

// The sum of `rows` over the integration's keys of one entity type, with
// `extra` ANDed in.
std::int64_t sumOfPair(SQLite::Database& db, std::string_view integrationId, std::string_view entityType,
                       std::string_view extra) {
  SQLite::Statement q(db, fmt::format("SELECT COALESCE(SUM(rows), 0) FROM sync_queue_tally WHERE integration_id = ? "
                                      "AND unowned = 0 AND entity_type = ?{}",
                                      extra));
  q.bind(1, std::string(integrationId));
  q.bind(2, std::string(entityType));
  q.executeStep();
  return q.getColumn(0).getInt64();
}

}  // namespace

Result<std::int64_t> SyncQueueViews::countPending(std::string_view integrationId, std::string_view entityType) {
  ReadLease lease = store_.read();
  return sqliteTry([&] { return sumOfPair(lease.db(), integrationId, entityType, " AND status = 'pending'"); });
}

Result<std::int64_t> SyncQueueViews::countRows(std::string_view integrationId, std::string_view entityType) {
  ReadLease lease = store_.read();
  return sqliteTry([&] { return sumOfPair(lease.db(), integrationId, entityType, ""); });
}

Result<QueueStatusCounts> SyncQueueViews::statusCounts(std::string_view integrationId) {
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    // Today is SQLite's own UTC date, as created_at's default writes it.
    SQLite::Statement q(lease.db(),
                        "SELECT COALESCE(SUM(CASE WHEN status = 'pending' THEN rows END), 0), "
                        "COALESCE(SUM(CASE WHEN status = 'completed' AND created_day = DATE('now') THEN rows END), 0), "
                        "COALESCE(SUM(CASE WHEN status = 'error' THEN rows END), 0) FROM sync_queue_tally "
                        "WHERE (integration_id = ? AND unowned = 0) OR unowned = 1");
    q.bind(1, std::string(integrationId));
    q.executeStep();
    return QueueStatusCounts{
        .pending = intCol(q, 0), .completedToday = intCol(q, 1), .errors = intCol(q, 2)};
  });
}

Result<std::vector<QueueEntitySummary>> SyncQueueViews::entitySummaries(std::string_view integrationId) {
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    SQLite::Database& db = lease.db();
    // The totals and each type's newest row from the same committed state.
    SQLite::Transaction snapshot(db);
    // Each type's newest row is the newest of its keys that hold rows (the view
    // gives each row not folded yet as a key of its own); where a delete may
    // have taken it since the last fold, the type's rows tell.
    SQLite::Statement q(db,
                        "SELECT entity_type, SUM(rows), SUM(CASE WHEN status = 'pending' THEN rows ELSE 0 END), "
                        "SUM(CASE WHEN status = 'completed' THEN rows ELSE 0 END), "
                        "SUM(CASE WHEN status = 'error' THEN rows ELSE 0 END), MAX(CASE WHEN rows > 0 THEN newest END), "
                        "EXISTS (SELECT 1 FROM sync_queue_stale s WHERE s.integration_id = t.integration_id AND "
                        "s.unowned = 0 AND s.entity_type = t.entity_type) FROM sync_queue_tally t "
                        "WHERE integration_id = ? AND unowned = 0 GROUP BY entity_type HAVING SUM(rows) > 0 "
                        "ORDER BY entity_type");
    q.bind(1, std::string(integrationId));
    SQLite::Statement newest(db, "SELECT MAX(created_at) FROM sync_queue WHERE integration_id = ? AND entity_type = ?");
    std::vector<QueueEntitySummary> out;
    while (q.executeStep()) {
      QueueEntitySummary s;
      s.entityType = textCol(q, 0);
      s.total = intCol(q, 1);
      s.pending = intCol(q, 2);
      s.completed = intCol(q, 3);
      s.errors = intCol(q, 4);
      s.newestCreatedAt = optTextCol(q, 5);
      if (q.getColumn(6).getInt64() != 0) {
        newest.reset();
        newest.bind(1, std::string(integrationId));
        newest.bind(2, s.entityType);
        if (newest.executeStep()) s.newestCreatedAt = optTextCol(newest, 0);
      }
      out.push_back(std::move(s));
    }
    newest.reset();
    q.reset();
    snapshot.commit();
    return out;
  });
}

Result<> SyncQueueViews::CountQueueBy(QueueCountColumn column, std::string_view integrationId,
                                      std::string_view entityType, std::map<std::string, std::int64_t>& counts) {
  const std::string_view col = column == QueueCountColumn::Status ? "status" : "entity_type";
  const std::string sql = fmt::format(
      "SELECT {0}, SUM(rows) FROM sync_queue_tally WHERE 1=1{1}{2} GROUP BY {0} HAVING SUM(rows) > 0", col,
      integrationId.empty() ? "" : " AND integration_id = ? AND unowned = 0",
      entityType.empty() ? "" : " AND entity_type = ?");
  ReadLease lease = store_.read();
  auto read = sqliteTry([&] {
    SQLite::Statement q(lease.db(), sql);
    int at = 0;
    if (!integrationId.empty()) q.bind(++at, std::string(integrationId));
    if (!entityType.empty()) q.bind(++at, std::string(entityType));
    std::map<std::string, std::int64_t> read;
    while (q.executeStep()) read[q.getColumn(0).getString()] += q.getColumn(1).getInt64();
    return read;
  });
  if (!read) return fail(read.error());
  for (const auto& [value, n] : *read) counts[value] += n;
  return {};
}

Result<std::vector<SyncControl>> SyncQueueViews::ControlRows(const std::string& integrationId) {
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        fmt::format("SELECT {} FROM sync_control WHERE integration_id = ?", kSyncControlColumns));
    q.bind(1, integrationId);
    std::vector<SyncControl> rows;
    while (q.executeStep()) {
      try {
        rows.push_back(readSyncControl(q));
      } catch (const std::exception&) {
        // An unreadable row is left out; the others still count.
      }
    }
    return rows;
  });
}

Result<std::optional<std::string>> SyncQueueViews::anyActiveIntegration() {
  ReadLease lease = store_.read();
  return sqliteTry([&]() -> std::optional<std::string> {
    SQLite::Statement q(lease.db(), "SELECT id FROM integrations WHERE status = 'active' LIMIT 1");
    if (!q.executeStep()) return std::nullopt;
    return textCol(q, 0);
  });
}

}  // namespace livanto
