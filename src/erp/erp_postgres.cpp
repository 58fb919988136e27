// The PostgreSQL driver of the ERP access layer, over libpq. Results come in the
// text format; streams use single-row mode so a large table is never held whole.
// Booleans read as "1"/"0" so the integer conversion takes them like MySQL's BIT.
#include <libpq-fe.h>

#include <fmt/format.h>

#include "erp/erp_pool.h"

namespace livanto::erp::detail {
namespace {

// Maps PostgreSQL's fixed type OIDs to the layer's column kinds; a type not listed, such as an
// array or a user-defined type, becomes Other.
ColumnKind kindOf(Oid t) {
  switch (t) {
    case 16: case 20: case 21: case 23: case 26: return ColumnKind::Integer;  // bool, int8/2/4, oid
    case 1700: return ColumnKind::Decimal;
    case 700: case 701: return ColumnKind::Float;
    case 17: return ColumnKind::Blob;
    case 25: case 1042: case 1043: case 114: case 3802: case 2950: return ColumnKind::Text;
    case 1082: return ColumnKind::Date;
    case 1114: case 1184: return ColumnKind::DateTime;
    case 1083: case 1266: return ColumnKind::Time;
    default: return ColumnKind::Other;
  }
}

// libpq ends its messages with a line end; the error texts carry them without it
// (and without trailing spaces).
std::string withoutLineEnd(const char* s) {
  std::string m = s ? s : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Statement arguments in the form libpq takes: an array of C strings. The pointers refer to the
// strings in text, which is sized up front so they never move. The object must outlive the libpq
// call and must not be copied, since a copy's pointers would still refer to the original.
struct Params {
  std::vector<std::string> text;
  std::vector<const char*> ptrs;
  explicit Params(const Args& args) : text(args.size()), ptrs(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::visit([&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // libpq reads a null pointer as SQL NULL, so an empty string, which gets a real pointer,
        // stays distinct from it.
        if constexpr (std::is_same_v<T, std::monostate>) ptrs[i] = nullptr;
        else if constexpr (std::is_same_v<T, bool>) text[i] = v ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>) text[i] = v;
        else text[i] = fmt::format("{}", v);
      }, args[i]);
      // Taken only after text[i] has its final value, because the assignment may reallocate the
      // buffer.
      if (!std::holds_alternative<std::monostate>(args[i])) ptrs[i] = text[i].c_str();
    }
  }
};

class PgSession;

// A forward-only stream over the session's connection. It borrows the session through s_ until
// finish() clears that pointer, so a finished stream may outlive its session.
class PgRows : public StreamRows {
 public:
  PgRows(PgSession* s, PGresult* first);
  // Called here because a base-class destructor could no longer reach this override.
  ~PgRows() override { finish(); }
  bool next() override;

