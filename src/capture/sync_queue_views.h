#pragma once
// The read side of the local change queue: the listings, counts and stats that
// the admin routes, the runs and the poll tick show of `sync_queue` and
// `sync_control`. It only reads, always on one of the store's read-only
// connections (StoreReader), so it never waits for a writer and sees only
// committed rows; SyncQueue (sync_queue.h) owns every write and the schema.
//
// What each read costs is what it shows, never what the queue holds:
// - every count reads the view `sync_queue_tally`: the rows of
//   `sync_queue_counts` (rows per integration, entity type, status and
//   creation day, kept exact by the queue's writers) and the rows inserted since
//   their last fold, found by id (sync_queue_tally.cpp): a few dozen rows,
//   whether the queue holds a hundred rows or millions;
// - the newest creation time of an entity type comes from the same view, the
//   counts keeping each key's newest row;
// - the listing walks idx_sync_queue_view (integration_id, entity_type, status,
//   updated_at, id) backwards from the newest row of each group of rows alike
//   in its first three columns that the filters allow (the groups found in the
//   tally), reading the rows it lists and one more per group;
// - one row by its primary key; the control rows by idx_sync_control_integration.
// A read that gives several figures takes them in one snapshot.
//
// Threads: safe from any thread, also while the caller holds the write lease.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/sync_queue.h"
#include "store/store.h"

namespace livanto {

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

class SyncQueueViews {
 public:
  explicit SyncQueueViews(StoreReader store) : store_(store) {}

  // ---- counts (sync_queue_tally) ----

  // Pending rows of the pair; rows of the pair in every status.
  Result<std::int64_t> countPending(std::string_view integrationId, std::string_view entityType);
  Result<std::int64_t> countRows(std::string_view integrationId, std::string_view entityType);
  Result<QueueStatusCounts> statusCounts(std::string_view integrationId);
  // Per entity type of this integration only, in entity type order; types
  // without rows are left out.
  Result<std::vector<QueueEntitySummary>> entitySummaries(std::string_view integrationId);
  // Rows per value of `column` among those of the integration and entity type
  // given ("" sets no filter), added into `counts`; values without rows are left
  // out, and a NULL status counts as "". On a failure `counts` is left as it was.
  Result<> CountQueueBy(QueueCountColumn column, std::string_view integrationId, std::string_view entityType,
                        std::map<std::string, std::int64_t>& counts);

  // ---- rows ----

  // Rows matching every filter given, the most recently changed first (then the
  // highest id), at most `limit`; every value bound.
  Result<std::vector<QueueRowView>> ListQueueRows(const QueueFilter& filter, int limit);
  // The row with its data; nullopt when there is none.
  Result<std::optional<QueueRowView>> GetQueueRow(std::int64_t id);

  // ---- what the stats and the consistency check start from ----

  // Every control row of the integration; a row that cannot be read is left out.
  Result<std::vector<SyncControl>> ControlRows(const std::string& integrationId);
  // One active integration (which one, with several, is not defined); nullopt
  // when none is active.
  Result<std::optional<std::string>> anyActiveIntegration();

 private:
  StoreReader store_;
};

}  // namespace livanto
