#pragma once
// What the parts of SyncQueue (the sync_queue*.cpp files) share; nothing else
// includes it. Each helper runs on the handle or statement it is given.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <SQLiteCpp/Column.h>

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
