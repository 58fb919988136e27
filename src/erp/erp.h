#pragma once
// The ERP access layer: a thin layer of our own over MariaDB Connector/C (MySQL)
// and libpq (PostgreSQL). Every value is read as text with a NULL flag (the text
// protocol, or prepared statements with string results) and converted on access,
// leniently, the way the readers need it: an INT read as text gives its digits, a
// DECIMAL read as a float is parsed from its exact text, DATE and DATETIME read as
// times in the agent's local zone.
//
// A `erp::DB` is a small pool (at most 5 open connections, 2 idle, 5 minutes' life)
// that is safe to share between threads and is closed by its owner (the last
// shared_ptr). A streamed query holds one pooled connection until its Rows is
// destroyed or read to its end; a Tx holds one until commit or rollback.
//
// Arguments are always bound as parameters ("?" placeholders for MySQL, "$1".. for
// PostgreSQL); identifiers that must be spliced into SQL are checked against fixed
// lists by their callers.
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace livanto::erp {

// Error kind of a statement refused because it would duplicate a unique key
// (MySQL error 1062, PostgreSQL SQLSTATE 23505). Writers that treat "already
// there" as an answer recognise it by this kind, never by the message text.
inline constexpr std::string_view kErrDuplicateKey = "erp_duplicate_key";

// Error kind of a failure that means the server could not be reached or the
// connection went away (MySQL client errors 2002, 2003, 2005, 2006, 2013, 2055;
// a PostgreSQL connection that is gone or SQLSTATE class 08). Set by each driver
// from its codes; the work may well be fine and must be offered again.
inline constexpr std::string_view kErrUnreachable = "erp_unreachable";

// Error kind of a statement the server gave up on because of a lock conflict: a
// deadlock (MySQL error 1213, which undoes the whole transaction) or a lock wait
// that ran out (1205). Nothing is wrong with the work itself; a writer that owns
// its whole transaction may run it again from the start.
inline constexpr std::string_view kErrLockConflict = "erp_lock_conflict";

// A bound argument; std::monostate is SQL NULL.
using Arg = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
using Args = std::vector<Arg>;

// NULL for the empty text.
inline Arg textOrNull(const std::string& s) {
  if (s.empty()) return std::monostate{};
  return s;
}
// One argument per id, for an `IN (...)` of sqlPlaceholders(ids.size()).
inline Args idArgs(const std::vector<std::int64_t>& ids) { return Args(ids.begin(), ids.end()); }

// What the server said a column is; drives the lenient conversions.
enum class ColumnKind { Integer, Decimal, Float, Text, Blob, Bit, Date, DateTime, Time, Other };

struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::Other;
};

// One row of a result. Cells are raw bytes with a NULL flag; conversions fail with
// an Error (a conversion failure, as the drivers' own texts call it) when the
// text does not parse as the asked type, so a reader can pass over that row.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<Column>> cols, std::vector<std::optional<std::string>> cells)
      : cols_(std::move(cols)), cells_(std::move(cells)) {}

  std::size_t size() const { return cells_.size(); }
  const std::vector<Column>& columns() const { return *cols_; }
  // Index of a column by name, or -1.
  int index(std::string_view name) const;

  bool isNull(std::size_t i) const { return !cells_.at(i).has_value(); }
  // The raw bytes (BIT(1) arrives as the byte 0x01/0x00); nullopt for NULL.
  const std::optional<std::string>& raw(std::size_t i) const { return cells_.at(i); }
  std::optional<std::string> text(std::size_t i) const { return cells_.at(i); }
  // Integers from integer text, a BIT value's bytes, or a decimal text with no fraction.
  Result<std::optional<std::int64_t>> i64(std::size_t i) const;
  // Floats from any numeric text, parsed from its exact decimal text.
  Result<std::optional<double>> f64(std::size_t i) const;
  // DATE/DATETIME/TIMESTAMP text read as the agent's local time.
  Result<std::optional<std::chrono::system_clock::time_point>> time(std::size_t i) const;
  // The cells, for a driver that fills the next row of a stream into the same
  // strings (their room is kept); the row is left empty.
  std::vector<std::optional<std::string>> releaseCells() && { return std::move(cells_); }

 private:
  std::shared_ptr<const std::vector<Column>> cols_;
  std::vector<std::optional<std::string>> cells_;
};

