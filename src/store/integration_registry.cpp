/*
 * Stores integrations and keeps an in-memory tally of total and active rows beside them. Inserts
 * and status changes recount under the lease that wrote; deletes recount under a new lease once
 * their transaction has ended. Writes that cannot alter the tally leave it alone. Create and
 * Update first search for a row with the same trio, and a refusal by the unique index is turned
 * into the same error, so callers handle one case. The lease is taken before countsMu_, and Counts
 * takes only the mutex, so it does not wait for a running write.
 */
#include "store/integration_registry.h"

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "base/logger.h"
#include "store/connection_registry.h"
#include "store/sql_args.h"
#include "store/stored_time.h"
#include "base/uuid.h"

namespace livanto {
namespace {

// scan reads these columns by position, so both must change together. poll_cursor is not among
// them; it has its own accessors.
constexpr const char* kSelect =
    "SELECT id, name, COALESCE(description, ''), connection_id, COALESCE(database, ''), server_url, "
    "status, last_sync, created_at, updated_at FROM integrations ";


Integration scan(SQLite::Statement& q) {
  Integration i;
  i.ID = textCol(q, 0);
  i.Name = textCol(q, 1);
  i.Description = textCol(q, 2);
  i.ConnectionID = textCol(q, 3);
  i.Database = textCol(q, 4);
  i.ServerURL = textCol(q, 5);
  i.Status = textCol(q, 6);
  i.LastSync = optTimeCol(q, 7);
  i.CreatedAt = timeCol(q, 8);
  i.UpdatedAt = timeCol(q, 9);
  return i;
}

Error notFound() { return Error("integration not found", std::string(kNotFound)); }

// A write refused by the unique trio index is the trio rule; any other failure
// (NOT NULL, foreign key) keeps its own text.
Error trioError(const std::exception& e) {
  // The extended code is needed because the basic SQLITE_CONSTRAINT also covers NOT NULL and
  // foreign key failures.
  const auto* se = dynamic_cast<const SQLite::Exception*>(&e);
  if (se && se->getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE) return ErrTrioInUse();
  return Error(e.what());
}

template <class F>
auto trioTry(F&& fn) -> Result<decltype(fn())> {
  return sqliteTry(std::forward<F>(fn), trioError);
}

// `where` is either empty or a clause with one placeholder and a trailing space, since ORDER BY is
// appended directly.
Result<std::vector<Integration>> list(Store& store, const std::string& where, const std::string& arg) {
  return sqliteTry([&] {
    auto l = store.read();
    SQLite::Statement q(l.db(), std::string(kSelect) + where + "ORDER BY created_at DESC");
    // With an empty `arg` a placeholder stays unbound, which SQLite treats as NULL.
    // GetByConnection("") therefore matches no row rather than listing all.
    if (!arg.empty()) q.bind(1, arg);
    std::vector<Integration> out;
    while (q.executeStep()) out.push_back(scan(q));
    return out;
  });
}

}  // namespace

Error ErrTrioInUse() {
  return Error("integration: trio (connection_id, database, server_url) já em uso", std::string(kTrioInUse));
}

// Counts once here, so Counts is meaningful before the first write.
IntegrationManager::IntegrationManager(Store& store, Logger& logger) : store_(store), logger_(logger) { Recount(); }

IntegrationTally IntegrationManager::Counts() const {
  std::lock_guard lk(countsMu_);
  return counts_;
}

void IntegrationManager::Recount() {
  auto l = store_.lease();
  recount(l.db());
}

// The caller must hold the write lease, so that tallies are stored in the order of the writes they
// follow. A failure is logged and the previous tally kept; nothing is thrown, because the caller's
// write has already happened and must not be reported as failed.
void IntegrationManager::recount(SQLite::Database& db) {
  try {
    // One statement yields both numbers, so they describe the same state of the table.
    SQLite::Statement q(db, "SELECT COUNT(*), COUNT(*) FILTER (WHERE status = 'active') FROM integrations");
    IntegrationTally t;
    if (q.executeStep()) {
      t.total = q.getColumn(0).getInt64();
      t.active = q.getColumn(1).getInt64();
    }
    // Locked only for the assignment; the query runs before it, so readers of the tally wait for a
    // copy at most.
    std::lock_guard lk(countsMu_);
    counts_ = t;
  } catch (const std::exception& e) {
    logger_.warn("[IntegrationManager] Falha ao contar integrações: {}", e.what());
  }
}

Result<std::vector<Integration>> IntegrationManager::GetAll() { return list(store_, "", ""); }

Result<std::vector<Integration>> IntegrationManager::GetByConnection(std::string_view connectionID) {
  return list(store_, "WHERE connection_id = ? ", std::string(connectionID));
}

Result<Integration> IntegrationManager::GetByID(std::string_view id) {
  auto row = sqliteTry([&]() -> std::optional<Integration> {
    auto l = store_.read();
    SQLite::Statement q(l.db(), std::string(kSelect) + "WHERE id = ?");
    bindAll(q, {id});
    if (!q.executeStep()) return std::nullopt;
    return scan(q);
  });
  if (!row) return fail(row.error());
  if (!*row) return fail(notFound());
  return std::move(**row);
}

// The lease ends with this check, so another writer may get in before the caller's own write. The
// unique index then decides, and trioTry reports its refusal as the same error.
Result<> IntegrationManager::assertDatabaseFree(std::string_view connectionID, std::string_view database,
                                                std::string_view serverURL, std::string_view excludeID) {
  auto taken = sqliteTry([&] {
    auto l = store_.lease();
    // "https://x/" and "https://x" name one server.
    SQLite::Statement q(l.db(),
                        "SELECT id FROM integrations WHERE connection_id = ? AND COALESCE(database, '') = COALESCE(?, '') "
                        "AND RTRIM(server_url, '/') = RTRIM(?, '/') AND id <> ? LIMIT 1");
    // Update passes its own id so that a row does not collide with itself; Create passes "", which
    // equals no generated id.
    bindAll(q, {connectionID, database, serverURL, excludeID});
    return q.executeStep();
  });
  if (!taken) return fail(taken.error());
  if (*taken) return fail(ErrTrioInUse());
  return {};
}

Result<> IntegrationManager::Create(Integration& i) {
  if (auto r = assertDatabaseFree(i.ConnectionID, i.Database, i.ServerURL, ""); !r) return r;
  // Filled as a copy, so a refused insert leaves the caller's object untouched.
  Integration rec = i;
  rec.ID = newUUID();
  rec.CreatedAt = rec.UpdatedAt = std::chrono::system_clock::now();
  rec.Status = "inactive";
  rec.LastSync.reset();
  std::string when = formatStoredTime(rec.CreatedAt);
  auto r = trioTry([&] {
    auto l = store_.lease();
    SQLite::Statement q(l.db(),
                        "INSERT INTO integrations (id, name, description, connection_id, database, server_url, status, "
                        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bindAll(q, {rec.ID, rec.Name, rec.Description, rec.ConnectionID, rec.Database, rec.ServerURL, rec.Status, when,
                when});
    q.exec();
    // Runs after the insert and under the same lease, so the new row is included and no other
    // write falls in between.
    recount(l.db());
  });
  if (!r) return r;
  i = std::move(rec);
  return {};
}

// Status, last sync and poll cursor are not written. Since neither the number of rows nor a status
// changes, no recount is needed.
Result<> IntegrationManager::Update(Integration& i) {
  if (auto r = assertDatabaseFree(i.ConnectionID, i.Database, i.ServerURL, i.ID); !r) return r;
  SysTime now = std::chrono::system_clock::now();
  auto changed = trioTry([&] {
    auto l = store_.lease();
    SQLite::Statement q(l.db(),
                        "UPDATE integrations SET name = ?, description = ?, connection_id = ?, database = ?, "
                        "server_url = ?, updated_at = ? WHERE id = ?");
    bindAll(q, {i.Name, i.Description, i.ConnectionID, i.Database, i.ServerURL, formatStoredTime(now), i.ID});
    return q.exec();
  });
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail(notFound());
  i.UpdatedAt = now;
  return {};
}

Result<> IntegrationManager::Delete(std::string_view id, const TxStep& alongside) {
  {
    auto tx = store_.begin();
    if (!tx) return fail(tx.error());
    if (alongside) {
      // Runs before the delete, so the step can still read the integration's row. If it fails, the
      // function returns without committing.
      if (auto r = alongside(tx->db()); !r) return r;
    }
    auto r = sqliteTry([&] {
      SQLite::Statement q(tx->db(), "DELETE FROM integrations WHERE id = ?");
      bindAll(q, {id});
      q.exec();
    });
    if (!r) return r;
    if (auto c = tx->commit(); !c) return c;
  }
  // Every count is taken inside a lease, after the write it follows: whatever
  // wrote in between counted for itself, and this count comes last.
  Recount();
  return {};
}

// Both steps share the transaction with the delete: `before` still sees the rows, `after` sees the
// table emptied. An error from either returns before the commit.
Result<std::int64_t> IntegrationManager::DeleteAll(const TxStep& before, const TxStep& after) {
  std::int64_t removed = 0;
  {
    auto tx = store_.begin();
    if (!tx) return fail(tx.error());
    if (before) {
      if (auto r = before(tx->db()); !r) return fail(r.error());
    }
    auto n = sqliteTry([&] { return static_cast<std::int64_t>(tx->db().exec("DELETE FROM integrations")); });
    if (!n) return fail(n.error());
    // Kept outside the block because the count is returned after the transaction is gone.
    removed = *n;
    if (after) {
      if (auto r = after(tx->db()); !r) return fail(r.error());
    }
    if (auto c = tx->commit(); !c) return fail(c.error());
  }
  Recount();
  return removed;
}

Result<> IntegrationManager::UpdateStatus(std::string_view id, std::string_view status) {
  // An empty function means no condition, so the update is always attempted and the bool carries
  // nothing worth passing on.
  auto r = UpdateStatusIf(id, status, {});
  if (!r) return fail(r.error());
  return {};
}

Result<bool> IntegrationManager::UpdateStatusIf(std::string_view id, std::string_view status,
                                                const std::function<bool()>& stillWanted) {
  return sqliteTry([&] {
    auto l = store_.lease();
    // Asked with the lease already held, so no other write through the store can come between the
    // answer and the update. Asking earlier would let the answer go stale while waiting for the
    // lease.
    if (stillWanted && !stillWanted()) return false;
    SQLite::Statement q(l.db(), "UPDATE integrations SET status = ?, updated_at = ? WHERE id = ?");
    bindAll(q, {status, formatStoredTime(std::chrono::system_clock::now()), id});
    q.exec();
    recount(l.db());
    // True means the update ran, not that a row matched: an unknown id also gives true.
    return true;
  });
}

Result<> IntegrationManager::UpdateLastSync(std::string_view id) {
  return sqliteTry([&] {
    auto l = store_.lease();
    // Formatted once, so last_sync and updated_at hold the same text.
    std::string now = formatStoredTime(std::chrono::system_clock::now());
    SQLite::Statement q(l.db(), "UPDATE integrations SET last_sync = ?, updated_at = ? WHERE id = ?");
    bindAll(q, {now, now, id});
    q.exec();
  });
}

Result<std::optional<std::string>> IntegrationManager::PollCursor(std::string_view id) {
  return sqliteTry([&]() -> std::optional<std::string> {
    auto l = store_.read();
    SQLite::Statement q(l.db(), "SELECT poll_cursor FROM integrations WHERE id = ?");
    bindAll(q, {id});
    // A missing row, a NULL and an empty text all come back as "no cursor", so the caller has one
    // case to handle.
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    std::string v = q.getColumn(0).getString();
    if (v.empty()) return std::nullopt;
    return v;
  });
}

// Leaves updated_at alone, so saving a cursor does not look like an edit. Saving "" in effect
// clears it, since PollCursor reads that as none.
Result<> IntegrationManager::SavePollCursor(std::string_view id, std::string_view erpTime) {
  return sqliteTry([&] {
    auto l = store_.lease();
    SQLite::Statement q(l.db(), "UPDATE integrations SET poll_cursor = ? WHERE id = ?");
    bindAll(q, {erpTime, id});
    q.exec();
  });
}

}  // namespace livanto
