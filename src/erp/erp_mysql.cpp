// The MySQL driver of the ERP access layer, over MariaDB Connector/C.
//
// Statements without arguments go through the text protocol (which also takes the
// DDL the change-capture installer runs); statements with arguments are prepared
// and their arguments bound, never spliced into the SQL. A session keeps its
// prepared statements by SQL text for its whole life (the least recently used
// closed beyond kMaxStatements), so a statement run again costs one round trip,
// its execution, instead of three (prepare, execute, close). Prepared results are
// fetched as strings, except FLOAT and DOUBLE, which are fetched as numbers and
// printed in their shortest round-trip form, so the value read back is exactly
// the one the server sent (the exponent notation may differ from the text protocol).

#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include "erp/erp_pool.h"
#include "platform/sockets.h"

namespace livanto::erp::detail {
namespace {

ColumnKind kindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG: case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24: case MYSQL_TYPE_YEAR:
      return ColumnKind::Integer;
    case MYSQL_TYPE_DECIMAL: case MYSQL_TYPE_NEWDECIMAL:
      return ColumnKind::Decimal;
    case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
      return ColumnKind::Float;
    case MYSQL_TYPE_BIT:
      return ColumnKind::Bit;
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_NEWDATE:
      return ColumnKind::Date;
    case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP:
      return ColumnKind::DateTime;
    case MYSQL_TYPE_TIME:
      return ColumnKind::Time;
    case MYSQL_TYPE_VARCHAR: case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_STRING: case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET: case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: case MYSQL_TYPE_JSON:
      return f.charsetnr == 63 ? ColumnKind::Blob : ColumnKind::Text;
    default:
      return ColumnKind::Other;
  }
}

std::shared_ptr<const std::vector<Column>> columnsOf(MYSQL_RES* meta) {
  auto cols = std::make_shared<std::vector<Column>>();
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* f = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < n; ++i) cols->push_back(Column{std::string(f[i].name, f[i].name_length), kindOf(f[i])});
  return cols;
}

bool lostConnection(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
         code == CR_CONN_HOST_ERROR || code == CR_COMMANDS_OUT_OF_SYNC;
}

// ER_DUP_ENTRY: an insert or update that would repeat a unique key.
constexpr unsigned kMySQLDupEntry = 1062;

// Client errors that mean the server could not be reached or the connection went
// away: unknown host or socket, refused or timed-out connect, server gone, lost
// during a query, reading the reply failed.
bool unreachableCode(unsigned code) {
  return code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR || code == CR_UNKNOWN_HOST ||
         code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED;
}

std::string kindOfCode(unsigned code) {
  if (code == kMySQLDupEntry) return std::string(kErrDuplicateKey);
  if (code == ER_LOCK_DEADLOCK || code == ER_LOCK_WAIT_TIMEOUT) return std::string(kErrLockConflict);
  if (unreachableCode(code)) return std::string(kErrUnreachable);
  return {};
}

class MySession;

// What a failure is called when the library recorded no error for it: a call
// that got no answer, and a stream of rows that ended before its end.
constexpr std::string_view kNoReply = "sem resposta do servidor";
constexpr std::string_view kCutResult = "resultado incompleto";

// Prepared statements a session keeps at most. Each one holds memory on the
// server, which caps them for all its clients together (max_prepared_stmt_count),
// so the agent's share stays small; what the agent runs again and again (the
// order writer's statements, a reader's page queries) is far fewer.
constexpr std::size_t kMaxStatements = 32;

// Lookup by string_view in a map keyed by std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Base of the two stream kinds; the session ends the active one before its next statement.
class MyRows : public StreamRows {
 public:
  explicit MyRows(MySession* s) : s_(s) {}
  // False once the stream has ended (it may end in its constructor).
  bool attached() const { return s_ != nullptr; }
  // The stream raised the session's net_write_timeout: put it back at its end.
  bool restoreWriteWait = false;

 protected:
  void detach();
  MySession* s_;
};

class MySession : public Session {
 public:
  MySession(MYSQL* m, std::string password) : m_(m), password_(std::move(password)) {}
  ~MySession() override {
    endStream();
    for (auto& [_, c] : stmts_) mysql_stmt_close(c.st);
    mysql_close(m_);
  }

