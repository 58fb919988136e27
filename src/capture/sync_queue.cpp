// The queue's core: its tables and indexes (created at every start, rows kept),
// the JSON forms of its rows, and the helpers its parts share. The operations
// live by concern in sync_queue_dedupe.cpp (the duplicate rules), _writer (the
// readers' and the drain's inserts), _select (the upload selection), _marks (the
// uploader's marks and control rows), _purge (removal) and _tally (the counts
// the read side shows, kept beside the rows). The read side itself,
// SyncQueueViews, is in sync_queue_counts.cpp and sync_queue_views.cpp.
#include "capture/sync_queue.h"

#include <sqlite3.h>

#include <limits>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "capture/sync_queue_parts.h"
#include "store/store.h"

namespace livanto {
namespace queue_detail {

Result<std::int64_t> deleteWhere(SQLite::Database& db, const char* sql, std::initializer_list<std::string_view> args) {
  return sqliteTry([&] {
    SQLite::Statement q(db, sql);
    int i = 0;
    for (auto a : args) q.bind(++i, std::string(a));
    return static_cast<std::int64_t>(q.exec());
  });
}

RawStatement::RawStatement(SQLite::Database& db, const std::string& sql) : db_(db.getHandle()) {
  const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                                    nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    throw SQLite::Exception(db_, rc);
  }
}

RawStatement::~RawStatement() { sqlite3_finalize(stmt_); }

void RawStatement::bindText(int index, std::string_view text) {
  // SQLite takes a length of at most INT_MAX; a text past it is refused as too big.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw SQLite::Exception("string or blob too big", SQLITE_TOOBIG);
  // A view of nothing has no address, and SQLite binds a null address as NULL.
  const char* at = text.data() != nullptr ? text.data() : "";
  const int rc = sqlite3_bind_text(stmt_, index, at, static_cast<int>(text.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
}

void RawStatement::bindNull(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
}

void RawStatement::exec() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) return;
  // The step's own code and message, taken before the reset that leaves the
  // statement usable again.
  SQLite::Exception e(db_, rc == SQLITE_ROW ? SQLITE_MISUSE : rc);
  sqlite3_reset(stmt_);
  throw e;
}

void RawStatement::reset() noexcept { sqlite3_reset(stmt_); }

}  // namespace queue_detail

namespace {

const char* kQueueTable = R"(CREATE TABLE IF NOT EXISTS sync_queue (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      entity_type TEXT NOT NULL,
      external_id TEXT NOT NULL,
      change_type TEXT NOT NULL,
      data TEXT NOT NULL,
      checksum TEXT,
      integration_id TEXT,
      status TEXT DEFAULT 'pending',
      error_msg TEXT,
      retry_count INTEGER DEFAULT 0,
      created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
      updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
      read_at TEXT))";

#define LIVANTO_SYNC_CONTROL_COLUMNS(create, entityDefault)                                         \
  create " sync_control (id INTEGER PRIMARY KEY AUTOINCREMENT, integration_id TEXT NOT NULL, "      \
         "entity_type TEXT NOT NULL" entityDefault ", initial_load_done BOOLEAN DEFAULT 0, "         \
         "last_sync_at DATETIME, last_sync_id INTEGER DEFAULT 0, record_count INTEGER DEFAULT 0, "   \
         "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, " \
         "UNIQUE(integration_id, entity_type))"
// The first creation declares entity_type without a default; the re-creation adds one.
constexpr const char* kSyncControlFirst = LIVANTO_SYNC_CONTROL_COLUMNS("CREATE TABLE IF NOT EXISTS", "");
constexpr const char* kSyncControlRecreated = LIVANTO_SYNC_CONTROL_COLUMNS("CREATE TABLE", " DEFAULT 'customers'");
#undef LIVANTO_SYNC_CONTROL_COLUMNS

