// Row conversions, the session pool and the pooled DB shared by both drivers.
#include <charconv>

#include "erp/erp.h"
#include "erp/erp_pool.h"
#include "store/stored_time.h"

namespace livanto::erp {
namespace {

Error convError(const Row& r, std::size_t i, std::string_view text, std::string_view to) {
  std::string name = i < r.columns().size() ? r.columns()[i].name : std::string();
  return errorf("sql: Scan error on column index {}, name \"{}\": converting driver.Value type []uint8 (\"{}\") to a {}: invalid syntax",
                i, name, text, to);
}

// from_chars takes a leading '-' but no '+', so the plus is cut off first. The whole text must be
// used up: "12abc" and a number beyond 64 bits are refused. `out` counts only when the answer is
// true, as "12abc" still leaves 12 in it.
bool parseInt(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "12", "-7.000": a decimal text whose fraction is all zeros.
bool parseWholeDecimal(std::string_view s, std::int64_t& out) {
  // For "-7.000" the fraction is "000" and the whole part "-7", giving -7. "7.5" is refused rather
  // than rounded, "12." gives 12, and ".0" is refused for want of a whole part.
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view frac = s.substr(dot + 1);
  if (frac.find_first_not_of('0') != std::string_view::npos) return false;
  std::string_view whole = s.substr(0, dot);
  if (whole.empty() || whole == "-" || whole == "+") return false;
  return parseInt(whole, out);
}

// Reads the bytes with the highest first: 0x01 0x02 gives 258. A 64-bit value with its top bit set
// comes out negative.
std::int64_t bitValue(std::string_view bytes) {
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return static_cast<std::int64_t>(v);
}

}  // namespace

// The match is case-sensitive, and of two columns with the same name the first wins.
int Row::index(std::string_view name) const {
  if (!cols_) return -1;
  for (std::size_t i = 0; i < cols_->size(); ++i)
    if ((*cols_)[i].name == name) return static_cast<int>(i);
  return -1;
}

Result<std::optional<std::int64_t>> Row::i64(std::size_t i) const {
  // An index past the last cell throws std::out_of_range; it does not come back as an Error.
  const auto& c = cells_.at(i);
  if (!c) return std::optional<std::int64_t>();
  // BIT cells must be caught before parsing: the byte 0x31 means 49 here, but as text it would
  // read as the digit 1.
  if (cols_ && i < cols_->size() && (*cols_)[i].kind == ColumnKind::Bit) return std::optional<std::int64_t>(bitValue(*c));
  std::int64_t v = 0;
  if (parseInt(*c, v) || parseWholeDecimal(*c, v)) return std::optional<std::int64_t>(v);
  return fail(convError(*this, i, *c, "int64"));
}

Result<std::optional<double>> Row::f64(std::size_t i) const {
  const auto& c = cells_.at(i);
  if (!c) return std::optional<double>();
  if (cols_ && i < cols_->size() && (*cols_)[i].kind == ColumnKind::Bit)
    return std::optional<double>(static_cast<double>(bitValue(*c)));
  std::string_view s = *c;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  // from_chars ignores the process locale, so the decimal separator is a point everywhere.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return fail(convError(*this, i, *c, "float64"));
  return std::optional<double>(v);
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS[.fraction]" (also with "T"), optionally
// followed by "Z" or "+HH[:MM]" (PostgreSQL's timestamptz). Without an offset
// the text is the agent's local time. The all-zero dates MySQL allows carry no
// moment and read as NULL.
Result<std::optional<std::chrono::system_clock::time_point>> Row::time(std::size_t i) const {
  const auto& c = cells_.at(i);
  if (!c) return std::optional<std::chrono::system_clock::time_point>();
  auto t = parseTimeText(*c);
  if (!t) return fail(errorf("sql: Scan error on column index {}: unsupported time text \"{}\"", i, *c));
  if (t->allZero()) return std::optional<std::chrono::system_clock::time_point>();
  return std::optional<std::chrono::system_clock::time_point>(toSysTime(*t, true));
}

namespace detail {

std::string scrub(std::string msg, const std::string& password) {
  if (password.size() < 3) return msg;  // a tiny password would blank ordinary words
  // The search resumes behind the inserted "***". Resuming at p would never end for a password
  // that is itself "***".
  for (auto p = msg.find(password); p != std::string::npos; p = msg.find(password, p + 3)) msg.replace(p, password.size(), "***");
  return msg;
}

Pool::~Pool() { close(); }

// Age counts from the dial, not from the last use; a lifetime of zero or less turns expiry off.
bool Pool::expired(const Session& s) const {
  return limits_.maxLifetime.count() > 0 && now() - s.created >= limits_.maxLifetime;
}

// Hands out a usable idle session or dials a new one, and waits without a time limit while the
// pool is full. open_ counts sessions that are idle, lent out or still being dialled.
Result<std::unique_ptr<Session>> Pool::acquire() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return fail("sql: database is closed");
    if (!idle_.empty()) {
      auto s = std::move(idle_.front());
      idle_.pop_front();
      // The health check and the disconnect run unlocked so they don't hold up other threads. The
      // session stays counted in open_ meanwhile, so its place can't be taken early.
      lk.unlock();
      bool usable = !s->broken() && !expired(*s) && s->alive();
      if (usable) return s;
      s.reset();
      lk.lock();
      --open_;
      continue;
    }
    if (limits_.maxOpen <= 0 || open_ < limits_.maxOpen) break;
    cv_.wait(lk);
  }
  // The place is reserved before the lock is dropped for the slow dial. With a limit of 5 and 4
  // open, the first caller raises the count to 5 and a second one waits instead of dialling a
  // sixth.
  ++open_;
  lk.unlock();
  auto s = dial_();
  if (!s) {
    lk.lock();
    // A failed dial gives its place back and wakes a waiter, who may now dial.
    --open_;
    cv_.notify_one();
    return s;
  }
  (*s)->created = now();
  return s;
}

void Pool::release(std::unique_ptr<Session> s) {
  std::unique_lock lk(mu_);
  // With maxIdle 2, a third session coming back is disconnected even if healthy. A session lent
  // out before close() also ends here.
  if (closed_ || s->broken() || expired(*s) || static_cast<int>(idle_.size()) >= limits_.maxIdle) {
    --open_;
    lk.unlock();
    s.reset();  // disconnect outside the lock
    lk.lock();
  } else {
    idle_.push_back(std::move(s));
  }
  cv_.notify_one();
}

int Pool::open() const {
  std::lock_guard lk(mu_);
  return open_;
}

void Pool::close() {
  // Declared outside the locked block so that the idle sessions disconnect when the function
  // returns, after the lock is released. Sessions still lent out stay counted until release().
  std::deque<std::unique_ptr<Session>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  // Every waiter has to wake, find closed_ set and fail; otherwise it would sleep on.
  cv_.notify_all();
}

Result<std::optional<Row>> firstRow(Result<std::unique_ptr<Rows>> rows) {
  if (!rows) return fail(rows.error());
  std::optional<Row> out;
  // The row is copied because the stream, and with it the row it refers to, is gone on return. The
  // stream's error is looked at only when no row came.
  if ((*rows)->next()) out = (*rows)->row();
  if (!out) {
    if (auto e = (*rows)->err(); !e) return fail(e.error());
  }
  return out;
}

namespace {

// A stream that gives its session back once read to the end or destroyed.
class PooledRows : public Rows {
 public:
  PooledRows(Loan loan, std::unique_ptr<Rows> inner) : loan_(std::move(loan)), inner_(std::move(inner)) {}
  ~PooledRows() override {
    // The inner stream must end first, since it may still read from the session; once given back,
    // the session can go to another thread.
    inner_.reset();
    loan_.giveBack();
  }
  bool next() override {
    if (done_) return false;
    if (inner_->next()) return true;
    done_ = true;
    // The error and the columns are saved before the inner stream goes, so err() and columns()
    // still answer after the end.
    if (auto e = inner_->err(); !e) err_ = e.error();
    cols_ = inner_->columns();
    inner_.reset();
    loan_.giveBack();
    return false;
  }
  const Row& row() const override { return inner_ ? inner_->row() : empty_; }
  const std::vector<Column>& columns() const override { return inner_ ? inner_->columns() : cols_; }
  Result<> err() const override {
    if (inner_) return inner_->err();
    if (err_) return fail(*err_);
    return {};
  }

