#include "capture/sync_queue.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/text.h"
#include "store/integration_registry.h"
#include "store/store.h"

namespace livanto {
namespace {

// A text column's bytes, valid until the statement steps or resets.
std::string_view textView(const SQLite::Column& c) {
  const char* text = c.getText();
  return {text, static_cast<std::size_t>(c.getBytes())};
}

SysTime columnTime(const SQLite::Column& c) {
  if (c.isNull()) return SysTime{};
  return parseStoredTime(textView(c)).value_or(SysTime{});
}

// The rows of one key, newest first, with what the rule reads of each. Served by
// idx_sync_queue_latest, newest first: the rule steps only as far as the newest
// row that decides, nearly always the first, however long the queue grows.
constexpr const char* kLatestRowsQuery =
    "SELECT data, read_at, change_type, status, retry_count FROM sync_queue WHERE entity_type = ? AND "
    "external_id = ? AND integration_id = ? ORDER BY id DESC";

// "YYYY-MM-DD HH:MM:SS" from a date-time text the ERP wrote; empty when it is not one.
std::string_view civilSeconds(std::string_view t) {
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return {};
  return t.substr(0, 19);
}

// Whether the row under `latest` holds the record's version (see the header).
bool holdsVersion(SQLite::Statement& latest, std::string_view changeType, std::string_view data,
                  std::string_view stamp) {
  const SQLite::Column storedData = latest.getColumn(0);
  const SQLite::Column readAt = latest.getColumn(1);
  const std::string_view s = civilSeconds(stamp);
  // The read time speaks for another reader's row, whose record has another
  // shape; a row of the same reader is compared by its data, which also sees
  // a change whose stamp lies in the past.
  if (!s.empty() && !readAt.isNull() && textView(latest.getColumn(2)) != changeType) {
    const std::string_view read = civilSeconds(textView(readAt));
    // Equal widths: text order is time order.
    if (!read.empty() && s <= read) return true;
  }
  return !storedData.isNull() && textView(storedData) == data;
}

// A row the central service refused on each of its tries.
bool retired(SQLite::Statement& latest) {
  return textView(latest.getColumn(3)) == kQueueError && latest.getColumn(4).getInt64() >= kQueueMaxTries;
}

// The rule on one prepared lookup (see the header). The keys are bound without
// a copy: they outlive the steps taken, and the statement is reset before this
// returns. The lookup runs for every row a loader reads.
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
    // Refused versions newer than the newest live row count when they are this
    // one; the newest live row decides for the rest.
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
    return false;
  }
}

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

// The sendable partial index holds exactly the rows the uploader may take, by
// integration and age, so its selection never walks completed or retired rows.
// Made IF NOT EXISTS at every start, so a store from before it gains it there.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_status ON sync_queue(status)",
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_entity ON sync_queue(entity_type, external_id)",
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_integration ON sync_queue(integration_id, status)",
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_dedup ON sync_queue(entity_type, external_id, checksum)",
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_latest ON sync_queue(entity_type, external_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_sendable ON sync_queue(integration_id, id) "
    "WHERE status IN ('pending', 'error') AND retry_count < 3",
    // The admin listing under any of its filters (see ListQueueRows), and the
    // counts it shows by integration and entity type.
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_view ON sync_queue(integration_id, entity_type, status, updated_at, id)",
    // The listing's index before the filtered forms had one: every mark paid for it.
    "DROP INDEX IF EXISTS idx_sync_queue_recent",
};

// The selection names the index: the planner would pick it today, but a queue
// whose statistics one day favoured idx_sync_queue_integration would walk every
// pending row of the integration again. The WHERE must imply the index's own, or
// the statement does not prepare.
constexpr std::string_view kSendable = "status IN ('pending', 'error') AND retry_count < 3";
constexpr std::string_view kSendableIndex = "idx_sync_queue_sendable";

constexpr const char* kRecreateSyncControl[] = {
    "DROP TABLE IF EXISTS sync_control",
    kSyncControlRecreated,
    "CREATE INDEX idx_sync_control_integration ON sync_control(integration_id)",
};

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
  it.CreatedAt = columnTime(q.getColumn(10));
  it.UpdatedAt = columnTime(q.getColumn(11));
  return it;
}

