// Removal: an integration's rows (alone, or with the integration row itself), one
// entity type's rows, and the hourly purge of old completed rows in short
// statements. What is removed no longer counts for the duplicate rules (rule 5).
#include "capture/sync_queue.h"

#include <limits>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "base/logger.h"
#include "capture/sync_queue_parts.h"
#include "store/integration_registry.h"
#include "store/store.h"

namespace livanto {
namespace {

using queue_detail::deleteWhere;

// Rows a fold of the purge counts in one statement.
constexpr std::int64_t kFoldBatchRows = 20000;

Result<std::int64_t> purgeIn(SQLite::Database& db, const std::string& integrationId) {
  auto queue = queue_detail::deleteQueueRowsOf(db, "integration_id = ?", {integrationId});
  if (!queue) return fail(wrap("failed to purge sync_queue", queue.error()));
  auto control = deleteWhere(db, "DELETE FROM sync_control WHERE integration_id = ?", {integrationId});
  if (!control) return fail(wrap("failed to purge sync_control", control.error()));
  return *queue;
}

void logPurged(Logger& logger, const std::string& integrationId, std::int64_t removed) {
  logger.info("[Purge] Integration {}: {} items removidos da fila + sync_control limpo", integrationId, removed);
}

constexpr const char* kIntegrationRequired = "PurgeForIntegration: integrationID é obrigatório";

}  // namespace

// The completed rows are walked through idx_sync_queue_completed (partial, id) in id
// order, kPurgeBatchRows at a time: the first statement finds the id that ends the
// next batch, the second deletes the old rows up to it. Rows are inserted with
// ascending ids and created_at from the same clock, so a batch that removes nothing
// means the rest are younger, and the pass stops there instead of walking the whole
// recent week every hour; a row held back by a clock step is taken by a later pass.
Result<std::int64_t> SyncQueue::PurgeCompletedOlderThan(int days) {
  const std::string age = fmt::format("-{} days", days);
  // One cutoff for the whole pass: each batch's counts and delete see the same rows.
  auto cutoff = sqliteTry([&] {
    Lease lease = store_.lease();
    SQLite::Statement now(lease.db(), "SELECT datetime('now', ?)");
    now.bind(1, age);
    now.executeStep();
    return now.getColumn(0).getString();
  });
  if (!cutoff) return fail(cutoff.error());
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
      const std::int64_t n = queue_detail::deleteQueueRows(
          lease.db(), "status = 'completed' AND id > ? AND id <= ? AND created_at < ?", [&](SQLite::Statement& q) {
            q.bind(1, after);
            q.bind(2, upTo);
            q.bind(3, *cutoff);
          });
      removed += n;
      after = upTo;
      return {n, full};
    });
    if (!batch) return fail(batch.error());
    if (!batch->second || batch->first == 0) break;
  }
  // The counts: rows that no writer folded join them, kFoldBatchRows at a time
  // with the lease released between, and the keys whose rows are all gone
  // (purged, cleared, marked to another status) leave them.
  for (bool more = true; more;) {
    Lease lease = store_.lease();
    auto tidy = sqliteTry([&] {
      SQLite::Transaction tx(lease.db());
      more = queue_detail::foldNewRows(lease.db(), kFoldBatchRows);
      if (!more) lease.db().exec("DELETE FROM sync_queue_counts WHERE rows = 0");
      tx.commit();
    });
    if (!tidy) return fail(tidy.error());
  }
  return removed;
}

Result<std::int64_t> SyncQueue::PurgeForIntegration(const std::string& integrationId) {
  if (integrationId.empty()) return fail(kIntegrationRequired);
  std::int64_t removed = 0;
  {
    auto tx = store_.begin();
    if (!tx) return fail(wrap("failed to purge sync_queue", tx.error()));
    auto n = purgeIn(tx->db(), integrationId);
    if (!n) return fail(n.error());
    if (auto c = tx->commit(); !c) return fail(wrap("failed to purge sync_queue", c.error()));
    removed = *n;
  }
  logPurged(logger_, integrationId, removed);
  return removed;
}

Result<std::int64_t> SyncQueue::DeleteIntegration(IntegrationManager& integrations,
                                                   const std::string& integrationId) {
  if (integrationId.empty()) return fail(kIntegrationRequired);
  std::int64_t removed = 0;
  auto deleted = integrations.Delete(integrationId, [&](SQLite::Database& db) -> Result<> {
    auto n = purgeIn(db, integrationId);
    if (!n) return fail(n.error());
    removed = *n;
    return {};
  });
  if (!deleted) return fail(deleted.error());
  logPurged(logger_, integrationId, removed);
  return removed;
}

Result<std::int64_t> SyncQueue::ClearQueueForEntity(const std::string& integrationId, const std::string& entityType) {
  auto removed = [&] {
    Lease lease = store_.lease();
    return queue_detail::deleteQueueRowsOf(lease.db(), "integration_id = ? AND entity_type = ?", {integrationId, entityType});
  }();
  if (!removed) return fail(wrap(fmt::format("failed to clear queue for {}", entityType), removed.error()));
  logger_.info("[ClearQueue] Removidos {} registros (todos os status) de {} para integração {}", *removed, entityType,
               integrationId);
  return *removed;
}

}  // namespace livanto