 private:
  Loan loan_;
  std::unique_ptr<Rows> inner_;
  bool done_ = false;
  std::optional<Error> err_;
  std::vector<Column> cols_;
  Row empty_;
};

class PooledTx : public Tx {
 public:
  explicit PooledTx(Loan loan) : loan_(std::move(loan)) {}
  ~PooledTx() override { rollback(); }

  Result<std::unique_ptr<Rows>> query(std::string_view sql, const Args& args) override {
    if (done_) return fail("sql: transaction has already been committed or rolled back");
    // The driver's stream is returned without PooledRows, because the session must stay with the
    // transaction when the stream ends. A MySQL session cuts off an open stream when its next
    // statement starts, so finish one before starting another.
    return loan_->query(sql, args);
  }
  Result<std::unique_ptr<Rows>> stream(std::string_view sql, const Args& args, const StreamOptions& o) override {
    if (done_) return fail("sql: transaction has already been committed or rolled back");
    return loan_->stream(sql, args, o);
  }
  Result<std::optional<Row>> queryRow(std::string_view sql, const Args& args) override {
    return firstRow(query(sql, args));
  }
  Result<ExecResult> exec(std::string_view sql, const Args& args) override {
    if (done_) return fail("sql: transaction has already been committed or rolled back");
    return loan_->exec(sql, args);
  }
  Result<> commit() override {
    if (done_) return fail("sql: transaction has already been committed or rolled back");
    // Set before the COMMIT is sent, so that the destructor sends no ROLLBACK after a COMMIT that
    // failed.
    done_ = true;
    auto r = loan_->exec("COMMIT", {});
    loan_.giveBack();
    if (!r) return fail(r.error());
    return {};
  }
  void rollback() override {
    if (done_) return;
    done_ = true;
    (void)loan_->exec("ROLLBACK", {});
    loan_.giveBack();
  }