// A control row in the column order of kControlColumns.
SyncControl readControl(SQLite::Statement& q) {
  SyncControl c;
  c.ID = q.getColumn(0).getInt64();
  c.IntegrationID = textCol(q, 1);
  c.EntityType = textCol(q, 2);
  c.InitialLoadDone = q.getColumn(3).getInt64() != 0;
  if (!q.getColumn(4).isNull()) c.LastSyncAt = parseStoredTime(q.getColumn(4).getString());
  c.LastSyncID = q.getColumn(5).getInt64();
  c.RecordCount = q.getColumn(6).getInt64();
  c.CreatedAt = columnTime(q.getColumn(7));
  c.UpdatedAt = columnTime(q.getColumn(8));
  return c;
}

constexpr std::string_view kControlColumns =
    "id, integration_id, entity_type, initial_load_done, last_sync_at, last_sync_id, record_count, created_at, "
    "updated_at";

Result<std::int64_t> deleteWhere(SQLite::Database& db, const char* sql, std::initializer_list<std::string_view> args) {
  return sqliteTry([&] {
    SQLite::Statement q(db, sql);
    int i = 0;
    for (auto a : args) q.bind(++i, std::string(a));
    return static_cast<std::int64_t>(q.exec());
  });
}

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

// ---- queueing ----------------------------------------------------------------

SyncQueue::Writer::Writer(Writer&&) noexcept = default;
SyncQueue::Writer& SyncQueue::Writer::operator=(Writer&&) noexcept = default;
SyncQueue::Writer::~Writer() = default;

void SyncQueue::Writer::close() {
  insert_.reset();
  latest_.reset();
}

Result<SyncQueue::Writer> SyncQueue::writer(Transaction& tx, std::string integrationId, std::string entityType,
                                            std::string_view changeType, ReadTime readAt, bool replace) {
  // The change type is written into the statement, so only the three known texts
  // may reach it.
  if (changeType != kChangeInsert && changeType != kChangeUpdate && changeType != kChangeDelete)
    return fail(errorf("unknown change type {}", changeType));
  Writer w;
  w.db_ = &tx.db();
  w.integrationId_ = std::move(integrationId);
  w.entityType_ = std::move(entityType);
  w.readAt_ = std::move(readAt);
  w.changeType_ = std::string(changeType);
  if (replace) {
    auto n = deleteWhere(*w.db_, "DELETE FROM sync_queue WHERE integration_id = ? AND entity_type = ?",
                         {w.integrationId_, w.entityType_});
    if (!n) return fail(n.error());
    w.replaced_ = *n;
  }
  auto prepared = sqliteTry([&] {
    w.insert_ = std::make_unique<SQLite::Statement>(
        *w.db_, fmt::format("INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, "
                            "checksum, read_at) VALUES (?, ?, ?, '{}', ?, ?, ?)",
                            changeType));
    w.latest_ = std::make_unique<SQLite::Statement>(*w.db_, kLatestRowsQuery);
  });
  if (!prepared) return fail(prepared.error());
  return w;
}

bool SyncQueue::Writer::alreadyQueued(std::string_view externalId, std::string_view data, std::string_view stamp) {
  return versionQueued(*latest_, integrationId_, entityType_, externalId, changeType_, data, stamp);
}

SyncQueue::Writer::Outcome SyncQueue::Writer::put(std::string_view externalId, std::string_view data,
                                                  std::string_view checksum, std::string_view stamp, bool dedupe,
                                                  std::string* error) {
  if (dedupe && alreadyQueued(externalId, data, stamp)) return Outcome::Duplicate;
  auto r = sqliteTry([&] {
    SQLite::Statement& st = *insert_;
    st.reset();
    st.clearBindings();
    // Every value as TEXT: the rule and the uploader compare and read them as text
    // (a BLOB never equals a TEXT in SQLite). Bound without SQLite's own copy: the
    // texts live until the statement is reset below.
    const std::string external(externalId), record(data), sum(checksum);
    st.bindNoCopy(1, integrationId_);
    st.bindNoCopy(2, entityType_);
    st.bindNoCopy(3, external);
    st.bindNoCopy(4, record);
    st.bindNoCopy(5, sum);
    if (readAt_) st.bindNoCopy(6, *readAt_);
    st.exec();
    st.reset();
    st.clearBindings();
  });
  if (!r) {
    // The statement may still hold the failed step; a reset keeps the transaction usable.
    try {
      insert_->reset();
      insert_->clearBindings();
    } catch (...) {
    }
    if (error) *error = r.error().message;
    if (r.error().is(kErrStoreUnavailable)) storeFailure_ = r.error();
    return Outcome::Failed;
  }
  return Outcome::Queued;
}