  Result<std::unique_ptr<Rows>> query(std::string_view sql, const Args& args) override;
  Result<std::unique_ptr<Rows>> stream(std::string_view sql, const Args& args, const StreamOptions& o) override;
  Result<ExecResult> exec(std::string_view sql, const Args& args) override;
  Result<> ping() override {
    endStream();
    if (mysql_ping(m_) != 0) return fail(error());
    return {};
  }
  bool broken() const override { return broken_; }
  bool alive() override {
    // An idle session has nothing to read: readable means the server closed it
    // (or sent its "connection killed" error before closing).
    return platform::socketIdle(static_cast<std::intptr_t>(mysql_get_socket(m_)));
  }

  // The connection's last error, "Error <code> (<state>): <text>". A call that
  // failed while the library recorded no error at all is named by `what`: the
  // session is then in a state nobody can vouch for, and is not reused.
  Error error(std::string_view what = kNoReply) {
    return fault(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_), what);
  }
  // A statement's error. The library leaves some of them on the connection
  // alone: a row that could not be read mid-stream (mysql_stmt_fetch answers 1
  // with the statement's own error unset), the server's error packet in place of
  // the next row (a read of the catalogue racing a DROP DATABASE), a lost
  // connection. Those are taken from there.
  Error stmtError(MYSQL_STMT* st, std::string_view what = kNoReply) {
    if (mysql_stmt_errno(st) == 0) return error(what);
    return fault(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st), what);
  }
  // The code stmtError reports.
  unsigned stmtCode(MYSQL_STMT* st) const {
    return mysql_stmt_errno(st) != 0 ? mysql_stmt_errno(st) : mysql_errno(m_);
  }
  void endStream() {
    if (active_) active_->abandon();
    active_ = nullptr;
  }
  // Puts back the net_write_timeout a stream raised. A session where that fails
  // is not reused, so no later statement runs with the raised limit.
  void restoreWriteWait() {
    if (broken_) return;
    static constexpr std::string_view q = "SET SESSION net_write_timeout = @livanto_net_write_timeout";
    if (mysql_real_query(m_, q.data(), static_cast<unsigned long>(q.size())) != 0) {
      (void)error();
      broken_ = true;
    }
  }

  // The statement of `sql`, prepared now or earlier on this session.
  Result<MYSQL_STMT*> prepared(std::string_view sql);
  // Binds and executes the statement of `sql`; see run() below.
  Result<MYSQL_STMT*> run(std::string_view sql, const Args& args, bool reads);
  // Closes a statement that must not be used again (failed, or its table changed).
  void evict(MYSQL_STMT* st);

  MYSQL* m_;
  std::string password_;
  MyRows* active_ = nullptr;
  bool broken_ = false;

 private:
  Error fault(unsigned code, const char* state, const char* text, std::string_view what) {
    if (code == 0) {
      broken_ = true;
      return Error(std::string(what), std::string(kErrUnreachable));
    }
    if (lostConnection(code)) broken_ = true;
    return Error(scrub(fmt::format("Error {} ({}): {}", code, state, text), password_), kindOfCode(code));
  }

  struct Cached {
    MYSQL_STMT* st;
    std::uint64_t used;  // tick of the last use
  };
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> stmts_;
  std::uint64_t tick_ = 0;
};

void MyRows::detach() {
  if (s_ && s_->active_ == this) s_->active_ = nullptr;
  if (s_ && restoreWriteWait) s_->restoreWriteWait();
  restoreWriteWait = false;
  s_ = nullptr;
}

// Text-protocol stream (statements without arguments).
class MyTextRows : public MyRows {
 public:
  MyTextRows(MySession* s, MYSQL_RES* res) : MyRows(s), res_(res) {
    if (res) cols_ = columnsOf(res);
    else finish();
  }
  ~MyTextRows() override { finish(); }

