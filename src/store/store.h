#pragma once
// The local store: one SQLite database file opened once for the whole process
// with exactly one write connection (WAL, busy timeout 5000 ms, synchronous
// NORMAL, foreign keys on), whose WAL is copied into the file by a thread of its
// own (wal_checkpointer.h). Every writer leases that connection and waits for it
// without a time-out, in the order the leases were asked for; a Transaction holds
// the lease until commit or rollback, and every statement of its holder must go
// through it (taking a second lease from the same thread while holding one
// deadlocks, exactly as a second statement on a
// one-connection pool waits for ever). Never take a lease while holding another lock.
//
// Reads that must never wait for a writer (the admin routes, the listings of the
// loops, the upload selection) take a ReadLease instead: one of a few read-only
// connections on the same file. WAL lets them read while a write transaction is
// open; they see the last committed state, never a transaction in progress.
// Nothing can be written through them (SQLite refuses: "attempt to write a
// readonly database"). A read lease may be taken while holding the write lease.
// Reads made under a YieldingReads (the admin API's GET requests) wait behind
// every other reader and never take the last free read connection, so the loops'
// reads (the upload selection first) are served first when both wait. Under a
// ReadTogether the reads of one thread share one read connection, so a route
// that reads several times waits for a connection once.
//
// Operations elsewhere that may run "inside a transaction or on their own" take a
// `SQLite::Database&`: pass `lease.db()` or `tx.db()` (or `read.db()` for a read).
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/error.h"
#include "base/fifo_mutex.h"
#include "store/stored_time.h"
#include "store/wal_checkpointer.h"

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

// RAII ownership of one read-only connection; gives it back when destroyed (a
// lease under a ReadTogether leaves that to the ReadTogether). Every statement on
// it must be finished (destroyed) before the lease goes, so no read keeps an old
// snapshot open.
class ReadLease {
 public:
  ReadLease(ReadLease&& o) noexcept : store_(o.store_), db_(o.db_), yielding_(o.yielding_) { o.store_ = nullptr; }
  ReadLease& operator=(ReadLease&&) = delete;
  ~ReadLease();
  SQLite::Database& db() { return *db_; }

 private:
  friend class Store;
  ReadLease(Store* store, SQLite::Database* db, bool yielding) : store_(store), db_(db), yielding_(yielding) {}
  Store* store_;
  SQLite::Database* db_;
  bool yielding_;
};

// While one lives, the reads this thread asks for yield to every other reader
// (see the top of this file). Nests; the thread's earlier state comes back when
// it goes.
class YieldingReads {
 public:
  YieldingReads();
  ~YieldingReads();
  YieldingReads(const YieldingReads&) = delete;
  YieldingReads& operator=(const YieldingReads&) = delete;

 private:
  bool before_;
};

// While one lives, every read this thread asks of a store uses the same read
// connection: taken at the first read, as read() takes one, and given back when
// the ReadTogether goes. For a request handler that reads several times with
// nothing slow between the reads (no ERP or central-service call, no write):
// it waits for a connection once instead of once per read, and holds it no
// longer than its reads and what it does between them. Reads of another store
// take their own leases. Nests: an inner one leaves it all to the outer one.
// Every lease taken under it ends before it does.
class ReadTogether {
 public:
  ReadTogether();
  ~ReadTogether();
  ReadTogether(const ReadTogether&) = delete;
  ReadTogether& operator=(const ReadTogether&) = delete;

 private:
  friend class Store;
  bool outer_;
  Store* store_ = nullptr;
  SQLite::Database* db_ = nullptr;
  bool yielding_ = false;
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
  // At most this many read-only connections are open at once; a reader waits for
  // a free one beyond that (reads are short).
  static constexpr int kReadConnections = 8;

  // Opens (creating when missing) the file, applies the four connection settings
  // to the write connection, and opens the first read-only connection.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  Lease lease();
  // A read-only connection: never waits for the write lease or a write
  // transaction, only (briefly) for a free read connection. Never fails: when a
  // further read connection cannot be opened, the ones already open are shared.
  // Under a YieldingReads it also waits while another reader waits, and while
  // taking the connection would leave none free for the others.
  ReadLease read();
  // BEGIN on the leased connection; "failed to begin tx: <cause>" is the caller's wrap.
  Result<Transaction> begin();

  const std::string& path() const { return path_; }
  // Readers waiting for a read connection right now, of both kinds.
  int readWaiters() const;
  // What copies the WAL into the file; its counter tells the passes that caught up.
  const WalCheckpointer& walCopy() const { return *checkpointer_; }

  // Keeps `p` until every connection of the store has closed (the in-use mark of
  // store_check.h, which the close removes).
  void holdUntilClosed(std::shared_ptr<void> p) { closedLast_ = std::move(p); }