Result<> SyncQueue::Writer::checkIntegration() {
  auto exists = sqliteTry([&] {
    SQLite::Statement q(*db_, "SELECT 1 FROM integrations WHERE id = ?");
    q.bind(1, integrationId_);
    return q.executeStep();
  });
  if (!exists) return fail(exists.error());
  if (!*exists) return fail(errorf("integração {} não existe mais", integrationId_));
  return {};
}

bool SyncQueue::alreadyQueued(SQLite::Database& db, std::string_view integrationId, std::string_view entityType,
                              std::string_view externalId, std::string_view data, std::string_view stamp,
                              std::string_view changeType) {
  try {
    SQLite::Statement latest(db, kLatestRowsQuery);
    return versionQueued(latest, std::string(integrationId), std::string(entityType), externalId, changeType, data,
                         stamp);
  } catch (const std::exception&) {
    return false;
  }
}

SyncQueue::ChecksumLookup::ChecksumLookup(ChecksumLookup&&) noexcept = default;
SyncQueue::ChecksumLookup& SyncQueue::ChecksumLookup::operator=(ChecksumLookup&&) noexcept = default;
SyncQueue::ChecksumLookup::~ChecksumLookup() = default;

void SyncQueue::ChecksumLookup::close() {
  exists_.reset();
  settled_.reset();
}

