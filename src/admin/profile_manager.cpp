/*
 * Reads and writes the profile and run-log rows in SQLite, one statement per operation, with
 * sqliteTry handing database failures back as a Result. Reads go through store_.read(), writes
 * through store_.lease(), and the reading methods for profiles share one query in select. A run
 * takes two writes: ExecuteSync inserts the "running" row and passes its id to a timer callback,
 * which later marks that same row "success" through completeSyncLog.
 */
#include "admin/profile_manager.h"

#include <SQLiteCpp/Statement.h>

#include "base/logger.h"
#include "base/timer_queue.h"
#include "base/uuid.h"
#include "store/sql_args.h"
#include "store/store.h"
#include "store/stored_time.h"

namespace livanto::profile {
namespace {

// A free function, so the timer callback can finish a run without a Manager. The number of changed
// rows is not looked at: if the row went away while the run waited, the update matches nothing and
// still succeeds.
Result<> completeSyncLog(Store& store, std::int64_t logID) {
  auto lease = store.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "UPDATE sync_logs SET status = ?, records_count = ?, message = ?, completed_at = ? WHERE id = ?");
    bindAll(q, {"success", 0, "", formatStoredTime(std::chrono::system_clock::now()), logID});
    q.exec();
  });
}

}  // namespace

// `where` is pasted into the SQL text, so it must be a fixed fragment with exactly one
// placeholder; the value from outside goes in as `arg`. GetByID, for example, passes "WHERE id =
// ?" and binds the id.
Result<std::vector<Profile>> Manager::select(std::string_view where, std::string_view arg) {
  auto lease = store_.read();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        fmt::format("SELECT id, connection_id, name, table_name, api_endpoint, schedule, direction, "
                                    "is_active, created_at FROM sync_profiles {} ORDER BY created_at DESC",
                                    where));
    // Without a condition the statement has no placeholder to bind to.
    if (!where.empty()) bindAll(q, {arg});
    std::vector<Profile> out;
    while (q.executeStep()) {
      // Column numbers follow the SELECT list above; change both together.
      Profile p;
      p.ID = textCol(q, 0);
      p.ConnectionID = textCol(q, 1);
      p.Name = textCol(q, 2);
      p.TableName = textCol(q, 3);
      p.APIEndpoint = textCol(q, 4);
      p.Schedule = textCol(q, 5);
      p.Direction = textCol(q, 6);
      p.IsActive = intCol(q, 7) != 0;
      p.CreatedAt = timeCol(q, 8);
      out.push_back(std::move(p));
    }
    return out;
  });
}

Result<std::vector<Profile>> Manager::GetAll() { return select("", ""); }

Result<std::vector<Profile>> Manager::GetByConnectionID(std::string_view connectionID) {
  return select("WHERE connection_id = ?", connectionID);
}

Result<Profile> Manager::GetByID(std::string_view id) {
  auto rows = select("WHERE id = ?", id);
  if (!rows) return fail(rows.error());
  // Told apart from a database error only by its message, since both come back as a failed Result.
  if (rows->empty()) return fail("profile not found");
  return std::move(rows->front());
}

Result<> Manager::Create(Profile& p) {
  // Both fields are set in the caller's object before the insert, so they are overwritten even
  // when the insert fails.
  p.ID = newUUID();
  p.CreatedAt = std::chrono::system_clock::now();
  auto lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "INSERT INTO sync_profiles (id, connection_id, name, table_name, api_endpoint, schedule, "
                        "direction, is_active, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bindAll(q, {p.ID, p.ConnectionID, p.Name, p.TableName, p.APIEndpoint, p.Schedule, p.Direction, p.IsActive ? 1 : 0,
                formatStoredTime(p.CreatedAt)});
    q.exec();
  });
}

Result<bool> Manager::Update(const Profile& p) {
  auto lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "UPDATE sync_profiles SET connection_id = ?, name = ?, table_name = ?, api_endpoint = ?, "
                        "schedule = ?, direction = ?, is_active = ? WHERE id = ?");
    bindAll(q, {p.ConnectionID, p.Name, p.TableName, p.APIEndpoint, p.Schedule, p.Direction, p.IsActive ? 1 : 0, p.ID});
    // SQLite counts the rows the condition matched, even if no value differs, so saving a profile
    // unchanged still returns true.
    return q.exec() > 0;
  });
}

Result<> Manager::Delete(std::string_view id) {
  auto lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), "DELETE FROM sync_profiles WHERE id = ?");
    bindAll(q, {id});
    q.exec();
  });
}

Result<std::vector<SyncLog>> Manager::GetSyncLogs(std::string_view profileID, std::int64_t limit) {
  auto lease = store_.read();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "SELECT id, profile_id, status, records_count, message, started_at, completed_at "
                        "FROM sync_logs WHERE profile_id = ? ORDER BY started_at DESC LIMIT ?");
    // SQLite reads a negative LIMIT as no limit and 0 as no rows, so the caller chooses a positive
    // one.
    bindAll(q, {profileID, limit});
    std::vector<SyncLog> out;
    while (q.executeStep()) {
      SyncLog l;
      l.ID = q.getColumn(0).getInt64();
      l.ProfileID = textCol(q, 1);
      l.Status = textCol(q, 2);
      l.RecordsCount = intCol(q, 3);
      l.Message = textCol(q, 4);
      l.StartedAt = timeCol(q, 5);
      l.CompletedAt = optTimeCol(q, 6);
      out.push_back(std::move(l));
    }
    return out;
  });
}

Result<std::int64_t> Manager::ExecuteSync(const std::string& profileID) {
  // The lambda bounds the lease, so it is given back before the logging and the timer call.
  auto id = [&] {
    auto lease = store_.lease();
    return sqliteTry([&] {
      SQLite::Statement q(lease.db(), "INSERT INTO sync_logs (profile_id, status, started_at) VALUES (?, 'running', ?)");
      bindAll(q, {profileID, formatStoredTime(std::chrono::system_clock::now())});
      q.exec();
      // The last row id belongs to the connection, so it is read while the lease is still held;
      // another insert could replace it.
      return lease.db().getLastInsertRowid();
    });
  }();
  if (!id) return fail(id.error());
  logger_.info("[ExecuteSync] Started for profile {}, log ID: {}", profileID, *id);
  // The completion holds the store and the logger, not this manager: both outlive
  // the timer, which completes what still waits when it stops.
  timer_.postAfter(kRunLength, [&store = store_, &logger = logger_, profileID, logID = *id] {
    // The caller got its answer long ago, so a failure can only be logged, and the row keeps its
    // "running" status.
    if (auto r = completeSyncLog(store, logID); !r) {
      logger.error("[ExecuteSync] Error completing log: {}", r.error());
      logger.error("[RunSync] Erro no perfil {}: {}", profileID, r.error());
      return;
    }
    logger.info("[ExecuteSync] Completed for profile {}", profileID);
  });
  return *id;
}

}  // namespace livanto::profile
