#pragma once
// What the parts of SyncQueue (the sync_queue*.cpp files) share; nothing else
// includes it. Each helper runs on the handle or statement it is given.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Column.h>

struct sqlite3;
struct sqlite3_stmt;

#include "base/error.h"
#include "base/time_util.h"
#include "store/store.h"
#include "store/stored_time.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace livanto::queue_detail {

using ::livanto::textView;

// A stored time; the zero time when NULL or unreadable.
inline SysTime columnTime(const SQLite::Column& c) {
  if (c.isNull()) return SysTime{};
  return parseStoredTime(textView(c)).value_or(SysTime{});
}

// A statement on SQLite's own handle, for the insert that runs once per queued
// row: it binds the caller's texts as TEXT where they lie (SQLiteCpp binds a
// view only as a BLOB, or copies it into a string first). Failures throw
// SQLite::Exception, as SQLiteCpp does, so sqliteTry maps them alike.
class RawStatement {
 public:
  RawStatement(SQLite::Database& db, const std::string& sql);
  ~RawStatement();
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  // The text must stay where it is until reset().
  void bindText(int index, std::string_view text);
  void bindNull(int index);
  // Runs a statement that returns no row.
  void exec();
  // Ready for the next bindings; the texts bound are no longer referred to.
  void reset() noexcept;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The external ids one writer put into a key (integration, entity type) of the
// queue that held no row when the writer began, as 64-bit hashes in an open
// table. An id whose hash is absent was never put, and no other writer can put
// into the key while this one's transaction holds the store, so the duplicate
// rules need not ask the store for it; a present hash (an id put before, or a
// hash shared by chance) is asked as every other put is. An initial load asks
// once per row it reads, and nearly every answer is "absent".
class PutKeys {
 public:
  // Past this many ids the table stops growing (32 MB) and add() refuses.
  static constexpr std::size_t kMaxKeys = std::size_t{1} << 21;

  bool mayHold(std::string_view id) const;
  // False once the table is full: from then on every id must be asked.
  bool add(std::string_view id);

 private:
  static std::uint64_t hashOf(std::string_view id);
  void grow();

  std::vector<std::uint64_t> slots_;  // 0: empty; the size a power of two
  std::size_t used_ = 0;
};

// Runs the DELETE `sql` with `args` bound in order; the rows removed.
Result<std::int64_t> deleteWhere(SQLite::Database& db, const char* sql, std::initializer_list<std::string_view> args);

// The rows of one key, newest first, with what the duplicate rules read of each
// (sync_queue_dedupe.cpp).
extern const char* const kLatestRowsQuery;

// Duplicate rules 1-4 and 7 on a prepared kLatestRowsQuery, left reset.
bool versionQueued(SQLite::Statement& latest, const std::string& integrationId, const std::string& entityType,
                   std::string_view externalId, std::string_view changeType, std::string_view data,
                   std::string_view stamp);

// ---- the counts the read side shows (sync_queue_tally.cpp) ----

// Creates sync_queue_counts, its watermark, the delete trigger and the view
// sync_queue_tally when missing (a watermark from before `bulk` gets the column,
// and the trigger is made anew), and folds the rows not counted yet; one
// transaction on the leased connection.
Result<> createCounts(SQLite::Database& db);
// Adds the rows inserted since the last fold, at most `limit` of them, to the
// counts and moves the watermark past them (without a limit, every one); true
// when newer rows are left.
// Throws what SQLite throws; a failed fold leaves them to the view, still counted.
bool foldNewRows(SQLite::Database& db, std::int64_t limit = std::numeric_limits<std::int64_t>::max());
// The same for a writer's close: the new rows are most likely all `integrationId`'s
// pending rows of `entityType` queued the same day, which are then counted by one
// walk without GROUP BY's sort; any other rows are folded as above.
void foldWriterRows(SQLite::Database& db, const std::string& integrationId, const std::string& entityType);
// Deletes the queue rows that satisfy `where` (a condition on sync_queue's
// columns, its parameters bound by `bind` on each of the two statements that
// use it) and takes their counts off by key in the same savepoint, the delete
// trigger standing aside; the rows deleted. Throws what SQLite throws.
std::int64_t deleteQueueRows(SQLite::Database& db, std::string_view where,
                             const std::function<void(SQLite::Statement&)>& bind);
// The same with text parameters: `args` bound in order.
Result<std::int64_t> deleteQueueRowsOf(SQLite::Database& db, std::string_view where,
                                       std::initializer_list<std::string_view> args);
// What a mark for one integration adds to its condition, that integration
// bound: its rows and the rows without one.
inline constexpr const char* kMarkOwnedRows = " AND COALESCE(integration_id, '') IN (?, '')";
// Moves the counted rows among the ids of `idList` (a JSON array) to `status`,
// before the statement that changes their status, in the same transaction; with
// `integrationId`, only that integration's rows and rows without one, as the
// mark changes. Throws what SQLite throws.
void moveCounted(SQLite::Database& db, const std::string& idList, std::string_view status,
                 const std::string* integrationId = nullptr);

}  // namespace livanto::queue_detail