Result<SyncQueue::ChecksumLookup> SyncQueue::checksumLookup(Transaction& tx) {
  ChecksumLookup l;
  auto prepared = sqliteTry([&] {
    l.exists_ = std::make_unique<SQLite::Statement>(
        tx.db(),
        "SELECT 1 FROM sync_queue WHERE entity_type = ? AND external_id = ? AND checksum = ? AND integration_id = ? "
        "LIMIT 1");
    l.settled_ = std::make_unique<SQLite::Statement>(
        tx.db(),
        fmt::format("SELECT COUNT(*) FROM sync_queue WHERE entity_type = ? AND external_id = ? AND checksum = ? "
                    "AND integration_id = ? AND (status = 'completed' OR (status = 'error' AND retry_count >= {}))",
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

// ---- upload ------------------------------------------------------------------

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

namespace {

// Runs `head` + " WHERE id IN (SELECT value FROM json_each(?))" with the ids as
// one JSON array: one short statement for a batch of any size, where a list of
// bound ids was a statement of as many parameters, parsed and planned anew for
// every batch (and split at SQLite's limit on them). `bindHead` binds the
// `headParams` parameters of `head`; the array is the last. Throws what SQLite
// throws; the caller's transaction makes the marks one change.
void updateByIds(SQLite::Database& db, std::string_view head, int headParams,
                 const std::function<void(SQLite::Statement&)>& bindHead, std::span<const std::int64_t> ids) {
  std::string list;
  list.reserve(ids.size() * 8 + 2);
  list += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ',';
    appendDecimal(list, ids[i]);
  }
  list += ']';
  SQLite::Statement q(db, fmt::format("{} WHERE id IN (SELECT value FROM json_each(?))", head));
  bindHead(q);
  q.bindNoCopy(headParams + 1, list);
  q.exec();
}

}  // namespace

Result<> SyncQueue::MarkItemsAsProcessed(std::span<const std::int64_t> ids, SyncControl& c) {
  const SysTime now = now_();
  const std::string stamp = formatSQLiteUTC(now);
  auto tx = store_.begin();
  if (!tx) return fail(wrap("failed to begin tx", tx.error()));
  auto r = sqliteTry([&] {
    updateByIds(tx->db(), "UPDATE sync_queue SET status = 'completed', updated_at = ?", 1,
                [&](SQLite::Statement& q) { q.bind(1, stamp); }, ids);
    SQLite::Statement q(tx->db(),
                        "UPDATE sync_control SET initial_load_done = ?, last_sync_at = ?, last_sync_id = ?, "
                        "record_count = ?, updated_at = ? WHERE id = ?");
    q.bind(1, c.InitialLoadDone ? 1 : 0);
    q.bind(2, stamp);
    q.bind(3, c.LastSyncID);
    q.bind(4, c.RecordCount);
    q.bind(5, stamp);
    q.bind(6, c.ID);
    q.exec();
  });
  if (!r) return r;
  if (auto done = tx->commit(); !done) return done;
  c.UpdatedAt = now;
  c.LastSyncAt = now;
  return {};
}

Result<> SyncQueue::MarkItemsAsError(std::span<const std::int64_t> ids, std::string_view message, bool countTry) {
  const std::string stamp = formatSQLiteUTC(now_());
  auto tx = store_.begin();
  if (!tx) return fail(wrap("failed to begin tx", tx.error()));
  auto r = sqliteTry([&] {
    updateByIds(tx->db(),
                "UPDATE sync_queue SET status = 'error', error_msg = ?, retry_count = retry_count + ?, updated_at = ?",
                3,
                [&](SQLite::Statement& q) {
                  q.bind(1, std::string(message));
                  q.bind(2, countTry ? 1 : 0);
                  q.bind(3, stamp);
                },
                ids);
  });
  if (!r) return r;
  return tx->commit();
}

// The completed rows are walked through idx_sync_queue_status (status, id) in id
// order, kPurgeBatchRows at a time: the first statement finds the id that ends the
// next batch, the second deletes the old rows up to it. Rows are inserted with
// ascending ids and created_at from the same clock, so a batch that removes nothing
// means the rest are younger, and the pass stops there instead of walking the whole
// recent week every hour; a row held back by a clock step is taken by a later pass.
Result<std::int64_t> SyncQueue::PurgeCompletedOlderThan(int days) {
  const std::string age = fmt::format("-{} days", days);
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
      SQLite::Statement del(lease.db(),
                            "DELETE FROM sync_queue WHERE status = 'completed' AND id > ? AND id <= ? "
                            "AND created_at < datetime('now', ?)");
      del.bind(1, after);
      del.bind(2, upTo);
      del.bind(3, age);
      const std::int64_t n = del.exec();
      removed += n;
      after = upTo;
      return {n, full};
    });
    if (!batch) return fail(batch.error());
    if (!batch->second || batch->first == 0) return removed;
  }
}

namespace {

// Columns 0..10 of the admin views: id, integration_id, entity_type, external_id,
// change_type, status, checksum, error_msg, retry_count, created_at, updated_at.
constexpr std::string_view kViewColumns =
    "id, integration_id, entity_type, external_id, change_type, status, checksum, error_msg, retry_count, "
    "created_at, updated_at";

QueueRowView readViewRow(SQLite::Statement& q) {
  QueueRowView r;
  r.ID = q.getColumn(0).getInt64();
  r.IntegrationID = optTextCol(q, 1);
  r.EntityType = textCol(q, 2);
  r.ExternalID = textCol(q, 3);
  r.ChangeType = textCol(q, 4);
  r.Status = textCol(q, 5);
  r.Checksum = optTextCol(q, 6);
  r.ErrorMsg = optTextCol(q, 7);
  r.RetryCount = intCol(q, 8);
  r.CreatedAt = textCol(q, 9);
  r.UpdatedAt = textCol(q, 10);
  return r;
}

}  // namespace

// ---- the admin listing ---------------------------------------------------------
//
// idx_sync_queue_view (integration_id, entity_type, status, updated_at, id) holds,
// for each group of rows alike in those three columns, the group's rows in listing
// order. A listing reads the groups its filters allow, each walked backwards from
// its most recent row by a statement of its own, and merges them, stepping only
// the group whose row comes next: it reads the rows it lists and one more per
// group, whatever the size of the queue and whichever filters are set. The groups
// are found by a seek each (the next value after the last one found) instead of a
// scan. A sort of the matching rows, what a single statement would need for
// every filter but all three, cost seconds over a million rows.

namespace {

constexpr std::string_view kViewIndex = "idx_sync_queue_view";

using Value = std::optional<std::string>;  // a text column, NULL as nullopt

void bindValue(SQLite::Statement& q, int at, const Value& v) {
  if (v) q.bind(at, *v);
  else q.bind(at);
}

// The distinct values of `column` (one of the index's first three) among the rows
// whose earlier index columns equal `prefix`, in index order: NULL first, then one
// seek per value.
std::vector<Value> distinctValues(SQLite::Database& db, std::span<const std::string_view> prefixColumns,
                                  std::span<const Value> prefix, std::string_view column) {
  std::string where;
  for (std::string_view c : prefixColumns) where += fmt::format("{} IS ? AND ", c);
  const auto statement = [&](std::string_view cond, bool ordered) {
    return std::make_unique<SQLite::Statement>(
        db, fmt::format("SELECT {0} FROM sync_queue INDEXED BY {1} WHERE {2}{3}{4} LIMIT 1", column, kViewIndex, where,
                        cond, ordered ? fmt::format(" ORDER BY {}", column) : std::string()));
  };
  const auto isNull = statement(fmt::format("{} IS NULL", column), false);
  const auto first = statement(fmt::format("{} IS NOT NULL", column), true);
  const auto after = statement(fmt::format("{} > ?", column), true);
  const auto bindPrefix = [&](SQLite::Statement& q) {
    for (std::size_t i = 0; i < prefix.size(); ++i) bindValue(q, static_cast<int>(i) + 1, prefix[i]);
  };
  std::vector<Value> out;
  bindPrefix(*isNull);
  if (isNull->executeStep()) out.emplace_back(std::nullopt);
  bindPrefix(*first);
  if (!first->executeStep()) return out;
  out.emplace_back(first->getColumn(0).getString());
  for (;;) {
    after->reset();
    bindPrefix(*after);
    after->bind(static_cast<int>(prefix.size()) + 1, *out.back());
    if (!after->executeStep()) return out;
    out.emplace_back(after->getColumn(0).getString());
  }
}

// One group's rows, most recent first; `row` is read once the cursor stands on one.
struct GroupCursor {
  std::unique_ptr<SQLite::Statement> q;
  bool more = false;
};

// SQLite's order of two values of a column, by storage class (NULL, numbers,
// text, blob) and then by value, as ORDER BY compares them.
int compareColumn(const SQLite::Column& a, const SQLite::Column& b) {
  const auto rank = [](const SQLite::Column& c) {
    if (c.isNull()) return 0;
    if (c.isInteger() || c.isFloat()) return 1;
    return c.isText() ? 2 : 3;
  };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (ra == 1) {
    const double x = a.getDouble(), y = b.getDouble();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const std::string_view x = textView(a), y = textView(b);
  return x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
}

// True when the row under `a` is listed before the one under `b`: the later
// updated_at (column 10), then the higher id (column 0).
bool listedBefore(SQLite::Statement& a, SQLite::Statement& b) {
  if (int c = compareColumn(a.getColumn(10), b.getColumn(10)); c != 0) return c > 0;
  return a.getColumn(0).getInt64() > b.getColumn(0).getInt64();
}

}  // namespace

Result<std::vector<QueueRowView>> SyncQueue::ListQueueRows(const QueueFilter& f, int limit) {
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    SQLite::Database& db = lease.db();
    std::vector<QueueRowView> rows;
    if (limit <= 0) return rows;
    // One snapshot for the seeks and every group's walk.
    SQLite::Transaction snapshot(db);
    constexpr std::string_view kGroupColumns[] = {"integration_id", "entity_type", "status"};
    const Value filters[] = {f.IntegrationID.empty() ? Value() : Value(f.IntegrationID),
                             f.EntityType.empty() ? Value() : Value(f.EntityType),
                             f.Status.empty() ? Value() : Value(f.Status)};
    // The groups the filters allow, column by column.
    std::vector<std::vector<Value>> groups(1);
    for (std::size_t level = 0; level < 3; ++level) {
      std::vector<std::vector<Value>> next;
      for (auto& g : groups) {
        std::vector<Value> values = filters[level]
                                        ? std::vector<Value>{filters[level]}
                                        : distinctValues(db, std::span(kGroupColumns, level), g, kGroupColumns[level]);
        for (Value& v : values) {
          next.push_back(g);
          next.back().push_back(std::move(v));
        }
      }
      groups = std::move(next);
    }
    const std::string walk = fmt::format(
        "SELECT {} FROM sync_queue INDEXED BY {} WHERE integration_id IS ? AND entity_type IS ? AND status IS ? "
        "ORDER BY updated_at DESC, id DESC",
        kViewColumns, kViewIndex);
    std::vector<GroupCursor> cursors;
    cursors.reserve(groups.size());
    for (const auto& g : groups) {
      GroupCursor c{std::make_unique<SQLite::Statement>(db, walk), false};
      for (int i = 0; i < 3; ++i) bindValue(*c.q, i + 1, g[static_cast<std::size_t>(i)]);
      c.more = c.q->executeStep();
      if (c.more) cursors.push_back(std::move(c));
    }
    // The groups by their next row, the one listed first on top.
    const auto later = [](const GroupCursor* a, const GroupCursor* b) { return listedBefore(*b->q, *a->q); };
    std::vector<GroupCursor*> heap;
    for (auto& c : cursors) heap.push_back(&c);
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty() && static_cast<int>(rows.size()) < limit) {
      std::pop_heap(heap.begin(), heap.end(), later);
      GroupCursor* top = heap.back();
      rows.push_back(readViewRow(*top->q));
      if (top->q->executeStep()) std::push_heap(heap.begin(), heap.end(), later);
      else heap.pop_back();
    }
    cursors.clear();
    snapshot.commit();
    return rows;
  });
}