 private:
  friend class ReadLease;
  friend class ReadTogether;
  Store(std::string path, std::unique_ptr<SQLite::Database> db) : path_(std::move(path)), db_(std::move(db)) {}
  static std::unique_ptr<SQLite::Database> openReader(const std::string& path);
  // read() without a ReadTogether.
  ReadLease readAlone();
  void giveBack(SQLite::Database* db, bool yielding);
  // Whether a reader of this kind may take a connection now (with readMu_ held).
  bool mayRead(bool yielding) const;
  // Wakes the reader that should go next, if a connection is free (readMu_ held).
  void wakeNextReader();
  std::shared_ptr<void> closedLast_;  // declared first: released after the connections
  std::string path_;
  FifoMutex mu_;
  std::unique_ptr<SQLite::Database> db_;
  // The read connections: all that were opened, and those free now; how many the
  // yielding readers hold, and how many other readers wait.
  mutable std::mutex readMu_;
  std::condition_variable readCv_, yieldingCv_;
  std::vector<std::unique_ptr<SQLite::Database>> readers_;
  std::vector<SQLite::Database*> freeReaders_;
  int opening_ = 0;
  int yieldingHeld_ = 0;
  int waiting_ = 0;          // other readers in read()
  int yieldingWaiting_ = 0;  // yielding readers asleep in read()
  bool readerOpenFailed_ = false;
  std::unique_ptr<WalCheckpointer> checkpointer_;  // last: it goes before the connections
};

// The read half of a store, for a component that only reads: it hands out the
// store's read-only connections and nothing else.
class StoreReader {
 public:
  explicit StoreReader(Store& store) : store_(&store) {}
  ReadLease read() const { return store_->read(); }

 private:
  Store* store_;
};

// Readies the SQLite library for a process whose threads each use connections
// of their own: SQLite's count of the memory it holds is turned off. That count
// takes one process-wide mutex around every allocation and free of every
// connection (Debian's library has no per-connection lookaside memory, so each
// statement allocates many times), which made every writer wait behind the
// allocations of every concurrent reader. Call it at the start of the process,
// before any connection opens; once SQLite has started it changes nothing and
// returns false. Nothing of the agent reads the count (sqlite3_memory_used, a
// soft heap limit).
bool configureSqliteLibrary();

// Opens the store at `path` and brings its schema up to date, logging
// "[CONFIG] DB path: <path>", "Database connected successfully" and, after the
// migrations, "Database migrations completed". Before the open the file is
// checked and marked in use (checkStoreAtStart, store_check.h); a damaged file,
// found then or by SQLite while opening or migrating, is refused with the one line
// of damagedStore. Another open failure (folder not writable) or migration failure
// comes back as SQLite says it.
Result<std::unique_ptr<Store>> InitDatabase(const std::string& path, Logger& logger);

// Runs the fixed list of schema statements in order, each on its own outside any
// transaction; there is no schema version, so the list runs in full at every start
// and relies on IF NOT EXISTS and three tolerated failures: an existing column
// ("duplicate column"), duplicate (connection, database, server URL) trios that
// keep the unique integrations index from being built (a warning; the registry
// still enforces the rule), and the absent legacy sales table. Any other failure
// stops the list and is returned. After the list, a `pending_invoices` of the older
// shape (keyed by orcamento_id alone) is rebuilt into the per-integration key of
// the list's schema, keeping its rows, in one transaction.
Result<> Migrate(Store& store, Logger& logger);

// The statements Migrate runs, in order.
std::span<const std::string_view> MigrationStatements();

// The current row's column `i` as text, "" when NULL; as an integer, 0 when NULL.
inline std::string textCol(SQLite::Statement& st, int i) {
  auto c = st.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}

// A text column's bytes, valid until the statement steps or resets.
inline std::string_view textView(const SQLite::Column& c) {
  const char* text = c.getText();
  return {text, static_cast<std::size_t>(c.getBytes())};
}

inline std::int64_t intCol(SQLite::Statement& st, int i) {
  auto c = st.getColumn(i);
  return c.isNull() ? 0 : c.getInt64();
}

// The current row's column `i` as text, nullopt when NULL.
inline std::optional<std::string> optTextCol(SQLite::Statement& st, int i) {
  auto c = st.getColumn(i);
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// The current row's column `i` read as a stored time (parseStoredTime): nullopt
// when NULL or unreadable; timeCol gives the epoch instead.
inline std::optional<SysTime> optTimeCol(SQLite::Statement& st, int i) {
  auto c = st.getColumn(i);
  if (c.isNull()) return std::nullopt;
  return parseStoredTime(c.getString());
}

inline SysTime timeCol(SQLite::Statement& st, int i) { return optTimeCol(st, i).value_or(SysTime{}); }

// Kind of an Error in which the store itself failed, not the data given to it:
// the disk is full, an I/O error, the file cannot be opened, memory ran out
// (SQLITE_FULL, SQLITE_IOERR, SQLITE_CANTOPEN, SQLITE_NOMEM). Nothing is wrong
// with the rows, and the same work goes through once the store takes writes again.
inline constexpr std::string_view kErrStoreUnavailable = "store_unavailable";

// An exception from SQLiteCpp (or anything else) as an Error with its message,
// of kind kErrStoreUnavailable when SQLite's code says the store itself failed.
Error storeError(const std::exception& e);

// Runs `fn` and turns a SQLiteCpp exception (or any other) into an Error with its
// message: storeError(e), or what `toError` makes of it where a caller gives some
// failures a meaning of its own.
template <class F, class ToError = Error (*)(const std::exception&)>
auto sqliteTry(F&& fn, ToError&& toError = storeError) -> Result<decltype(fn())> {
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return fail(toError(e));
  }
}

}  // namespace livanto
