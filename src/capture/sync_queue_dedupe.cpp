// The duplicate rules of sync_queue.h as statements: rules 1-4 walk the rows of
// one key newest first and stop at the newest live row, rule 6 is the drain's
// pair of checksum questions, and every failure to read answers as rule 7 asks.
// Everything here runs on the handle or transaction the caller gives.
#include "capture/sync_queue.h"

#include <exception>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "capture/sync_queue_parts.h"
#include "store/store.h"

namespace livanto {
namespace queue_detail {

// Served by idx_sync_queue_latest, newest first: the rules step only as far as
// the newest row that decides, nearly always the first, however long the queue
// grows. The index is named: by integration and entity type the listing's index
// matches as many columns, and a walk of it would read every row of the entity.
const char* const kLatestRowsQuery =
    "SELECT data, read_at, change_type, status, retry_count FROM sync_queue INDEXED BY idx_sync_queue_latest WHERE "
    "entity_type = ? AND external_id = ? AND integration_id = ? ORDER BY id DESC";

namespace {

// "YYYY-MM-DD HH:MM:SS" from a date-time text the ERP wrote; empty when it is not one.
std::string_view civilSeconds(std::string_view t) {
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return {};
  return t.substr(0, 19);
}

// Whether the row under `latest` holds the record's version: duplicate rule 2,
// then rule 1.
bool holdsVersion(SQLite::Statement& latest, std::string_view changeType, std::string_view data,
                  std::string_view stamp) {
  const SQLite::Column storedData = latest.getColumn(0);
  const SQLite::Column readAt = latest.getColumn(1);
  const std::string_view s = civilSeconds(stamp);
  if (!s.empty() && !readAt.isNull() && textView(latest.getColumn(2)) != changeType) {
    const std::string_view read = civilSeconds(textView(readAt));
    // Equal widths: text order is time order.
    if (!read.empty() && s <= read) return true;
  }
  return !storedData.isNull() && textView(storedData) == data;
}

// Duplicate rule 4's retired row.
bool retired(SQLite::Statement& latest) {
  return textView(latest.getColumn(3)) == kQueueError && latest.getColumn(4).getInt64() >= kQueueMaxTries;
}

}  // namespace

// The keys are bound without a copy: they outlive the steps taken, and the
// statement is reset before this returns. The lookup runs for every row a loader
// reads.
bool versionQueued(SQLite::Statement& latest, const std::string& integrationId, const std::string& entityType,
                   std::string_view externalId, std::string_view changeType, std::string_view data,
                   std::string_view stamp) {
  try {
    const std::string external(externalId);
    latest.reset();
    latest.bindNoCopy(1, entityType);
    latest.bindNoCopy(2, external);
    latest.bindNoCopy(3, integrationId);
    bool same = false;
    // Duplicate rules 3 and 4: the retired rows newer than the newest live one,
    // then that row.
    while (!same && latest.executeStep()) {
      same = holdsVersion(latest, changeType, data, stamp);
      if (!retired(latest)) break;
    }
    latest.reset();
    latest.clearBindings();
    return same;
  } catch (const std::exception&) {
    try {
      latest.reset();
      latest.clearBindings();
    } catch (...) {
    }
    return false;  // duplicate rule 7
  }
}

}  // namespace queue_detail

bool SyncQueue::alreadyQueued(SQLite::Database& db, std::string_view integrationId, std::string_view entityType,
                              std::string_view externalId, std::string_view data, std::string_view stamp,
                              std::string_view changeType) {
  try {
    SQLite::Statement latest(db, queue_detail::kLatestRowsQuery);
    return queue_detail::versionQueued(latest, std::string(integrationId), std::string(entityType), externalId,
                                       changeType, data, stamp);
  } catch (const std::exception&) {
    return false;  // duplicate rule 7
  }
}

SyncQueue::DuplicateCheck::DuplicateCheck(SQLite::Database& db, std::string integrationId, std::string entityType,
                                          std::string_view changeType)
    : integrationId_(std::move(integrationId)), entityType_(std::move(entityType)), changeType_(changeType) {
  try {
    latest_ = std::make_unique<SQLite::Statement>(db, queue_detail::kLatestRowsQuery);
  } catch (const std::exception&) {
    // Every record then answers absent (rule 7), and its writer asks again.
  }
}

SyncQueue::DuplicateCheck::DuplicateCheck(DuplicateCheck&&) noexcept = default;
SyncQueue::DuplicateCheck::~DuplicateCheck() = default;

bool SyncQueue::DuplicateCheck::queued(std::string_view externalId, std::string_view data, std::string_view stamp) {
  return latest_ && queue_detail::versionQueued(*latest_, integrationId_, entityType_, externalId, changeType_, data,
                                                stamp);
}

// ---- the tombstones' checksum questions: rule 6, and the drain's watermark ----

SyncQueue::ChecksumLookup::ChecksumLookup(ChecksumLookup&&) noexcept = default;
SyncQueue::ChecksumLookup& SyncQueue::ChecksumLookup::operator=(ChecksumLookup&&) noexcept = default;
SyncQueue::ChecksumLookup::~ChecksumLookup() = default;

void SyncQueue::ChecksumLookup::close() {
  exists_.reset();
  settled_.reset();
}

Result<SyncQueue::ChecksumLookup> SyncQueue::checksumLookup(Transaction& tx) {
  ChecksumLookup l;
  // Both read the rows of one key through the index the duplicate rules walk: a
  // key has a row per version, a handful. Named, because the planner, without
  // statistics, would rather take the listing's index by integration and entity
  // type and read every row of the entity.
  auto prepared = sqliteTry([&] {
    l.exists_ = std::make_unique<SQLite::Statement>(
        tx.db(),
        "SELECT 1 FROM sync_queue INDEXED BY idx_sync_queue_latest WHERE entity_type = ? AND external_id = ? AND "
        "checksum = ? AND integration_id = ? LIMIT 1");
    l.settled_ = std::make_unique<SQLite::Statement>(
        tx.db(),
        fmt::format("SELECT COUNT(*) FROM sync_queue INDEXED BY idx_sync_queue_latest WHERE entity_type = ? AND "
                    "external_id = ? AND checksum = ? AND integration_id = ? AND (status = 'completed' OR "
                    "(status = 'error' AND retry_count >= {}))",
                    kQueueMaxTries));
  });
  if (!prepared) return fail(prepared.error());
  return l;
}

namespace {

// Binds the four keys of a checksum question, runs its first step and hands the
// statement to `read`; the statement is reset on every way out, so it never holds
// a step open on the caller's transaction.
template <class Read>
auto askByChecksum(SQLite::Statement& q, std::string_view integrationId, std::string_view entityType,
                   std::string_view externalId, std::string_view checksum, Read&& read) {
  return sqliteTry([&] {
    struct ResetOnExit {
      SQLite::Statement& q;
      ~ResetOnExit() {
        try {
          q.reset();
        } catch (...) {
        }
      }
    } resetOnExit{q};
    q.reset();
    q.bind(1, std::string(entityType));
    q.bind(2, std::string(externalId));
    q.bind(3, std::string(checksum));
    q.bind(4, std::string(integrationId));
    const bool row = q.executeStep();
    return read(q, row);
  });
}

}  // namespace

Result<bool> SyncQueue::ChecksumLookup::exists(std::string_view integrationId, std::string_view entityType,
                                               std::string_view externalId, std::string_view checksum) {
  return askByChecksum(*exists_, integrationId, entityType, externalId, checksum,
                       [](SQLite::Statement&, bool row) { return row; });
}

Result<std::int64_t> SyncQueue::ChecksumLookup::settled(std::string_view integrationId, std::string_view entityType,
                                                        std::string_view externalId, std::string_view checksum) {
  return askByChecksum(*settled_, integrationId, entityType, externalId, checksum,
                       [](SQLite::Statement& q, bool row) { return row ? q.getColumn(0).getInt64() : std::int64_t{0}; });
}

}  // namespace livanto