  bool next() override {
    if (done_) return false;
    MYSQL_ROW r = mysql_fetch_row(res_);
    if (!r) {
      if (mysql_errno(s_->m_) != 0) err_ = s_->error(kCutResult);
      finish();
      return false;
    }
    unsigned long* len = mysql_fetch_lengths(res_);
    // The previous row's strings take the new values, so a long stream allocates
    // only where a value outgrows the one before it.
    std::vector<std::optional<std::string>> cells = std::move(row_).releaseCells();
    cells.resize(cols_->size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (!r[i]) cells[i].reset();
      else if (cells[i]) cells[i]->assign(r[i], len[i]);
      else cells[i].emplace(r[i], len[i]);
    }
    row_ = Row(cols_, std::move(cells));
    return true;
  }
 private:
  void finish() override {
    if (res_) {
      mysql_free_result(res_);  // reads off whatever the stream still held
      res_ = nullptr;
      if (s_) {
        while (mysql_next_result(s_->m_) == 0) {
          if (MYSQL_RES* more = mysql_store_result(s_->m_)) mysql_free_result(more);
        }
      }
    }
    done_ = true;
    detach();
  }
  MYSQL_RES* res_;
};

struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<unsigned long> lens;

  explicit ParamBinds(const Args& args) : binds(args.size()), ints(args.size()), doubles(args.size()), lens(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      std::visit([&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          b.buffer_type = MYSQL_TYPE_NULL;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t>) {
          ints[i] = static_cast<long long>(v);
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
        } else if constexpr (std::is_same_v<T, double>) {
          doubles[i] = v;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
        } else {
          lens[i] = static_cast<unsigned long>(v.size());
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(v.data());
          b.buffer_length = lens[i];
          b.length = &lens[i];
        }
      }, args[i]);
    }
  }
};

// Prepared-statement stream (statements with arguments). The statement belongs to
// the session; the stream only reads its rows and leaves it ready to run again.
class MyStmtRows : public MyRows {
 public:
  MyStmtRows(MySession* s, MYSQL_STMT* st, MYSQL_RES* meta) : MyRows(s), st_(st) {
    cols_ = columnsOf(meta);
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    std::size_t n = cols_->size();
    binds_.resize(n);
    bufs_.resize(n);
    lens_.resize(n);
    nulls_.resize(n);
    errs_.resize(n);
    types_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      types_[i] = f[i].type;
      if (f[i].type == MYSQL_TYPE_FLOAT || f[i].type == MYSQL_TYPE_DOUBLE) {
        bufs_[i].resize(sizeof(double));
        b.buffer_type = f[i].type;
      } else {
        bufs_[i].resize(64);
        b.buffer_type = MYSQL_TYPE_STRING;
      }
      b.buffer = bufs_[i].data();
      b.buffer_length = bufs_[i].size();
      b.length = &lens_[i];
      b.is_null = &nulls_[i];
      b.error = &errs_[i];
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(st_, binds_.data()) != 0) {
      err_ = s_->stmtError(st_);
      s_->evict(std::exchange(st_, nullptr));
      finish();
    }
  }
  ~MyStmtRows() override { finish(); }

  bool next() override {
    if (done_) return false;
    int rc = mysql_stmt_fetch(st_);
    if (rc == MYSQL_NO_DATA) {
      finish();
      return false;
    }
    if (rc == 1) {
      err_ = s_->stmtError(st_, kCutResult);
      s_->evict(std::exchange(st_, nullptr));
      finish();
      return false;
    }
    // As for text rows: the previous row's strings take the new values.
    std::vector<std::optional<std::string>> cells = std::move(row_).releaseCells();
    cells.resize(cols_->size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (nulls_[i]) {
        cells[i].reset();
        continue;
      }
      if (types_[i] == MYSQL_TYPE_FLOAT) {
        float v;
        std::memcpy(&v, bufs_[i].data(), sizeof v);
        cells[i] = fmt::format("{}", v);
      } else if (types_[i] == MYSQL_TYPE_DOUBLE) {
        double v;
        std::memcpy(&v, bufs_[i].data(), sizeof v);
        cells[i] = fmt::format("{}", v);
      } else if (lens_[i] <= bufs_[i].size()) {
        if (cells[i]) cells[i]->assign(bufs_[i].data(), lens_[i]);
        else cells[i].emplace(bufs_[i].data(), lens_[i]);
      } else {
        // Longer than the buffer: fetch this column again in full.
        std::string big(lens_[i], '\0');
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long got = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = big.data();
        b.buffer_length = big.size();
        b.length = &got;
        if (mysql_stmt_fetch_column(st_, &b, static_cast<unsigned>(i), 0) != 0) {
          err_ = s_->stmtError(st_, kCutResult);
          s_->evict(std::exchange(st_, nullptr));
          finish();
          return false;
        }
        big.resize(std::min<std::size_t>(got, big.size()));
        cells[i] = std::move(big);
      }
    }
    row_ = Row(cols_, std::move(cells));
    return true;
  }
 private:
  void finish() override {
    if (st_) {
      mysql_stmt_free_result(st_);  // reads off the rows not yet read, no round trip
      st_ = nullptr;
    }
    done_ = true;
    detach();
  }
  MYSQL_STMT* st_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::vector<char>> bufs_;
  std::vector<unsigned long> lens_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errs_;
  std::vector<enum_field_types> types_;
};