// Every row queued enters each index, so each one serves a path that needs it:
//   completed    (partial) the purge's walk over completed rows in id order; a
//                row enters it when it is marked completed, not when queued;
//   latest       the duplicate rules' walk over one key's rows, newest first, and
//                the drain's checksum questions, which read the few rows of a key;
//   sendable     (partial) exactly the rows the uploader may take, by integration
//                and age, so its selection never walks completed or retired rows;
//   view         the admin listing under any of its filters (see ListQueueRows),
//                the counts it shows by integration and entity type, an
//                integration's rows and one entity type's rows of it (their
//                removal).
// The counts and the newest creation time of each entity type are kept in
// sync_queue_counts (sync_queue_tally.cpp).
// Made IF NOT EXISTS at every start, so a store from before one gains it there;
// an index no path needs any longer is dropped there.
constexpr const char* kIndexes[] = {
    // Every status once, the purge alone walking it: each queued row paid for
    // an entry no read of a pending row takes.
    "DROP INDEX IF EXISTS idx_sync_queue_status",
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_completed ON sync_queue(id) WHERE status = 'completed'",
    // It gave the newest creation time of an integration's entity type by one
    // seek; the counts keep that time now, and a load no longer pays each row's
    // entry.
    "DROP INDEX IF EXISTS idx_sync_queue_created",
    // The status counts it served come from sync_queue_counts now; every mark
    // moved its entries.
    "DROP INDEX IF EXISTS idx_sync_queue_integration",
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_latest ON sync_queue(entity_type, external_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_sendable ON sync_queue(integration_id, id) "
    "WHERE status IN ('pending', 'error') AND retry_count < 3",
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_view ON sync_queue(integration_id, entity_type, status, updated_at, id)",
    // The listing's index before the filtered forms had one: every mark paid for it.
    "DROP INDEX IF EXISTS idx_sync_queue_recent",
    // (entity_type, external_id) is latest's own prefix, the row id its last
    // column: the same entries twice.
    "DROP INDEX IF EXISTS idx_sync_queue_entity",
    // (entity_type, external_id, checksum) served the drain's checksum questions
    // alone, which latest answers from the few rows of one key: every row queued
    // paid for it, the longest entries of all.
    "DROP INDEX IF EXISTS idx_sync_queue_dedup",
};

constexpr const char* kRecreateSyncControl[] = {
    "DROP TABLE IF EXISTS sync_control",
    kSyncControlRecreated,
    "CREATE INDEX idx_sync_control_integration ON sync_control(integration_id)",
};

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

SyncQueue::SyncQueue(Store& store, Logger& logger, Clock now)
    : store_(store), logger_(logger), now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

// ---- schema ------------------------------------------------------------------


Result<> SyncQueue::createTables() {
  Lease lease = store_.lease();
  if (auto r = sqliteTry([&] { lease.db().exec(kQueueTable); }); !r) return r;
  // A queue made before rows kept their read time gains the column; its old rows
  // carry none and are judged by their data alone.
  auto column = sqliteTry([&] {
    SQLite::Statement q(lease.db(), "SELECT COUNT(*) FROM pragma_table_info('sync_queue') WHERE name = 'read_at'");
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
  if (!column) return fail(column.error());
  if (*column == 0) {
    if (auto r = sqliteTry([&] { lease.db().exec("ALTER TABLE sync_queue ADD COLUMN read_at TEXT"); }); !r) return r;
  }
  for (const char* stmt : kIndexes) {
    if (auto r = sqliteTry([&] { lease.db().exec(stmt); }); !r) return r;
  }
  if (auto r = queue_detail::createCounts(lease.db()); !r) return r;
  if (auto r = sqliteTry([&] { lease.db().exec(kSyncControlFirst); }); !r) return r;
  return sqliteTry(
      [&] { lease.db().exec("CREATE INDEX IF NOT EXISTS idx_sync_control_integration ON sync_control(integration_id)"); });
}

Result<> SyncQueue::recreateControlTable() {
  auto tx = store_.begin();
  if (!tx) return fail(tx.error());
  for (const char* stmt : kRecreateSyncControl) {
    if (auto r = sqliteTry([&] { tx->db().exec(stmt); }); !r) return r;
  }
  return tx->commit();
}

}  // namespace livanto
