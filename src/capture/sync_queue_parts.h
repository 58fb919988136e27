#pragma once
// What the parts of SyncQueue (the sync_queue*.cpp files) share; nothing else
// includes it. Each helper runs on the handle or statement it is given.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <SQLiteCpp/Column.h>

struct sqlite3;
struct sqlite3_stmt;

#include "base/error.h"
#include "base/time_util.h"
#include "store/stored_time.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace livanto::queue_detail {

// A text column's bytes, valid until the statement steps or resets.
inline std::string_view textView(const SQLite::Column& c) {
  const char* text = c.getText();
  return {text, static_cast<std::size_t>(c.getBytes())};
}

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

// Runs the DELETE `sql` with `args` bound in order; the rows removed.
Result<std::int64_t> deleteWhere(SQLite::Database& db, const char* sql, std::initializer_list<std::string_view> args);

// The rows of one key, newest first, with what the duplicate rules read of each
// (sync_queue_dedupe.cpp).
extern const char* const kLatestRowsQuery;

// Duplicate rules 1-4 and 7 on a prepared kLatestRowsQuery, left reset.
bool versionQueued(SQLite::Statement& latest, const std::string& integrationId, const std::string& entityType,
                   std::string_view externalId, std::string_view changeType, std::string_view data,
                   std::string_view stamp);

}  // namespace livanto::queue_detail