Result<MYSQL_STMT*> MySession::prepared(std::string_view sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    it->second.used = ++tick_;
    return it->second.st;
  }
  MYSQL_STMT* st = mysql_stmt_init(m_);
  if (!st) return fail(error());
  if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    Error e = stmtError(st);
    mysql_stmt_close(st);
    return fail(e);
  }
  if (stmts_.size() >= kMaxStatements) {
    auto oldest = stmts_.begin();
    for (auto it = stmts_.begin(); it != stmts_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    mysql_stmt_close(oldest->second.st);
    stmts_.erase(oldest);
  }
  stmts_.emplace(std::string(sql), Cached{st, ++tick_});
  return st;
}

void MySession::evict(MYSQL_STMT* st) {
  if (!st) return;
  for (auto it = stmts_.begin(); it != stmts_.end(); ++it) {
    if (it->second.st == st) {
      stmts_.erase(it);
      break;
    }
  }
  mysql_stmt_close(st);  // also reads off what the statement still had on the wire
}

// A failed statement is closed, so the next use prepares it afresh. When the
// server answers that the statement must be prepared again (its table was altered
// since) it is, once; a statement that `reads` is also prepared again when its
// result came back with other columns than it was prepared with (the server ran
// it, and running a read twice changes nothing).
Result<MYSQL_STMT*> MySession::run(std::string_view sql, const Args& args, bool reads) {
  for (int attempt = 0;; ++attempt) {
    auto st = prepared(sql);
    if (!st) return fail(st.error());
    if (mysql_stmt_param_count(*st) != args.size())
      return fail(errorf("sql: expected {} arguments, got {}", mysql_stmt_param_count(*st), args.size()));
    ParamBinds pb(args);
    if ((args.empty() || mysql_stmt_bind_param(*st, pb.binds.data()) == 0) && mysql_stmt_execute(*st) == 0) return *st;
    const unsigned code = stmtCode(*st);
    Error e = stmtError(*st);
    evict(*st);
    const bool again = code == ER_NEED_REPREPARE || (reads && code == CR_NEW_STMT_METADATA);
    if (attempt > 0 || broken_ || !again) return fail(e);
  }
}

