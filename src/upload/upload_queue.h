#pragma once
// What the uploader needs of the local change queue (sync_queue) and of the
// per-entity upload state (sync_control), and the SQLite implementation over the
// shared store. Batch operations write all their rows in one transaction, so a
// batch of thousands of rows costs one commit, not thousands.
//
// The tables belong to change capture, which creates them; this layer only reads
// and updates rows. Safe from any thread (each operation leases the store).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"

namespace livanto {

class Store;

// One queue row as the uploader reads it.
struct QueuedRow {
  std::int64_t ID = 0;
  std::string EntityType;
  std::string ExternalID;
  std::string ChangeType;
  std::string Data;
  std::string Checksum;
  std::string IntegrationID;  // empty for a row without one
};

// The sync_control row of one (integration, entity type).
struct EntityControl {
  std::int64_t ID = 0;
  bool InitialLoadDone = false;
  std::int64_t LastSyncID = 0;
  std::int64_t RecordCount = 0;
};

class UploadQueue {
 public:
  virtual ~UploadQueue() = default;
  // Pending and failed rows with fewer than 3 tries, of active integrations or
  // without one, ascending id, at most `limit`.
  virtual Result<std::vector<QueuedRow>> GetPendingItems(int limit) = 0;
  // The pair's control row, made (initial load not done, counters 0) when missing.
  virtual Result<EntityControl> GetOrCreateSyncControl(std::string_view integrationId,
                                                       std::string_view entityType) = 0;
  // One transaction: every row completed and the control row written (its last
  // sync and update times stamped now). On failure nothing is written, so the
  // rows are taken again by a later tick.
  virtual Result<> CommitAccepted(std::span<const std::int64_t> ids, const EntityControl& control) = 0;
  // One transaction: every row "error" with the message; the retry count grows
  // only when `countTry` (a refusal of the rows, not an outage).
  virtual Result<> MarkFailed(std::span<const std::int64_t> ids, std::string_view message, bool countTry) = 0;
};

class SqliteUploadQueue : public UploadQueue {
 public:
  explicit SqliteUploadQueue(Store& store) : store_(store) {}
  Result<std::vector<QueuedRow>> GetPendingItems(int limit) override;
  Result<EntityControl> GetOrCreateSyncControl(std::string_view integrationId, std::string_view entityType) override;
  Result<> CommitAccepted(std::span<const std::int64_t> ids, const EntityControl& control) override;
  Result<> MarkFailed(std::span<const std::int64_t> ids, std::string_view message, bool countTry) override;

 private:
  Store& store_;
};

}  // namespace livanto
