// The counts the read side shows, kept beside the rows so that no count walks
// the queue. `sync_queue_counts` holds how many rows share a key: integration
// ("" with unowned = 1 for NULL, so NULL and "" stay apart), entity type,
// status ("" for NULL) and creation day (date(created_at), "" when that is no
// date). It covers the rows up to `sync_queue_counted.through` (ids only grow);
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
//   integration's purge) take their rows' counts off by key in one statement
//   before they delete (deleteQueueRows); any other delete (the reset) is
//   counted row by row by a trigger, which stands aside while `bulk` is set.
//   Either way, a delete that empties the queue sets `through` back to 0, so a
//   queue whose numbering starts again is counted from its first row.
// A trigger on the inserts or the marks would cost each of their rows a
// sub-program and a statement journal, several times the insert itself.
#include <functional>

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
    "NULL, status TEXT NOT NULL, created_day TEXT NOT NULL, rows INTEGER, PRIMARY KEY (" LIVANTO_COUNTS_COLUMNS
    ")) WITHOUT ROWID",
    "CREATE TABLE sync_queue_counted (through INTEGER, bulk INTEGER)",
    "INSERT INTO sync_queue_counted VALUES (0, 0)",
};

// It runs for every row another statement deletes, counted or not: the delete
// that empties the queue may end on rows past the watermark, and a reset that
// numbers the queue from 1 again must find the watermark at 0.
constexpr const char* kCountsDeleteTrigger =
    "CREATE TRIGGER sync_queue_counts_delete AFTER DELETE ON sync_queue "
    "WHEN (SELECT bulk FROM sync_queue_counted) = 0 BEGIN "
    "UPDATE sync_queue_counts SET rows = rows - 1 WHERE OLD.id <= (SELECT through FROM sync_queue_counted) AND "
    "(" LIVANTO_COUNTS_COLUMNS ") = (" LIVANTO_COUNTS_KEY("OLD") "); "
    "UPDATE sync_queue_counted SET through = 0 WHERE through != 0 AND NOT EXISTS (SELECT 1 FROM sync_queue); END";

// The rows after the watermark are found by their ids alone (NOT INDEXED): a
// filter on the entity type pushed into the view must not walk that type's rows.
constexpr const char* kTallyView =
    "CREATE VIEW IF NOT EXISTS sync_queue_tally AS SELECT " LIVANTO_COUNTS_COLUMNS
    ", rows FROM sync_queue_counts UNION ALL SELECT " LIVANTO_COUNTS_KEY(
        "q") ", 1 FROM sync_queue q NOT INDEXED WHERE q.id > (SELECT through FROM sync_queue_counted)";

constexpr const char* kFold =
    "INSERT INTO sync_queue_counts (" LIVANTO_COUNTS_COLUMNS ", rows) SELECT " LIVANTO_COUNTS_KEY(
        "q") ", COUNT(*) FROM sync_queue q WHERE q.id > ? AND q.id <= ? GROUP BY 1, 2, 3, 4, 5 "
    "ON CONFLICT DO UPDATE SET rows = rows + excluded.rows";

// The counted rows among the ids of a mark, by key.
constexpr const char* kMarkedKeys =
    "SELECT " LIVANTO_COUNTS_KEY("q") ", COUNT(*) FROM sync_queue q WHERE q.id IN (SELECT value FROM json_each(?)) "
    "AND q.id <= (SELECT through FROM sync_queue_counted){} GROUP BY 1, 2, 3, 4, 5";

// The counted rows of a delete's condition, taken off their keys.
constexpr const char* kDeletedKeys =
    "INSERT INTO sync_queue_counts (" LIVANTO_COUNTS_COLUMNS ", rows) SELECT " LIVANTO_COUNTS_KEY(
        "q") ", -COUNT(*) FROM sync_queue q WHERE ({}) AND q.id <= (SELECT through FROM sync_queue_counted) "
    "GROUP BY 1, 2, 3, 4, 5 ON CONFLICT DO UPDATE SET rows = rows + excluded.rows";