// A streamed result. Call next() until it returns false, then err() tells whether
// the stream ended cleanly (a lost connection mid-stream is an error there).
class Rows {
 public:
  virtual ~Rows() = default;
  virtual bool next() = 0;
  virtual const Row& row() const = 0;
  virtual const std::vector<Column>& columns() const = 0;
  virtual Result<> err() const = 0;
};

struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;
};

// How the rows of one streamed query may be taken.
struct StreamOptions {
  // How long the server may wait for the reader to take more rows before it
  // aborts the stream (MySQL's net_write_timeout), for this one statement; the
  // session's own setting is put back when the stream ends. Zero keeps the
  // session's setting. A reader that may pause between rows (waiting for the
  // local store, say) raises it so the pause cannot cost it the stream.
  std::chrono::seconds serverWriteWait{0};
};

// Statements shared by the pool and a transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<std::unique_ptr<Rows>> query(std::string_view sql, const Args& args = {}) = 0;
  // query() with StreamOptions; a querier that has no such settings runs the
  // plain query (PostgreSQL has no server-side write limit to raise).
  virtual Result<std::unique_ptr<Rows>> stream(std::string_view sql, const Args& args, const StreamOptions&) {
    return query(sql, args);
  }
  // The first row, or nullopt when there is none (a distinct answer from a failure).
  virtual Result<std::optional<Row>> queryRow(std::string_view sql, const Args& args = {}) = 0;
  virtual Result<ExecResult> exec(std::string_view sql, const Args& args = {}) = 0;
};

class Tx : public Querier {
 public:
  virtual Result<> commit() = 0;
  // Safe to call after commit (then does nothing); the destructor rolls back.
  virtual void rollback() = 0;
};

enum class Driver { MySQL, Postgres };

struct ConnectParams {
  Driver driver = Driver::MySQL;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string unixSocket;  // tests may use the server's socket; empty means TCP
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readTimeout{300};
  std::chrono::seconds writeTimeout{300};
  // How long a statement of these sessions waits for a lock held by another
  // session (a table under LOCK TABLES, a locked row) before it fails with the
  // server's lock-wait error; zero keeps the server's setting. MySQL:
  // lock_wait_timeout and innodb_lock_wait_timeout; PostgreSQL: lock_timeout.
  std::chrono::seconds lockWaitTimeout{0};
};

struct PoolLimits {
  int maxOpen = 5;
  int maxIdle = 2;
  std::chrono::seconds maxLifetime{300};
  // The clock that ages sessions; empty means steady_clock (tests inject one).
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

class DB : public Querier {
 public:
  // Opens the pool; no connection is made until the first use or ping().
  static Result<std::shared_ptr<DB>> Open(const ConnectParams& params, const PoolLimits& limits = {});

  virtual Result<> ping() = 0;
  virtual Result<std::unique_ptr<Tx>> begin() = 0;
  virtual Driver driver() const = 0;
  // Connections currently open (in use + idle); for tests of the pool limits.
  virtual int openConnections() const = 0;
  virtual void close() = 0;
};

// A handle that is one piece of work's own (a request, a tick, a run): closed on
// every way out of the scope that opened it.
class ClosingDB {
 public:
  explicit ClosingDB(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  ClosingDB(const ClosingDB&) = delete;
  ClosingDB& operator=(const ClosingDB&) = delete;
  ~ClosingDB() {
    if (db_) db_->close();
  }
  DB& operator*() const { return *db_; }
  DB* operator->() const { return db_.get(); }

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace livanto::erp
