// The queue's counts for the poll tick, the runs and the status pages: an
// entity type's pending rows and all its rows on the store's connection, an
// integration's rows by status and by entity type on a read connection.
#include "capture/sync_queue.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "store/store.h"

namespace livanto {

Result<std::int64_t> SyncQueue::countPending(std::string_view integrationId, std::string_view entityType) {
  Lease lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "SELECT COUNT(*) FROM sync_queue WHERE entity_type = ? AND integration_id = ? AND "
                        "status = 'pending'");
    q.bind(1, std::string(entityType));
    q.bind(2, std::string(integrationId));
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

Result<std::int64_t> SyncQueue::countRows(std::string_view integrationId, std::string_view entityType) {
  Lease lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), "SELECT COUNT(*) FROM sync_queue WHERE entity_type = ? AND integration_id = ?");
    q.bind(1, std::string(entityType));
    q.bind(2, std::string(integrationId));
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

Result<QueueStatusCounts> SyncQueue::statusCounts(std::string_view integrationId) {
  ReadLease lease = store_.read();
  auto count = [&](const char* sql) {
    return sqliteTry([&]() -> std::int64_t {
      SQLite::Statement q(lease.db(), sql);
      q.bind(1, std::string(integrationId));
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
  };
  QueueStatusCounts out;
  auto pending =
      count("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending' AND (integration_id = ? OR integration_id IS NULL)");
  if (!pending) return fail(pending.error());
  auto today = count(
      "SELECT COUNT(*) FROM sync_queue WHERE status = 'completed' AND DATE(created_at) = DATE('now') "
      "AND (integration_id = ? OR integration_id IS NULL)");
  if (!today) return fail(today.error());
  auto errors =
      count("SELECT COUNT(*) FROM sync_queue WHERE status = 'error' AND (integration_id = ? OR integration_id IS NULL)");
  if (!errors) return fail(errors.error());
  out.pending = *pending;
  out.completedToday = *today;
  out.errors = *errors;
  return out;
}

Result<std::vector<QueueEntitySummary>> SyncQueue::entitySummaries(std::string_view integrationId) {
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "SELECT entity_type, COUNT(*), SUM(CASE WHEN status = 'pending' THEN 1 ELSE 0 END), "
                        "SUM(CASE WHEN status = 'completed' THEN 1 ELSE 0 END), "
                        "SUM(CASE WHEN status = 'error' THEN 1 ELSE 0 END), MAX(created_at) "
                        "FROM sync_queue WHERE integration_id = ? GROUP BY entity_type");
    q.bind(1, std::string(integrationId));
    std::vector<QueueEntitySummary> out;
    while (q.executeStep()) {
      QueueEntitySummary s;
      s.entityType = textCol(q, 0);
      s.total = intCol(q, 1);
      s.pending = intCol(q, 2);
      s.completed = intCol(q, 3);
      s.errors = intCol(q, 4);
      s.newestCreatedAt = optTextCol(q, 5);
      out.push_back(std::move(s));
    }
    return out;
  });
}

}  // namespace livanto