constexpr const char* kAddToKey =
    "INSERT INTO sync_queue_counts (" LIVANTO_COUNTS_COLUMNS ", rows) VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT DO UPDATE SET rows = rows + excluded.rows";

#undef LIVANTO_COUNTS_COLUMNS
#undef LIVANTO_COUNTS_KEY

}  // namespace

Result<> createCounts(SQLite::Database& db) {
  return sqliteTry([&] {
    SQLite::Transaction tx(db);
    SQLite::Statement exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sync_queue_counts'");
    const bool fresh = !exists.executeStep();
    exists.reset();
    if (fresh)
      for (const char* stmt : kCountsSchema) db.exec(stmt);
    SQLite::Statement bulk(db, "SELECT 1 FROM pragma_table_info('sync_queue_counted') WHERE name = 'bulk'");
    if (!bulk.executeStep()) db.exec("ALTER TABLE sync_queue_counted ADD COLUMN bulk INTEGER NOT NULL DEFAULT 0");
    bulk.reset();
    // Made anew at every start, so a store keeps the trigger of the code that opens it.
    db.exec("DROP TRIGGER IF EXISTS sync_queue_counts_delete");
    db.exec(kCountsDeleteTrigger);
    db.exec(kTallyView);
    // A store from before the counts gets every row counted here, once.
    foldNewRows(db);
    db.exec("DELETE FROM sync_queue_counts WHERE rows = 0");
    tx.commit();
  });
}

bool foldNewRows(SQLite::Database& db, std::int64_t limit) {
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
  SQLite::Statement fold(db, kFold);
  fold.bind(1, after);
  fold.bind(2, upTo);
  fold.exec();
  SQLite::Statement move(db, "UPDATE sync_queue_counted SET through = ?");
  move.bind(1, upTo);
  move.exec();
  return upTo < newest;
}

std::int64_t deleteQueueRows(SQLite::Database& db, std::string_view where,
                             const std::function<void(SQLite::Statement&)>& bind) {
  // One savepoint: the flag never outlives the statements, whatever fails.
  db.exec("SAVEPOINT sync_queue_delete");
  try {
    db.exec("UPDATE sync_queue_counted SET bulk = 1");
    SQLite::Statement off(db, fmt::format(kDeletedKeys, where));
    bind(off);
    off.exec();
    SQLite::Statement del(db, fmt::format("DELETE FROM sync_queue WHERE {}", where));
    bind(del);
    const auto n = static_cast<std::int64_t>(del.exec());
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
  struct Moved {
    std::string integration, entity, status, day;
    std::int64_t unowned, rows;
  };
  std::vector<Moved> moved;
  {
    SQLite::Statement q(db, fmt::format(kMarkedKeys, integrationId ? kMarkOwnedRows : ""));
    q.bindNoCopy(1, idList);
    if (integrationId) q.bind(2, *integrationId);
    while (q.executeStep())
      moved.push_back(Moved{q.getColumn(0).getString(), q.getColumn(2).getString(), q.getColumn(3).getString(),
                            q.getColumn(4).getString(), q.getColumn(1).getInt64(), q.getColumn(5).getInt64()});
  }
  SQLite::Statement add(db, kAddToKey);
  const auto addTo = [&](const Moved& m, std::string_view to, std::int64_t n) {
    add.reset();
    add.bind(1, m.integration);
    add.bind(2, m.unowned);
    add.bind(3, m.entity);
    add.bind(4, std::string(to));
    add.bind(5, m.day);
    add.bind(6, n);
    add.exec();
  };
  for (const Moved& m : moved) {
    if (m.status == status) continue;
    addTo(m, m.status, -m.rows);
    addTo(m, status, m.rows);
  }
}

}  // namespace livanto::queue_detail