Result<std::unique_ptr<Rows>> MySession::query(std::string_view sql, const Args& args) {
  endStream();
  std::unique_ptr<MyRows> rows;
  if (args.empty()) {
    if (mysql_real_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return fail(error());
    MYSQL_RES* res = mysql_use_result(m_);
    if (!res) {
      if (mysql_errno(m_) != 0) return fail(error());
      // A statement without a result set: an empty stream.
      auto r = std::make_unique<MyTextRows>(this, nullptr);
      return std::unique_ptr<Rows>(std::move(r));
    }
    rows = std::make_unique<MyTextRows>(this, res);
  } else {
    auto st = run(sql, args, true);
    if (!st) return fail(st.error());
    MYSQL_RES* meta = mysql_stmt_result_metadata(*st);
    if (!meta) return std::unique_ptr<Rows>(std::make_unique<MyTextRows>(this, nullptr));
    rows = std::make_unique<MyStmtRows>(this, *st, meta);
  }
  // A stream that ended at once (its columns could not be bound) is not the
  // session's to end later: it may be gone by then.
  if (rows->attached()) active_ = rows.get();
  return std::unique_ptr<Rows>(std::move(rows));
}

Result<std::unique_ptr<Rows>> MySession::stream(std::string_view sql, const Args& args, const StreamOptions& o) {
  if (o.serverWriteWait.count() <= 0) return query(sql, args);
  endStream();
  // One round trip keeps the session's value and raises it for this statement.
  const std::string raise = fmt::format(
      "SET @livanto_net_write_timeout = @@SESSION.net_write_timeout, SESSION net_write_timeout = {}",
      o.serverWriteWait.count());
  if (mysql_real_query(m_, raise.data(), static_cast<unsigned long>(raise.size())) != 0) return fail(error());
  auto rows = query(sql, args);
  if (rows && active_) {
    active_->restoreWriteWait = true;
  } else {
    // A failed statement, or one without a result set: nothing is streaming.
    restoreWriteWait();
  }
  return rows;
}

Result<ExecResult> MySession::exec(std::string_view sql, const Args& args) {
  endStream();
  ExecResult out;
  if (args.empty()) {
    if (mysql_real_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return fail(error());
    for (;;) {
      if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
      else if (mysql_field_count(m_) == 0) {
        out.rowsAffected = static_cast<std::int64_t>(mysql_affected_rows(m_));
        out.lastInsertId = static_cast<std::int64_t>(mysql_insert_id(m_));
      }
      int more = mysql_next_result(m_);
      if (more > 0) return fail(error());
      if (more < 0) break;
    }
    return out;
  }
  auto st = run(sql, args, false);
  if (!st) return fail(st.error());
  out.rowsAffected = static_cast<std::int64_t>(mysql_stmt_affected_rows(*st));
  if (out.rowsAffected == static_cast<std::int64_t>(-1)) out.rowsAffected = 0;
  out.lastInsertId = static_cast<std::int64_t>(mysql_stmt_insert_id(*st));
  mysql_stmt_free_result(*st);  // a statement run for its effect may still have sent rows
  return out;
}

// The handle's last error, after which the handle is closed.
Error closeWithError(MYSQL* m, const std::string& password) {
  const unsigned code = mysql_errno(m);
  Error e = code == 0 ? Error(std::string(kNoReply), std::string(kErrUnreachable))
                      : Error(scrub(fmt::format("Error {} ({}): {}", code, mysql_sqlstate(m), mysql_error(m)), password),
                              kindOfCode(code));
  mysql_close(m);
  return e;
}

}  // namespace

Result<std::unique_ptr<Session>> dialMySQL(const ConnectParams& p) {
  static std::once_flag libInit;
  std::call_once(libInit, [] { mysql_library_init(0, nullptr, nullptr); });

  MYSQL* m = mysql_init(nullptr);
  if (!m) return fail("mysql: out of memory");
  unsigned connectT = static_cast<unsigned>(p.connectTimeout.count());
  unsigned readT = static_cast<unsigned>(p.readTimeout.count());
  unsigned writeT = static_cast<unsigned>(p.writeTimeout.count());
  unsigned localInfile = 0;
  my_bool reconnect = 0;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectT);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &readT);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &writeT);
  // An ERP server must never be able to ask the agent for one of its local files.
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (p.unixSocket.empty()) {
    unsigned proto = MYSQL_PROTOCOL_TCP;  // "localhost" must not silently switch to a socket
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  }
  const char* db = p.database.empty() ? nullptr : p.database.c_str();
  const char* sock = p.unixSocket.empty() ? nullptr : p.unixSocket.c_str();
  if (!mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(), db,
                          static_cast<unsigned>(p.port), sock, 0)) {
    return fail(closeWithError(m, p.password));
  }
  if (p.lockWaitTimeout.count() > 0) {
    // Metadata locks (LOCK TABLES, DDL) and InnoDB row locks alike.
    const std::string bound = fmt::format(
        "SET SESSION lock_wait_timeout = {0}, SESSION innodb_lock_wait_timeout = {0}", p.lockWaitTimeout.count());
    if (mysql_real_query(m, bound.data(), static_cast<unsigned long>(bound.size())) != 0) {
      return fail(closeWithError(m, p.password));
    }
  }
  return std::unique_ptr<Session>(new MySession(m, p.password));
}

}  // namespace livanto::erp::detail