// Every count reads an index that holds the grouped column beside its filters,
// never the rows themselves: an integration's statuses from idx_sync_queue_integration
// (integration_id, status), the rest of an integration's counts from the listing's
// index, and the statuses of one entity type across integrations from the
// listing's index once per integration (each found by a seek). Without filters the
// column's own index is read whole. The planner is not left to choose: the store
// keeps no statistics, and without them it would count an entity type's statuses
// by a visit to each of its rows.
Result<> SyncQueue::CountQueueBy(QueueCountColumn column, std::string_view integrationId,
                                 std::string_view entityType, std::map<std::string, std::int64_t>& counts) {
  const std::string_view col = column == QueueCountColumn::Status ? "status" : "entity_type";
  std::string_view index;
  if (!integrationId.empty())
    index = column == QueueCountColumn::Status && entityType.empty() ? "idx_sync_queue_integration" : kViewIndex;
  else if (!entityType.empty())
    index = kViewIndex;
  const std::string sql = fmt::format("SELECT {0}, COUNT(*) FROM sync_queue{1}{2} WHERE 1=1{3}{4} GROUP BY {0}", col,
                                      index.empty() ? "" : " INDEXED BY ", index,
                                      index.empty() ? "" : " AND integration_id IS ?",
                                      entityType.empty() ? "" : " AND entity_type = ?");
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    SQLite::Database& db = lease.db();
    SQLite::Transaction snapshot(db);
    const auto countOf = [&](const Value* owner) {
      SQLite::Statement q(db, sql);
      int i = 1;
      if (owner) bindValue(q, i++, *owner);
      if (!entityType.empty()) q.bind(i++, std::string(entityType));
      while (q.executeStep()) {
        if (q.getColumn(0).isNull()) throw std::runtime_error(fmt::format("NULL {} in sync_queue", col));
        counts[q.getColumn(0).getString()] += q.getColumn(1).getInt64();
      }
    };
    if (index.empty()) {
      countOf(nullptr);
    } else {
      const std::vector<Value> owners = integrationId.empty()
                                            ? distinctValues(db, {}, {}, "integration_id")
                                            : std::vector<Value>{Value(std::string(integrationId))};
      for (const Value& owner : owners) countOf(&owner);
    }
    snapshot.commit();
  });
}