 private:
  void take(PGresult* r);
  void finish() override;
  PgSession* s_;
  // The result query() already fetched to check for errors; the first next() consumes it before
  // asking libpq for more.
  PGresult* pending_;
  std::vector<bool> isBool_;
};

class PgSession : public Session {
 public:
  PgSession(PGconn* c, std::string password) : c_(c), password_(std::move(password)) {}
  ~PgSession() override {
    // The stream still needs the connection to shut down, so it ends before PQfinish frees it.
    endStream();
    PQfinish(c_);
  }
  // Waits for the first result before returning, so a statement that fails at once is reported
  // here and not by next().
  Result<std::unique_ptr<Rows>> query(std::string_view sql, const Args& args) override {
    endStream();
    // Single-row mode can only be chosen right after sending, before the first PQgetResult.
    if (!send(sql, args) || !PQsetSingleRowMode(c_)) return fail(drainWithError());
    PGresult* first = PQgetResult(c_);
    auto st = PQresultStatus(first);
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      Error e = error(first);
      PQclear(first);
      // libpq accepts no new command until PQgetResult has returned null.
      drain();
      return fail(e);
    }
    auto rows = std::make_unique<PgRows>(this, first);
    // Not owning: the caller holds the stream, which clears this pointer itself when it finishes.
    active_ = rows.get();
    return std::unique_ptr<Rows>(std::move(rows));
  }
  Result<ExecResult> exec(std::string_view sql, const Args& args) override {
    endStream();
    std::string q(sql);
    // Without arguments the simple protocol is used, which allows several statements separated by
    // semicolons; the result is then the last one's. With arguments only a single statement is
    // accepted.
    PGresult* r = args.empty() ? PQexec(c_, q.c_str())
                               : [&] {
                                   Params p(args);
                                   return PQexecParams(c_, q.c_str(), static_cast<int>(args.size()), nullptr,
                                                       p.ptrs.data(), nullptr, nullptr, 0);
                                 }();
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
      Error e = error(r);
      PQclear(r);
      return fail(e);
    }
    ExecResult out;
    const char* n = PQcmdTuples(r);
    // The count is an empty string for statements without one, such as CREATE TABLE; rowsAffected
    // then keeps its default.
    if (n && *n) out.rowsAffected = std::atoll(n);
    PQclear(r);
    return out;
  }
  Result<> ping() override {
    // An empty statement makes a full round trip and comes back as PGRES_EMPTY_QUERY, which exec()
    // accepts. Like any exec(), it ends an active stream.
    auto r = exec(";", {});
    if (!r) return fail(r.error());
    return {};
  }
  bool broken() const override { return PQstatus(c_) == CONNECTION_BAD; }
  // The order matters: PQstatus only knows what libpq has already noticed, and PQconsumeInput is
  // what reads a close waiting on the socket.
  bool alive() override { return PQconsumeInput(c_) == 1 && PQstatus(c_) == CONNECTION_OK; }

  // Builds the error from the result, or from the connection when there is no result or its
  // message is empty. The kind follows the SQLSTATE: 23505 gives kErrDuplicateKey, 08006 gives
  // kErrUnreachable, and 42P01 gives none while the connection is still up.
  Error error(const PGresult* r) const {
    std::string m = r ? withoutLineEnd(PQresultErrorMessage(r)) : "";
    if (m.empty()) m = withoutLineEnd(PQerrorMessage(c_));
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const bool dup = state && std::string_view(state) == "23505";  // unique_violation
    // Class 08 is the connection exceptions; a connection gone bad has no state.
    const bool gone = (state && std::string_view(state).starts_with("08")) || PQstatus(c_) == CONNECTION_BAD;
    std::string kind = dup ? std::string(kErrDuplicateKey) : gone ? std::string(kErrUnreachable) : std::string();
    return Error(scrub("pq: " + m, password_), std::move(kind));
  }
  void drain() {
    while (PGresult* r = PQgetResult(c_)) PQclear(r);
  }
  Error drainWithError() {
    // Read before draining, since further libpq calls can replace the connection's message.
    Error e = error(nullptr);
    drain();
    return e;
  }
  void endStream() {
    // The abandoned stream reports an error from err() and lets go of this session.
    if (active_) active_->abandon();
    active_ = nullptr;
  }
  bool send(std::string_view sql, const Args& args) {
    std::string q(sql);
    // Uses the extended protocol even without arguments, so unlike exec() a query holds one
    // statement only.
    if (args.empty()) return PQsendQueryParams(c_, q.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    // May be destroyed on return, because libpq copies the values into its own output buffer while
    // sending.
    Params p(args);
    return PQsendQueryParams(c_, q.c_str(), static_cast<int>(args.size()), nullptr, p.ptrs.data(), nullptr, nullptr, 0) == 1;
  }

  PGconn* c_;
  std::string password_;
  PgRows* active_ = nullptr;
};

// The columns come from the first result, which describes them even when there are no rows; a
// command that returns no data has zero columns.
PgRows::PgRows(PgSession* s, PGresult* first) : s_(s), pending_(first) {
  auto cols = std::make_shared<std::vector<Column>>();
  int n = PQnfields(first);
  for (int i = 0; i < n; ++i) {
    cols->push_back(Column{PQfname(first, i), kindOf(PQftype(first, i))});
    isBool_.push_back(PQftype(first, i) == 16);
  }
  cols_ = cols;
}

