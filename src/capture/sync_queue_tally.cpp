// The counts the read side shows, kept beside the rows so that no count walks
// the queue. `sync_queue_counts` holds how many rows share a key: integration
// ("" with unowned = 1 for NULL, so NULL and "" stay apart), entity type,
// status ("" for NULL) and creation day (date(created_at), "" when that is no
// date), and `newest`, the latest created_at among them (see below). It covers
// the rows up to `sync_queue_counted.through` (ids only grow);
// the rows after it, the ones inserted since the last fold, are counted one by
// one by the view `sync_queue_tally`, which is what the read side reads. Each
// kind of change keeps it exact in the transaction that makes it, by the
// cheapest means for that kind:
// - inserts are left to the view until a fold adds them to the counts: each
//   writer folds its transaction's rows when it closes, the purge and every
//   start fold what is left (a row inserted any other way is counted all the
//   same, by the view);
// - a status changes only by the uploader's marks, which move the counts of the
//   rows they change (moveCounted) in the same statement sequence;
// - SyncQueue's own deletes (the purge, a cleared entity type, a re-read, an
//   integration's purge) take their rows' counts off by key, read in one
//   statement, before they delete (deleteQueueRows); any other delete (the reset) is
//   counted row by row by a trigger, which stands aside while `bulk` is set.
//   Either way, a delete that empties the queue sets `through` back to 0, so a
//   queue whose numbering starts again is counted from its first row.
// A trigger on the inserts or the marks would cost each of their rows a
// sub-program and a statement journal, several times the insert itself.
//
// `newest` answers the newest creation time of an integration's entity type (a
// pair), MAX(created_at) of its rows, as the largest `newest` of its keys that
// hold rows, without an index over created_at that every queued row would
// enter. A fold raises it by the rows it adds, and a mark raises it on the key
// its rows move to; on the key they leave it stays, no larger than the pair's
// newest while those rows live in the other key. A key that ran empty takes the
// next rows' time as it is. Only a delete can take a pair's newest row away:
// one whose rows reach the newest time left among the pair's keys puts the pair
// in `sync_queue_stale`, where the read side takes the pair's newest from its
// rows, until the next fold sets each of its keys from their rows and clears
// it. The purge's old rows reach it only in a pair whose every row is old; a
// pair deleted whole leaves no key to set.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "capture/sync_queue_parts.h"
#include "store/store.h"