Result<std::optional<QueueRowView>> SyncQueue::GetQueueRow(std::int64_t id) {
  ReadLease lease = store_.read();
  return sqliteTry([&]() -> std::optional<QueueRowView> {
    SQLite::Statement q(lease.db(), fmt::format("SELECT {}, data FROM sync_queue WHERE id = ?", kViewColumns));
    q.bind(1, static_cast<std::int64_t>(id));
    if (!q.executeStep()) return std::nullopt;
    QueueRowView r = readViewRow(q);
    r.Data = textCol(q, 11);
    return r;
  });
}

Result<SyncControl> SyncQueue::GetOrCreateSyncControl(const std::string& integrationId,
                                                      const std::string& entityType) {
  const SysTime now = now_();
  Lease lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), fmt::format("SELECT {} FROM sync_control WHERE integration_id = ? AND "
                                                "entity_type = ?",
                                                kControlColumns));
    q.bind(1, integrationId);
    q.bind(2, entityType);
    SyncControl c;
    if (q.executeStep()) return readControl(q);
    SQLite::Statement ins(lease.db(),
                          "INSERT INTO sync_control (integration_id, entity_type, initial_load_done, last_sync_id, "
                          "record_count) VALUES (?, ?, 0, 0, 0)");
    ins.bind(1, integrationId);
    ins.bind(2, entityType);
    ins.exec();
    c.ID = lease.db().getLastInsertRowid();
    c.IntegrationID = integrationId;
    c.EntityType = entityType;
    c.CreatedAt = now;
    c.UpdatedAt = now;
    return c;
  });
}

