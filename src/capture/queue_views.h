#pragma once
// QueueViews: the read side of the local change queue `sync_queue`, apart from
// its writer (SyncQueue, sync_queue.h). It writes nothing and holds only the
// store: the counts the poll tick, the runs and the status page ask for
// (queue_counts.cpp) and the admin queue page's listing, counts and one row
// (queue_views.cpp). The pair counts run on the store's connection, so they see
// what a writer just committed; the rest run on a read connection that never
// waits for a writer, each in one snapshot.
//
// The indexes it relies on, all made by SyncQueue::createTables:
//   idx_sync_queue_view (integration_id, entity_type, status, updated_at, id):
//     the listing, walked group by group, the admin counts, a pair's counts and
//     an integration's rows by entity type;
//   idx_sync_queue_integration (integration_id, status): an integration's rows
//     by status.
// A change to those indexes is a change to the cost of these reads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace livanto {

class Store;

// One queue row as the admin views list it: NULL columns kept apart from empty
// ones, the two times as stored. `Data` is read by the detail view only.
struct QueueRowView {
  std::int64_t ID = 0;
  std::optional<std::string> IntegrationID;
  std::string EntityType;
  std::string ExternalID;
  std::string ChangeType;
  std::string Data;
  std::optional<std::string> Checksum;
  std::string Status;
  std::optional<std::string> ErrorMsg;
  std::int64_t RetryCount = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// The filters of the admin listing; an empty text sets no filter.
struct QueueFilter {
  std::string IntegrationID;
  std::string EntityType;
  std::string Status;
};

// The columns the admin listing counts rows by.
enum class QueueCountColumn { Status, EntityType };

// One integration's rows by status, rows without an integration counted in.
struct QueueStatusCounts {
  std::int64_t pending = 0;
  std::int64_t completedToday = 0;  // completed rows queued on today's UTC date
  std::int64_t errors = 0;
};

// One entity type of one integration's queue.
struct QueueEntitySummary {
  std::string entityType;
  std::int64_t total = 0, pending = 0, completed = 0, errors = 0;
  std::optional<std::string> newestCreatedAt;  // SQLite's own text of MAX(created_at)
};

class QueueViews {
 public:
  explicit QueueViews(Store& store) : store_(store) {}

  // ---- counts ----

  // Pending rows of the pair.
  Result<std::int64_t> countPending(std::string_view integrationId, std::string_view entityType);
  // Rows of the pair in every status.
  Result<std::int64_t> countRows(std::string_view integrationId, std::string_view entityType);
  Result<QueueStatusCounts> statusCounts(std::string_view integrationId);
  // Per entity type, of this integration only.
  Result<std::vector<QueueEntitySummary>> entitySummaries(std::string_view integrationId);

  // ---- the admin views ----

  // Rows matching every filter given, the most recently changed first (then the
  // highest id), at most `limit`; every value bound. Under any filters it reads
  // about `limit` rows and one more for each group of rows alike in integration,
  // entity type and status, never every matching row.
  Result<std::vector<QueueRowView>> ListQueueRows(const QueueFilter& filter, int limit);
  // Rows per value of `column` among those of the integration and entity type
  // given ("" sets no filter), added into `counts`. On a failure `counts` keeps
  // the groups read before it.
  Result<> CountQueueBy(QueueCountColumn column, std::string_view integrationId, std::string_view entityType,
                        std::map<std::string, std::int64_t>& counts);
  // The row with its data; nullopt when there is none.
  Result<std::optional<QueueRowView>> GetQueueRow(std::int64_t id);

 private:
  Store& store_;
};

}  // namespace livanto
