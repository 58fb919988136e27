#pragma once
// The local change queue `sync_queue` and the per-entity upload state
// `sync_control`. SyncQueue owns every write to both tables and their schema: the
// readers and the deletion drain queue through its Writer, the uploader selects
// and marks, the runs and the routes clear and purge, all through it. Beside the
// rows it keeps `sync_queue_counts` (rows per integration, entity type, status
// and creation day) in the transactions that change them (sync_queue_tally.cpp):
// a status changes only through its marks. What the admin routes, the runs and
// the poll tick show of the queue is read by SyncQueueViews (sync_queue_views.h).
//
// Every row keeps `read_at`, the ERP clock reading its reader took before reading
// (every version stamped at or before it had committed by then: see takeReadTime
// in reader_frame.h). One version of an ERP row is queued once, whichever path
// read it: a record put with `dedupe` is already queued, and skipped, by these
// duplicate rules, which comments and tests name by number. They read the rows of
// the record's integration, entity type and external id, newest first, the rows
// the writer's own transaction inserted included.
//   1. Same data: the newest live row carries exactly the record's data bytes.
//      Every path; the only test where no stamp exists (full pulls, whole-table
//      reads).
//   2. Read by another reader: the newest live row has another change type (a
//      load's row met by a change poll) and a read time no earlier than the
//      record's `sync_timestamp`, both to the second. That reader's record has
//      another shape, but it read this very version. A row of the record's own
//      change type, a row without a read time, or a stamp that is no date-time
//      is left to rule 1 (which also sees a change whose stamp lies in the past).
//   3. Only the newest live row decides. "Live" is pending, completed, or error
//      with tries left (retry_count < kQueueMaxTries): a row waiting out an
//      outage is no reason for a second copy, and an older row of the same data
//      is none either (A, then B, then A again is queued).
//   4. Retired rows: a row the central service refused on each of its tries no
//      longer stands for what that service holds, but its version has been
//      handled. A retired row newer than the newest live one that holds the
//      record's version (by rule 1 or 2) makes the record a duplicate, so a
//      refused version is queued again only once its ERP row changes, or after
//      rule 5.
//   5. Removed rows count for nothing: once a forced re-read (a replacing
//      writer, in its own transaction, before its first put), ClearQueueForEntity
//      or the purge of old completed rows has removed them, an unchanged record
//      is queued again.
//   6. Tombstones are put without rules 1-4 and carry no read time (a deletion
//      is no read of a version); the deletion drain asks ChecksumLookup::exists
//      instead: a tombstone of the same checksum in any status, "error" included,
//      is not queued twice.
//   7. A doubt queues: a row that cannot be read, or a lookup that fails, counts
//      as absent, so a doubtful record is queued, never dropped.
//
// Threads: operations without a Transaction lease the store's one connection, so
// they are safe from any thread but never while the caller holds a lease or a
// Transaction; the upload selection reads on a read connection and never waits
// for a writer. A Writer
// and the operations taking a Transaction run on the caller's transaction and
// thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time_util.h"
#include "store/stored_time.h"  // parseStoredTime, shared with the registries

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace livanto {
namespace queue_detail {
class RawStatement;
class PutKeys;
}

class IntegrationManager;
class Logger;
class Store;
class Transaction;

// Change types written by the readers and the deletion drain.
inline constexpr std::string_view kChangeInsert = "INSERT";
inline constexpr std::string_view kChangeUpdate = "UPDATE";
inline constexpr std::string_view kChangeDelete = "DELETE";

// Queue statuses.
inline constexpr std::string_view kQueuePending = "pending";
inline constexpr std::string_view kQueueCompleted = "completed";
inline constexpr std::string_view kQueueError = "error";

// Failed sends after which a row is no longer offered (nor live).
inline constexpr int kQueueMaxTries = 3;

// The ERP clock reading before a reader's reads, as the ERP writes date-times
// ("YYYY-MM-DD HH:MM:SS"); nullopt when it could not be taken.
using ReadTime = std::optional<std::string>;

// How one call of an initial loader queues.
struct QueueContext {
  // Remove the entity's rows of the integration in the same transaction as the
  // first new ones (a forced re-read): a crash leaves the old rows or the new.
  bool replace = false;
  // Once asked (the run the load belongs to was aborted), a stream load ends at
  // the next block of rows with kLoadStopped, rolling back what it had not
  // committed, so it stops holding the store within one block.
  std::stop_token stop{};
};

// Error kind of a load ended by its context's stop; recognise it with err.is().
inline constexpr std::string_view kLoadStopped = "load_stopped";

struct SyncQueueItem {
  std::int64_t ID = 0;
  std::string EntityType;
  std::string ExternalID;
  std::string ChangeType;
  std::string Data;  // the record's JSON text
  std::string Checksum;
  std::string IntegrationID;  // "" for a row without one
  std::string Status;
  std::optional<std::string> ErrorMsg;
  int RetryCount = 0;
  SysTime CreatedAt{};
  SysTime UpdatedAt{};
};

struct SyncControl {
  std::int64_t ID = 0;
  std::string IntegrationID;
  std::string EntityType;
  bool InitialLoadDone = false;
  std::optional<SysTime> LastSyncAt;
  std::int64_t LastSyncID = 0;
  std::int64_t RecordCount = 0;
  SysTime CreatedAt{};
  SysTime UpdatedAt{};
};

// Keys "id", "entity_type", "external_id", "change_type", "data", "checksum",
// "integration_id", "status", "error_msg" (left out when absent), "retry_count",
// "created_at", "updated_at"; times in RFC 3339 UTC.
void to_json(nlohmann::json& j, const SyncQueueItem& item);
// Keys "id", "integration_id", "entity_type", "initial_load_done", "last_sync_at"
// (left out when absent), "last_sync_id", "record_count", "created_at", "updated_at".
void to_json(nlohmann::json& j, const SyncControl& c);

// The columns of a control row, in the order readSyncControl takes them.
extern const std::string_view kSyncControlColumns;
// The control row at the statement's current step, selected as kSyncControlColumns.
SyncControl readSyncControl(SQLite::Statement& q);

class SyncQueue {
 public:
  using Clock = std::function<SysTime()>;

  // `now` stamps the marks and control rows; it defaults to the system clock.
  SyncQueue(Store& store, Logger& logger, Clock now = {});

  // ---- schema (run by CDCEngine::SetupCDCTables) ----

  // Creates the queue with its indexes, adds `read_at` to a queue made without it,
  // and creates sync_control; everything IF NOT EXISTS, rows kept. The failing
  // statement's error as SQLite gives it.
  Result<> createTables();
  // Drops and creates sync_control in one transaction: a failure keeps the old table.
  Result<> recreateControlTable();

  // ---- queueing ----

  // One prepared insert of one integration, entity type and change type on the
  // caller's transaction, with the duplicate rules of this file.
  class Writer {
   public:
    enum class Outcome { Queued, Duplicate, Failed };
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    // Inserts the record unless `dedupe` and duplicate rules 1-4 find its version
    // queued. `stamp` is the ERP row's sync_timestamp text when the read saw it,
    // else empty. `error` receives an insert's failure text.
    Outcome put(std::string_view externalId, std::string_view data, std::string_view checksum,
                std::string_view stamp, bool dedupe, std::string* error = nullptr);
    // Duplicate rules 1-4 alone; sees the rows this transaction inserted. Never
    // fails (rule 7).
    bool alreadyQueued(std::string_view externalId, std::string_view data, std::string_view stamp);
    // Fails while the integration row is missing ("integração <id> não existe mais"):
    // queueing for a deleted integration must not commit.
    Result<> checkIntegration();
    // Rows removed by a replacing open.
    std::int64_t replaced() const { return replaced_; }
    // Set once an insert failed because the store itself did (kErrStoreUnavailable):
    // the transaction cannot commit, and every later insert would fail alike.
    const std::optional<Error>& storeFailure() const { return storeFailure_; }
    // Finalizes the statements and folds the transaction's new rows into the
    // counts; call before the transaction commits.
    void close();

   private:
    friend class SyncQueue;
    Writer() = default;
    SQLite::Database* db_ = nullptr;
    std::string integrationId_, entityType_, changeType_;
    ReadTime readAt_;
    std::unique_ptr<queue_detail::RawStatement> insert_;
    std::unique_ptr<SQLite::Statement> latest_;
    // What this writer put, while the key held no row of another's (none then).
    std::unique_ptr<queue_detail::PutKeys> putKeys_;
    std::int64_t replaced_ = 0;
    std::optional<Error> storeFailure_;
  };

  // The writer of (integration, entity type) on `tx`, for "INSERT", "UPDATE" or
  // "DELETE" rows read at `readAt` (none for tombstones: duplicate rule 6). With
  // `replace`, every row of the pair is removed first, in `tx` (rule 5). A
  // transaction has at most one writer of a pair: a writer that began on a pair
  // without rows answers the duplicate rules from what it put itself.
  Result<Writer> writer(Transaction& tx, std::string integrationId, std::string entityType,
                        std::string_view changeType, ReadTime readAt, bool replace = false);

  // Duplicate rules 1-4 for many records of one (integration, entity type) on a
  // handle of the caller's, a read connection say, its statement prepared once:
  // what a change poll asks before it takes the store, so a poll that finds
  // every record queued already never holds the write connection. The answer is
  // the queue's as committed when asked; a record found absent is asked again by
  // the writer that puts it. Never fails (rule 7: a doubt answers absent).
  class DuplicateCheck {
   public:
    DuplicateCheck(SQLite::Database& db, std::string integrationId, std::string entityType,
                   std::string_view changeType);
    DuplicateCheck(DuplicateCheck&&) noexcept;
    ~DuplicateCheck();
    bool queued(std::string_view externalId, std::string_view data, std::string_view stamp);

   private:
    std::string integrationId_, entityType_, changeType_;
    std::unique_ptr<SQLite::Statement> latest_;  // none when it could not be prepared
  };

  // Duplicate rules 1-4 on any handle (tests; one-off checks), for a record of
  // `changeType`; never fails (rule 7).
  static bool alreadyQueued(SQLite::Database& db, std::string_view integrationId, std::string_view entityType,
                            std::string_view externalId, std::string_view data, std::string_view stamp = {},
                            std::string_view changeType = kChangeUpdate);

  // Tombstones name their deletion by checksum. The two questions a drain asks of
  // each of its tombstones, both prepared once on the caller's transaction: a row
  // of that checksum exists in any status (duplicate rule 6), and how many of
  // them are settled: delivered, or refused by the central service on each of
  // their tries.
  class ChecksumLookup {
   public:
    ChecksumLookup(ChecksumLookup&&) noexcept;
    ChecksumLookup& operator=(ChecksumLookup&&) noexcept;
    ~ChecksumLookup();

    Result<bool> exists(std::string_view integrationId, std::string_view entityType, std::string_view externalId,
                        std::string_view checksum);
    Result<std::int64_t> settled(std::string_view integrationId, std::string_view entityType,
                                 std::string_view externalId, std::string_view checksum);
    // Finalizes the statements; call before the transaction commits.
    void close();

   private:
    friend class SyncQueue;
    ChecksumLookup() = default;
    std::unique_ptr<SQLite::Statement> exists_, settled_;
  };
  Result<ChecksumLookup> checksumLookup(Transaction& tx);

  // ---- upload ----

  // Ids of the active integrations, whose rows may be sent.
  Result<std::vector<std::string>> activeIntegrations();
  // Up to `limit` rows of one integration ("" = rows without one, NULL or empty)
  // that may be sent: pending, or error with tries left; oldest first. Walks
  // idx_sync_queue_sendable (named in the query) from the integration's oldest such
  // row, so a tick costs what it takes, never the size of the backlog.
  Result<std::vector<SyncQueueItem>> GetPendingItems(std::string_view integrationId, int limit);
  // Completes the rows and writes `control` (UpdatedAt and LastSyncAt stamped) in
  // one transaction: the batch is recorded as delivered whole or not at all. The
  // rows change by one statement over their ids, not one per row. Only rows of the
  // control's integration (or of none) and the control row of its integration and
  // entity type change: the reset starts the ids again, and a batch sent across it
  // must not mark another integration's rows queued after it.
  Result<> MarkItemsAsProcessed(std::span<const std::int64_t> ids, SyncControl& control);
  // Status "error" with the message, in one transaction and the same statement;
  // a try is counted only with `countTry` (a refusal of the rows, not an outage).
  Result<> MarkItemsAsError(std::span<const std::int64_t> ids, std::string_view message, bool countTry);

  // The control row of the pair, created (initial load not done, counters 0) when missing.
  Result<SyncControl> GetOrCreateSyncControl(const std::string& integrationId, const std::string& entityType);
  // Stamps UpdatedAt and LastSyncAt with the current time and writes the row (the
  // row of that id, integration and entity type; none once a reset removed it).
  Result<> UpdateSyncControl(SyncControl& control);
  // Removes the integration's control rows: its next batches go as initial loads.
  Result<> ClearSyncControl(const std::string& integrationId);

  // ---- removal ----

  // Every queue row and control row of the integration, in one transaction; the
  // number of queue rows removed. An empty id is refused before anything is touched.
  Result<std::int64_t> PurgeForIntegration(const std::string& integrationId);
  // Deletes the integration row (through its registry) together with its queue
  // and control rows in one transaction, so queueing in flight either commits
  // first (and its rows go too) or finds the integration gone and commits
  // nothing; the number of queue rows removed.
  Result<std::int64_t> DeleteIntegration(IntegrationManager& integrations, const std::string& integrationId);
  // Every queue row of the pair, whatever its status (duplicate rule 5); the
  // number removed.
  Result<std::int64_t> ClearQueueForEntity(const std::string& integrationId, const std::string& entityType);
  // Removes the "completed" rows inserted more than `days` days ago (by created_at
  // against SQLite's own clock, both UTC); "pending" and "error" rows stay whatever
  // their age. Runs as statements of at most kPurgeBatchRows completed row ids
  // each, the lease released between them, so no other user of the store waits
  // behind more than one statement; then drops the counts' keys left at 0. The
  // number removed; on a failure the rows of earlier statements stay removed and
  // the error is returned.
  static constexpr int kPurgeBatchRows = 2000;
  Result<std::int64_t> PurgeCompletedOlderThan(int days);

 private:
  Store& store_;
  Logger& logger_;
  Clock now_;
};

}  // namespace livanto