 private:
  Loan loan_;
  bool done_ = false;
};

class PooledDB : public DB {
 public:
  PooledDB(Driver d, std::shared_ptr<Pool> pool) : driver_(d), pool_(std::move(pool)) {}
  // Closes the pool for new work only; streams and transactions still running keep their sessions
  // until they finish.
  ~PooledDB() override { pool_->close(); }

  Result<std::unique_ptr<Rows>> query(std::string_view sql, const Args& args) override {
    return stream(sql, args, StreamOptions{});
  }
  Result<std::unique_ptr<Rows>> stream(std::string_view sql, const Args& args, const StreamOptions& o) override {
    auto loan = take();
    if (!loan) return fail(loan.error());
    auto rows = (*loan)->stream(sql, args, o);
    if (!rows) return fail(rows.error());
    return std::unique_ptr<Rows>(new PooledRows(std::move(*loan), std::move(*rows)));
  }
  Result<std::optional<Row>> queryRow(std::string_view sql, const Args& args) override {
    return firstRow(query(sql, args));
  }
  Result<ExecResult> exec(std::string_view sql, const Args& args) override {
    auto loan = take();
    if (!loan) return fail(loan.error());
    return (*loan)->exec(sql, args);
  }
  Result<> ping() override {
    auto loan = take();
    if (!loan) return fail(loan.error());
    return (*loan)->ping();
  }
  Result<std::unique_ptr<Tx>> begin() override {
    auto loan = take();
    if (!loan) return fail(loan.error());
    // The loan moves into a PooledTx only once this statement has succeeded, so a transaction that
    // never began is never rolled back.
    auto r = (*loan)->exec(driver_ == Driver::MySQL ? "START TRANSACTION" : "BEGIN", {});
    if (!r) return fail(r.error());
    return std::unique_ptr<Tx>(new PooledTx(std::move(*loan)));
  }
  Driver driver() const override { return driver_; }
  int openConnections() const override { return pool_->open(); }
  void close() override { pool_->close(); }

 private:
  // Each call needs a session of its own. A thread that holds an open stream or transaction and
  // calls the DB again takes a second one; with maxOpen 1 it would wait for itself forever.
  Result<Loan> take() {
    auto s = pool_->acquire();
    if (!s) return fail(s.error());
    return Loan(pool_, std::move(*s));
  }
  Driver driver_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace

Result<std::shared_ptr<DB>> openPooled(Driver driver, Dialer dial, const PoolLimits& limits) {
  auto pool = std::make_shared<Pool>(std::move(dial), limits);
  return std::shared_ptr<DB>(new PooledDB(driver, std::move(pool)));
}

}  // namespace detail

Result<std::shared_ptr<DB>> DB::Open(const ConnectParams& params, const PoolLimits& limits) {
  switch (params.driver) {
    case Driver::MySQL:
      // The parameters are captured by copy because the dialer runs later, whenever the pool needs
      // a new session, long after the caller's object may be gone.
      return detail::openPooled(Driver::MySQL, [params] { return detail::dialMySQL(params); }, limits);
    case Driver::Postgres:
      return detail::openPooled(Driver::Postgres, [params] { return detail::dialPostgres(params); }, limits);
  }
  return fail("sql: unknown driver");
}

}  // namespace livanto::erp