namespace livanto::queue_detail {
namespace {

#define LIVANTO_COUNTS_KEY(r)                                                                                 \
  "COALESCE(" r ".integration_id, ''), " r ".integration_id IS NULL, " r ".entity_type, COALESCE(" r          \
  ".status, ''), COALESCE(date(" r ".created_at), '')"
#define LIVANTO_COUNTS_COLUMNS "integration_id, unowned, entity_type, status, created_day"

// `rows` carries no NOT NULL: a constraint there would give the delete trigger a
// way to abort, and every delete a statement journal.
constexpr const char* kCountsSchema[] = {
    "CREATE TABLE sync_queue_counts (integration_id TEXT NOT NULL, unowned INTEGER NOT NULL, entity_type TEXT NOT "
    "NULL, status TEXT NOT NULL, created_day TEXT NOT NULL, rows INTEGER, newest TEXT, PRIMARY KEY (" LIVANTO_COUNTS_COLUMNS
    ")) WITHOUT ROWID",
    "CREATE TABLE sync_queue_counted (through INTEGER, bulk INTEGER)",
    "INSERT INTO sync_queue_counted VALUES (0, 0)",
};

constexpr const char* kStaleSchema =
    "CREATE TABLE IF NOT EXISTS sync_queue_stale (integration_id TEXT NOT NULL, unowned INTEGER NOT NULL, "
    "entity_type TEXT NOT NULL, PRIMARY KEY (integration_id, unowned, entity_type)) WITHOUT ROWID";

// The newest time left among a pair's keys that hold rows, the pair given as
// three SQL expressions.
#define LIVANTO_PAIR_NEWEST(integration, unowned, entity)                                                  \
  "(SELECT MAX(CASE WHEN rows > 0 THEN newest END) FROM sync_queue_counts WHERE integration_id = " integration \
  " AND unowned = " unowned " AND entity_type = " entity ")"

// A pair whose deleted rows reach the newest time left in it (?4) may have lost
// its newest row: it goes on the stale list.
constexpr const char* kMarkStale = "INSERT OR IGNORE INTO sync_queue_stale SELECT ?1, ?2, ?3 WHERE ?4 >= "
    LIVANTO_PAIR_NEWEST("?1", "?2", "?3");

// It runs for every row another statement deletes, counted or not: the delete
// that empties the queue may end on rows past the watermark, and a reset that
// numbers the queue from 1 again must find the watermark at 0.
constexpr const char* kCountsDeleteTrigger =
    "CREATE TRIGGER sync_queue_counts_delete AFTER DELETE ON sync_queue "
    "WHEN (SELECT bulk FROM sync_queue_counted) = 0 BEGIN "
    "UPDATE sync_queue_counts SET rows = rows - 1 WHERE OLD.id <= (SELECT through FROM sync_queue_counted) AND "
    "(" LIVANTO_COUNTS_COLUMNS ") = (" LIVANTO_COUNTS_KEY("OLD") "); "
    "INSERT OR IGNORE INTO sync_queue_stale SELECT COALESCE(OLD.integration_id, ''), OLD.integration_id IS NULL, "
    "OLD.entity_type WHERE OLD.id <= (SELECT through FROM sync_queue_counted) AND OLD.created_at >= "
    LIVANTO_PAIR_NEWEST("COALESCE(OLD.integration_id, '')", "(OLD.integration_id IS NULL)", "OLD.entity_type") "; "
    "UPDATE sync_queue_counted SET through = 0 WHERE through != 0 AND NOT EXISTS (SELECT 1 FROM sync_queue); END";

// The rows after the watermark are found by their ids alone (NOT INDEXED): a
// filter on the entity type pushed into the view must not walk that type's rows.
constexpr const char* kTallyView =
    "CREATE VIEW sync_queue_tally AS SELECT " LIVANTO_COUNTS_COLUMNS
    ", rows, newest FROM sync_queue_counts UNION ALL SELECT " LIVANTO_COUNTS_KEY(
        "q") ", 1, q.created_at FROM sync_queue q NOT INDEXED WHERE q.id > (SELECT through FROM sync_queue_counted)";

// What an upsert of rows into a key does to its newest time: the larger of the
// two while the key holds rows, the new rows' own once it ran empty (its time
// was of rows since gone); a delete's upsert, which brings none, leaves it.
#define LIVANTO_COUNTS_NEWEST                                                                                \
  "newest = CASE WHEN excluded.newest IS NULL THEN newest WHEN rows > 0 AND newest >= excluded.newest THEN " \
  "newest ELSE excluded.newest END"
#define LIVANTO_COUNTS_UPSERT "ON CONFLICT DO UPDATE SET rows = rows + excluded.rows, " LIVANTO_COUNTS_NEWEST

constexpr const char* kFold =
    "INSERT INTO sync_queue_counts (" LIVANTO_COUNTS_COLUMNS ", rows, newest) SELECT " LIVANTO_COUNTS_KEY(
        "q") ", COUNT(*), MAX(q.created_at) FROM sync_queue q WHERE q.id > ? AND q.id <= ? GROUP BY 1, 2, 3, 4, 5 "
    LIVANTO_COUNTS_UPSERT;

// The counted rows among the ids of a mark, by key.
constexpr const char* kMarkedKeys =
    "SELECT " LIVANTO_COUNTS_KEY("q") ", COUNT(*), MAX(q.created_at) FROM sync_queue q WHERE q.id IN (SELECT value "
    "FROM json_each(?)) AND q.id <= (SELECT through FROM sync_queue_counted){} GROUP BY 1, 2, 3, 4, 5";

// The counted rows of a delete's condition, by key.
constexpr const char* kDeletedKeys =
    "SELECT " LIVANTO_COUNTS_KEY("q") ", COUNT(*), MAX(q.created_at) FROM sync_queue q WHERE ({}) AND q.id <= (SELECT "
    "through FROM sync_queue_counted) GROUP BY 1, 2, 3, 4, 5";

constexpr const char* kAddToKey =
    "INSERT INTO sync_queue_counts (" LIVANTO_COUNTS_COLUMNS ", rows, newest) VALUES (?, ?, ?, ?, ?, ?, ?) "
    LIVANTO_COUNTS_UPSERT;

#undef LIVANTO_COUNTS_UPSERT
#undef LIVANTO_COUNTS_NEWEST
#undef LIVANTO_PAIR_NEWEST
#undef LIVANTO_COUNTS_COLUMNS
#undef LIVANTO_COUNTS_KEY

// The rows of a grouped statement over kMarkedKeys' or kDeletedKeys' columns:
// the key, how many rows, their newest creation time.
struct KeyRows {
  std::string integration, entity, status, day;
  std::int64_t unowned = 0, rows = 0;
  std::optional<std::string> newest;
};

std::vector<KeyRows> keyRows(SQLite::Statement& q) {
  std::vector<KeyRows> out;
  while (q.executeStep())
    out.push_back(KeyRows{q.getColumn(0).getString(), q.getColumn(2).getString(), q.getColumn(3).getString(),
                          q.getColumn(4).getString(), q.getColumn(1).getInt64(), q.getColumn(5).getInt64(),
                          q.getColumn(6).isNull() ? std::nullopt
                                                  : std::optional<std::string>(q.getColumn(6).getString())});
  return out;
}

// Adds `n` rows (negative: takes them off) to k's pair under `status`, their
// newest time `newest` (none for rows taken off).
void addToKey(SQLite::Statement& add, const KeyRows& k, std::string_view status, std::int64_t n,
              const std::optional<std::string>& newest) {
  add.reset();
  add.bind(1, k.integration);
  add.bind(2, k.unowned);
  add.bind(3, k.entity);
  add.bind(4, std::string(status));
  add.bind(5, k.day);
  add.bind(6, n);
  if (newest) add.bind(7, *newest);
  else add.bind(7);
  add.exec();
}

// Sets every counted key of each pair in sync_queue_stale from its rows and
// clears the list; one walk of the pair's counted rows each.
void refreshStale(SQLite::Database& db) {
  SQLite::Statement stale(db, "SELECT integration_id, unowned, entity_type FROM sync_queue_stale");
  struct Pair {
    std::string integration;
    std::int64_t unowned;
    std::string entity;
  };
  std::vector<Pair> pairs;
  while (stale.executeStep())
    pairs.push_back(Pair{stale.getColumn(0).getString(), stale.getColumn(1).getInt64(), stale.getColumn(2).getString()});
  stale.reset();
  if (pairs.empty()) return;
  // Through idx_sync_queue_view's (integration_id, entity_type) prefix.
  SQLite::Statement keys(db, "SELECT COALESCE(status, ''), COALESCE(date(created_at), ''), MAX(created_at) FROM "
                             "sync_queue WHERE integration_id IS ? AND entity_type = ? AND id <= (SELECT through FROM "
                             "sync_queue_counted) GROUP BY 1, 2");
  SQLite::Statement set(db, "UPDATE sync_queue_counts SET newest = ? WHERE integration_id = ? AND unowned = ? AND "
                            "entity_type = ? AND status = ? AND created_day = ?");
  for (const Pair& p : pairs) {
    keys.reset();
    if (p.unowned) keys.bind(1);
    else keys.bind(1, p.integration);
    keys.bind(2, p.entity);
    while (keys.executeStep()) {
      set.reset();
      if (keys.getColumn(2).isNull()) set.bind(1);
      else set.bind(1, keys.getColumn(2).getString());
      set.bind(2, p.integration);
      set.bind(3, p.unowned);
      set.bind(4, p.entity);
      set.bind(5, keys.getColumn(0).getString());
      set.bind(6, keys.getColumn(1).getString());
      set.exec();
    }
  }
  db.exec("DELETE FROM sync_queue_stale");
}

// One writer's rows of one key, by one walk of the new rows without a sort:
// false, folding nothing, unless every row after `after` up to `upTo` is a
// pending row of the pair created on one day.
bool foldOneKey(SQLite::Database& db, std::int64_t after, std::int64_t upTo, const std::string& integrationId,
                const std::string& entityType) {
  SQLite::Statement q(db, "SELECT COUNT(*), COALESCE(SUM(integration_id = ? AND entity_type = ? AND status = "
                          "'pending'), 0), date(MIN(created_at)), date(MAX(created_at)), MAX(created_at) FROM "
                          "sync_queue WHERE id > ? AND id <= ?");
  q.bind(1, integrationId);
  q.bind(2, entityType);
  q.bind(3, after);
  q.bind(4, upTo);
  if (!q.executeStep()) return false;
  const std::int64_t rows = q.getColumn(0).getInt64();
  if (rows == 0 || q.getColumn(1).getInt64() != rows || q.getColumn(2).isNull() || q.getColumn(3).isNull() ||
      q.getColumn(2).getString() != q.getColumn(3).getString())
    return false;
  const KeyRows key{integrationId, entityType, "pending", q.getColumn(3).getString(), 0, rows,
                    q.getColumn(4).getString()};
  q.reset();
  SQLite::Statement add(db, kAddToKey);
  addToKey(add, key, key.status, key.rows, key.newest);
  return true;
}

// The fold itself; true when newer rows are left. With a writer's pair, its
// rows are tried as one key first.
bool foldRows(SQLite::Database& db, std::int64_t limit, const std::string* integrationId = nullptr,
              const std::string* entityType = nullptr) {
  SQLite::Statement through(db, "SELECT through FROM sync_queue_counted");
  if (!through.executeStep()) return false;
  const std::int64_t after = through.getColumn(0).getInt64();
  through.reset();
  SQLite::Statement last(db, "SELECT MAX(id) FROM sync_queue");
  last.executeStep();
  const std::int64_t newest = last.getColumn(0).isNull() ? 0 : last.getColumn(0).getInt64();
  last.reset();
  // The last id of this fold: the limit-th new row, or the newest one. At most
  // newest - after rows are new, so a fold that may take that many (a writer's
  // own rows at its close) ends at the newest without walking them first.
  std::int64_t upTo = newest;
  if (newest - after > limit) {
    SQLite::Statement end(db, "SELECT id FROM sync_queue WHERE id > ? ORDER BY id LIMIT 1 OFFSET ?");
    end.bind(1, after);
    end.bind(2, limit - 1);
    if (end.executeStep()) upTo = end.getColumn(0).getInt64();
  }
  if (upTo <= after) return false;
  if (!integrationId || !foldOneKey(db, after, upTo, *integrationId, *entityType)) {
    SQLite::Statement fold(db, kFold);
    fold.bind(1, after);
    fold.bind(2, upTo);
    fold.exec();
  }
  SQLite::Statement move(db, "UPDATE sync_queue_counted SET through = ?");
  move.bind(1, upTo);
  move.exec();
  return upTo < newest;
}

}  // namespace

Result<> createCounts(SQLite::Database& db) {
  return sqliteTry([&] {
    SQLite::Transaction tx(db);
    SQLite::Statement exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sync_queue_counts'");
    const bool fresh = !exists.executeStep();
    exists.reset();
    if (fresh)
      for (const char* stmt : kCountsSchema) db.exec(stmt);
    // Counts from before `newest` are made again from the rows, by the fold below.
    SQLite::Statement newest(db, "SELECT 1 FROM pragma_table_info('sync_queue_counts') WHERE name = 'newest'");
    if (!newest.executeStep()) {
      db.exec("ALTER TABLE sync_queue_counts ADD COLUMN newest TEXT");
      db.exec("DELETE FROM sync_queue_counts");
      db.exec("UPDATE sync_queue_counted SET through = 0");
    }
    newest.reset();
    db.exec(kStaleSchema);
    SQLite::Statement bulk(db, "SELECT 1 FROM pragma_table_info('sync_queue_counted') WHERE name = 'bulk'");
    if (!bulk.executeStep()) db.exec("ALTER TABLE sync_queue_counted ADD COLUMN bulk INTEGER NOT NULL DEFAULT 0");
    bulk.reset();
    // Made anew at every start, so a store keeps the trigger and the view of the
    // code that opens it.
    db.exec("DROP TRIGGER IF EXISTS sync_queue_counts_delete");
    db.exec(kCountsDeleteTrigger);
    db.exec("DROP VIEW IF EXISTS sync_queue_tally");
    db.exec(kTallyView);
    // A store from before the counts gets every row counted here, once.
    foldNewRows(db);
    db.exec("DELETE FROM sync_queue_counts WHERE rows = 0");
    tx.commit();
  });
}

bool foldNewRows(SQLite::Database& db, std::int64_t limit) {
  const bool more = foldRows(db, limit);
  if (!more) refreshStale(db);
  return more;
}

void foldWriterRows(SQLite::Database& db, const std::string& integrationId, const std::string& entityType) {
  foldRows(db, std::numeric_limits<std::int64_t>::max(), &integrationId, &entityType);
  refreshStale(db);
}

std::int64_t deleteQueueRows(SQLite::Database& db, std::string_view where,
                             const std::function<void(SQLite::Statement&)>& bind) {
  // One savepoint: the flag never outlives the statements, whatever fails.
  db.exec("SAVEPOINT sync_queue_delete");
  try {
    db.exec("UPDATE sync_queue_counted SET bulk = 1");
    SQLite::Statement off(db, fmt::format(kDeletedKeys, where));
    bind(off);
    const std::vector<KeyRows> keys = keyRows(off);
    off.reset();
    SQLite::Statement add(db, kAddToKey);
    for (const KeyRows& k : keys) addToKey(add, k, k.status, -k.rows, std::nullopt);
    SQLite::Statement del(db, fmt::format("DELETE FROM sync_queue WHERE {}", where));
    bind(del);
    const auto n = static_cast<std::int64_t>(del.exec());
    // Each pair once, with the newest of its rows taken.
    std::map<std::tuple<std::string, std::int64_t, std::string>, std::string> taken;
    for (const KeyRows& k : keys) {
      if (!k.newest) continue;
      std::string& newest = taken[{k.integration, k.unowned, k.entity}];
      newest = std::max(newest, *k.newest);
    }
    SQLite::Statement mark(db, kMarkStale);
    for (const auto& [pair, newest] : taken) {
      mark.reset();
      mark.bind(1, std::get<0>(pair));
      mark.bind(2, std::get<1>(pair));
      mark.bind(3, std::get<2>(pair));
      mark.bind(4, newest);
      mark.exec();
    }
    db.exec("UPDATE sync_queue_counted SET bulk = 0, through = CASE WHEN EXISTS (SELECT 1 FROM sync_queue) "
            "THEN through ELSE 0 END");
    db.exec("RELEASE sync_queue_delete");
    return n;
  } catch (...) {
    db.exec("ROLLBACK TO sync_queue_delete");
    db.exec("RELEASE sync_queue_delete");
    throw;
  }
}

Result<std::int64_t> deleteQueueRowsOf(SQLite::Database& db, std::string_view where,
                                       std::initializer_list<std::string_view> args) {
  return sqliteTry([&] {
    return deleteQueueRows(db, where, [&](SQLite::Statement& q) {
      int i = 0;
      for (auto a : args) q.bind(++i, std::string(a));
    });
  });
}

void moveCounted(SQLite::Database& db, const std::string& idList, std::string_view status,
                 const std::string* integrationId) {
  SQLite::Statement q(db, fmt::format(kMarkedKeys, integrationId ? kMarkOwnedRows : ""));
  q.bindNoCopy(1, idList);
  if (integrationId) q.bind(2, *integrationId);
  const std::vector<KeyRows> moved = keyRows(q);
  q.reset();
  SQLite::Statement add(db, kAddToKey);
  for (const KeyRows& m : moved) {
    if (m.status == status) continue;
    addToKey(add, m, m.status, -m.rows, std::nullopt);
    addToKey(add, m, status, m.rows, m.newest);
  }
}

}  // namespace livanto::queue_detail
