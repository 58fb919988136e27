#pragma once
// The local store: one SQLite database file opened once for the whole process
// with exactly one connection (WAL, busy timeout 5000 ms, synchronous NORMAL,
// foreign keys on). Every caller leases that connection and waits for it without
// a time-out, in the order the leases were asked for; a Transaction holds the lease until commit or rollback, and every
// statement of its holder must go through it (taking a second lease from the
// same thread while holding one deadlocks, exactly as a second statement on a
// one-connection pool waits for ever). Never take a lease while holding another lock.
//
// Operations elsewhere that may run "inside a transaction or on their own" take a
// `SQLite::Database&`: pass `lease.db()` or `tx.db()`.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/error.h"
#include "base/fifo_mutex.h"

namespace livanto {

class Logger;
class Store;

// RAII ownership of the one connection.
class Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = default;
  SQLite::Database& db() { return *db_; }

 private:
  friend class Store;
  Lease(std::unique_lock<FifoMutex> lk, SQLite::Database* db) : lk_(std::move(lk)), db_(db) {}
  std::unique_lock<FifoMutex> lk_;
  SQLite::Database* db_;
};

// A transaction holding the lease. Destroyed without commit() it rolls back.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  SQLite::Database& db() { return lease_->db(); }
  Result<> commit();
  void rollback();

 private:
  friend class Store;
  explicit Transaction(Lease lease);
  std::optional<Lease> lease_;
  bool done_ = false;
};

class Store {
 public:
  // Opens (creating when missing) the file and applies the four connection settings.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  Lease lease();
  // BEGIN on the leased connection; "failed to begin tx: <cause>" is the caller's wrap.
  Result<Transaction> begin();

  const std::string& path() const { return path_; }

 private:
  Store(std::string path, std::unique_ptr<SQLite::Database> db) : path_(std::move(path)), db_(std::move(db)) {}
  std::string path_;
  FifoMutex mu_;
  std::unique_ptr<SQLite::Database> db_;
};

// Opens the store at `path` and brings its schema up to date, logging
// "[CONFIG] DB path: <path>", "Database connected successfully" and, after the
// migrations, "Database migrations completed". An open failure (folder not
// writable, not a database) or a migration failure comes back as SQLite says it.
Result<std::unique_ptr<Store>> InitDatabase(const std::string& path, Logger& logger);

// Runs the fixed list of schema statements in order, each on its own outside any
// transaction; there is no schema version, so the list runs in full at every start
// and relies on IF NOT EXISTS and three tolerated failures: an existing column
// ("duplicate column"), duplicate (connection, database, server URL) trios that
// keep the unique integrations index from being built (a warning; the registry
// still enforces the rule), and the absent legacy sales table. Any other failure
// stops the list and is returned.
Result<> Migrate(Store& store, Logger& logger);

// The statements Migrate runs, in order.
const std::vector<std::string_view>& MigrationStatements();

// The current row's column `i` as text, "" when NULL; as an integer, 0 when NULL.
inline std::string textCol(SQLite::Statement& st, int i) {
  auto c = st.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}

inline std::int64_t intCol(SQLite::Statement& st, int i) {
  auto c = st.getColumn(i);
  return c.isNull() ? 0 : c.getInt64();
}

// Runs `fn` and turns a SQLiteCpp exception into an Error with SQLite's message.
template <class F>
auto sqliteTry(F&& fn) -> Result<decltype(fn())> {
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

}  // namespace livanto
