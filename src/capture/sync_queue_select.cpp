// The upload selection: the active integrations, and the rows of one
// integration that may be sent, oldest first, read on a read connection through
// idx_sync_queue_sendable, so a tick costs the batch it takes, never the backlog.
#include "capture/sync_queue.h"

#include <algorithm>
#include <optional>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "capture/sync_queue_parts.h"
#include "store/store.h"

namespace livanto {
namespace {

// The selection names the index: the planner would pick it today, but a queue
// whose statistics one day favoured idx_sync_queue_integration would walk every
// pending row of the integration again. The WHERE must imply the index's own, or
// the statement does not prepare.
constexpr std::string_view kSendable = "status IN ('pending', 'error') AND retry_count < 3";
constexpr std::string_view kSendableIndex = "idx_sync_queue_sendable";

// A text column into `out`, "" when NULL: one copy, straight from SQLite's buffer.
void readText(const SQLite::Column& c, std::string& out) {
  if (c.isNull()) return out.clear();
  out.assign(c.getText(), static_cast<std::size_t>(c.getBytes()));
}

// The upload selection reads a batch of these at every tick, so no column passes
// through a temporary string on its way.
SyncQueueItem readItem(SQLite::Statement& q) {
  SyncQueueItem it;
  it.ID = q.getColumn(0).getInt64();
  readText(q.getColumn(1), it.EntityType);
  readText(q.getColumn(2), it.ExternalID);
  readText(q.getColumn(3), it.ChangeType);
  readText(q.getColumn(4), it.Data);
  readText(q.getColumn(5), it.Checksum);
  readText(q.getColumn(6), it.IntegrationID);
  readText(q.getColumn(7), it.Status);
  if (const SQLite::Column e = q.getColumn(8); !e.isNull()) readText(e, it.ErrorMsg.emplace());
  it.RetryCount = q.getColumn(9).getInt();
  it.CreatedAt = queue_detail::columnTime(q.getColumn(10));
  it.UpdatedAt = queue_detail::columnTime(q.getColumn(11));
  return it;
}

}  // namespace

Result<std::vector<std::string>> SyncQueue::activeIntegrations() {
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), "SELECT id FROM integrations WHERE status = 'active' ORDER BY rowid");
    std::vector<std::string> ids;
    while (q.executeStep()) ids.push_back(textCol(q, 0));
    return ids;
  });
}

Result<std::vector<SyncQueueItem>> SyncQueue::GetPendingItems(std::string_view integrationId, int limit) {
  constexpr int kReserveRows = 10000;
  constexpr std::string_view kColumns =
      "id, entity_type, external_id, change_type, data, checksum, integration_id, status, error_msg, retry_count, "
      "created_at, updated_at";
  const auto owned = [&](std::string_view owner) {
    return fmt::format("SELECT {} FROM sync_queue INDEXED BY {} WHERE {} AND {} ORDER BY id LIMIT ?", kColumns,
                       kSendableIndex, owner, kSendable);
  };
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    std::vector<SyncQueueItem> items;
    // Room for a whole batch up front: growing a vector of rows moves every row
    // taken so far, a batch of 5,000 about a dozen times.
    items.reserve(static_cast<std::size_t>(std::clamp(limit, 0, kReserveRows)));
    // Appends the rows of one bounded walk of the index, oldest first.
    const auto take = [&](const std::string& sql, std::optional<std::string_view> owner) {
      SQLite::Statement q(lease.db(), sql);
      int at = 0;
      if (owner) q.bind(++at, std::string(*owner));
      q.bind(++at, limit);
      while (q.executeStep()) items.push_back(readItem(q));
    };
    if (!integrationId.empty()) {
      take(owned("integration_id = ?"), integrationId);
      return items;
    }
    // Rows without an integration carry NULL or the empty id: one bounded walk of
    // the index for each, read in one snapshot and merged here by id. A UNION ALL
    // of the two would sort each walk again in a temporary b-tree, whose set-up and
    // release cost more than the rows of a small batch.
    SQLite::Transaction snapshot(lease.db());
    take(owned("integration_id IS NULL"), std::nullopt);
    const auto nulls = static_cast<std::ptrdiff_t>(items.size());
    take(owned("integration_id = ''"), std::nullopt);
    snapshot.commit();
    std::inplace_merge(items.begin(), items.begin() + nulls, items.end(),
                       [](const SyncQueueItem& a, const SyncQueueItem& b) { return a.ID < b.ID; });
    if (limit >= 0 && items.size() > static_cast<std::size_t>(limit))
      items.erase(items.begin() + limit, items.end());
    return items;
  });
}

}  // namespace livanto