Result<> SyncQueue::UpdateSyncControl(SyncControl& c) {
  const SysTime now = now_();
  c.UpdatedAt = now;
  c.LastSyncAt = now;
  const std::string stamp = formatSQLiteUTC(now);
  Lease lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "UPDATE sync_control SET initial_load_done = ?, last_sync_at = ?, last_sync_id = ?, "
                        "record_count = ?, updated_at = ? WHERE id = ?");
    q.bind(1, c.InitialLoadDone ? 1 : 0);
    q.bind(2, stamp);
    q.bind(3, static_cast<std::int64_t>(c.LastSyncID));
    q.bind(4, static_cast<std::int64_t>(c.RecordCount));
    q.bind(5, stamp);
    q.bind(6, static_cast<std::int64_t>(c.ID));
    q.exec();
  });
}

Result<std::vector<SyncControl>> SyncQueue::ControlRows(const std::string& integrationId) {
  Lease lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        fmt::format("SELECT {} FROM sync_control WHERE integration_id = ?", kControlColumns));
    q.bind(1, integrationId);
    std::vector<SyncControl> rows;
    while (q.executeStep()) {
      try {
        rows.push_back(readControl(q));
      } catch (const std::exception&) {
        // An unreadable row is left out; the others still count.
      }
    }
    return rows;
  });
}

Result<> SyncQueue::ClearSyncControl(const std::string& integrationId) {
  Lease lease = store_.lease();
  auto n = deleteWhere(lease.db(), "DELETE FROM sync_control WHERE integration_id = ?", {integrationId});
  if (!n) return fail(n.error());
  return {};
}

// ---- removal -----------------------------------------------------------------

namespace {

Result<std::int64_t> purgeIn(SQLite::Database& db, const std::string& integrationId) {
  auto queue = deleteWhere(db, "DELETE FROM sync_queue WHERE integration_id = ?", {integrationId});
  if (!queue) return fail(wrap("failed to purge sync_queue", queue.error()));
  auto control = deleteWhere(db, "DELETE FROM sync_control WHERE integration_id = ?", {integrationId});
  if (!control) return fail(wrap("failed to purge sync_control", control.error()));
  return *queue;
}

}  // namespace

Result<std::int64_t> SyncQueue::PurgeForIntegration(const std::string& integrationId) {
  if (integrationId.empty()) return fail("PurgeForIntegration: integrationID é obrigatório");
  std::int64_t removed = 0;
  {
    auto tx = store_.begin();
    if (!tx) return fail(wrap("failed to purge sync_queue", tx.error()));
    auto n = purgeIn(tx->db(), integrationId);
    if (!n) return fail(n.error());
    if (auto c = tx->commit(); !c) return fail(wrap("failed to purge sync_queue", c.error()));
    removed = *n;
  }
  logger_.info("[Purge] Integration {}: {} items removidos da fila + sync_control limpo", integrationId, removed);
  return removed;
}

Result<std::int64_t> SyncQueue::DeleteIntegration(IntegrationManager& integrations,
                                                   const std::string& integrationId) {
  if (integrationId.empty()) return fail("PurgeForIntegration: integrationID é obrigatório");
  std::int64_t removed = 0;
  auto deleted = integrations.Delete(integrationId, [&](SQLite::Database& db) -> Result<> {
    auto n = purgeIn(db, integrationId);
    if (!n) return fail(n.error());
    removed = *n;
    return {};
  });
  if (!deleted) return fail(deleted.error());
  logger_.info("[Purge] Integration {}: {} items removidos da fila + sync_control limpo", integrationId, removed);
  return removed;
}

Result<std::int64_t> SyncQueue::ClearQueueForEntity(const std::string& integrationId, const std::string& entityType) {
  auto removed = [&] {
    Lease lease = store_.lease();
    return deleteWhere(lease.db(), "DELETE FROM sync_queue WHERE integration_id = ? AND entity_type = ?",
                       {integrationId, entityType});
  }();
  if (!removed) return fail(wrap(fmt::format("failed to clear queue for {}", entityType), removed.error()));
  logger_.info("[ClearQueue] Removidos {} registros (todos os status) de {} para integração {}", *removed, entityType,
               integrationId);
  return *removed;
}

// ---- counts ------------------------------------------------------------------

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