// In single-row mode a result holds exactly one row, hence index 0. NULL cells stay empty
// optionals; a boolean "t" becomes "1" and anything else "0".
void PgRows::take(PGresult* r) {
  std::vector<std::optional<std::string>> cells(cols_->size());
  for (int i = 0; i < static_cast<int>(cells.size()); ++i) {
    if (PQgetisnull(r, 0, i)) continue;
    std::string v(PQgetvalue(r, 0, i), static_cast<std::size_t>(PQgetlength(r, 0, i)));
    if (isBool_[static_cast<std::size_t>(i)]) v = (v == "t") ? "1" : "0";
    cells[static_cast<std::size_t>(i)] = std::move(v);
  }
  row_ = Row(cols_, std::move(cells));
}

// For two rows libpq delivers two PGRES_SINGLE_TUPLE results, an empty PGRES_TUPLES_OK, then null,
// so the third call returns false. A failure midway is kept in err_ while the loop runs on to the
// null; callers must check err() after false to tell it from a normal end.
bool PgRows::next() {
  while (!done_) {
    PGresult* r = pending_ ? pending_ : PQgetResult(s_->c_);
    pending_ = nullptr;
    if (!r) {
      finish();
      return false;
    }
    auto st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE) {
      take(r);
      PQclear(r);
      return true;
    }
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) err_ = s_->error(r);
    PQclear(r);
  }
  return false;
}

// Safe to repeat: after the first call pending_ and s_ are null and nothing is left to do.
void PgRows::finish() {
  if (pending_) PQclear(pending_);
  pending_ = nullptr;
  if (s_ && !done_) {
    // Stop the server sending the rest rather than reading it all.
    if (PGcancel* c = PQgetCancel(s_->c_)) {
      char buf[256];
      PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
    }
    // Leaves the connection ready for its next statement. Results read here are discarded, so an
    // error caused by the cancel never reaches err_.
    s_->drain();
  }
  done_ = true;
  if (s_ && s_->active_ == this) s_->active_ = nullptr;
  s_ = nullptr;
}

}  // namespace

Result<std::unique_ptr<Session>> dialPostgres(const ConnectParams& p) {
  std::string port = std::to_string(p.port);
  std::string timeout = std::to_string(p.connectTimeout.count());
  // The server ends a statement running longer than the read limit, the nearest
  // libpq has to a read time-out.
  std::string options = fmt::format("-c statement_timeout={}", p.readTimeout.count() * 1000);
  // The setting is in milliseconds: 30 seconds adds " -c lock_timeout=30000", with the leading
  // space separating it from the option before. Zero leaves the server's own value.
  if (p.lockWaitTimeout.count() > 0) options += fmt::format(" -c lock_timeout={}", p.lockWaitTimeout.count() * 1000);
  // keys and vals are parallel arrays, each ended by a null; an entry added to one needs its
  // partner at the same position in the other.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "connect_timeout", "options",
                        "client_encoding", nullptr};
  const char* vals[] = {p.unixSocket.empty() ? p.host.c_str() : p.unixSocket.c_str(), port.c_str(), p.user.c_str(),
                        p.password.c_str(), p.database.c_str(), "disable", timeout.c_str(), options.c_str(), "UTF8",
                        nullptr};
  // The final 0 makes libpq take the database name literally instead of expanding it as a
  // connection string.
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  if (!c) return fail("pq: out of memory");
  // A failed attempt still returns an object, which holds the message and must be released with
  // PQfinish.
  if (PQstatus(c) != CONNECTION_OK) {
    Error e(scrub("pq: " + withoutLineEnd(PQerrorMessage(c)), p.password));
    PQfinish(c);
    return fail(e);
  }
  // Server notices ("table does not exist, skipping") are not errors; keep them off stderr.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  // The session now owns the connection and keeps the password to scrub it from later messages.
  return std::unique_ptr<Session>(new PgSession(c, p.password));
}

}  // namespace livanto::erp::detail
