#pragma once
// Internals of the ERP access layer shared by its two drivers: one driver
// session (a single server connection) and the pool that hands sessions out.
// Only erp*.cpp include this.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "erp/erp.h"

namespace livanto::erp::detail {

// One server connection. Not thread-safe: the pool gives it to one user at a time.
// A stream returned by query() reads from this session; starting another
// statement first ends that stream (it then reports an error), so a session is
// never left "out of sync".
class Session {
 public:
  virtual ~Session() = default;
  virtual Result<std::unique_ptr<Rows>> query(std::string_view sql, const Args& args) = 0;
  virtual Result<std::unique_ptr<Rows>> stream(std::string_view sql, const Args& args, const StreamOptions&) {
    return query(sql, args);
  }
  virtual Result<ExecResult> exec(std::string_view sql, const Args& args) = 0;
  virtual Result<> ping() = 0;
  // True once the server connection was lost: the session must not be reused.
  virtual bool broken() const = 0;
  // A cheap check, without a round trip, that an idle session was not closed by
  // the server meanwhile (killed, timed out); a dead one is replaced, not used.
  virtual bool alive() { return true; }

  std::chrono::steady_clock::time_point created{};  // set by the pool
};

// The common state of a driver's stream. A session ends its active stream
// (abandon) before it runs its next statement.
class StreamRows : public Rows {
 public:
  const Row& row() const override { return row_; }
  const std::vector<Column>& columns() const override { return *cols_; }
  Result<> err() const override {
    if (err_) return fail(*err_);
    return {};
  }
  void abandon() {
    if (!done_) err_ = Error("sql: rows closed by a later statement on the same connection");
    finish();
  }

 protected:
  // Frees the driver's result and detaches from the session; idempotent.
  virtual void finish() = 0;
  std::shared_ptr<const std::vector<Column>> cols_ = std::make_shared<std::vector<Column>>();
  Row row_;
  std::optional<Error> err_;
  bool done_ = false;
};

using Dialer = std::function<Result<std::unique_ptr<Session>>()>;

// At most maxOpen sessions exist at once (callers wait for one to come back),
// at most maxIdle are kept, none is reused past maxLifetime from its creation.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(Dialer dial, PoolLimits limits) : dial_(std::move(dial)), limits_(limits) {}
  ~Pool();

  Result<std::unique_ptr<Session>> acquire();
  void release(std::unique_ptr<Session> s);
  int open() const;
  void close();

 private:
  bool expired(const Session& s) const;
  std::chrono::steady_clock::time_point now() const {
    return limits_.clock ? limits_.clock() : std::chrono::steady_clock::now();
  }
  Dialer dial_;
  PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Session>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// A session on loan; returned to its pool when destroyed.
class Loan {
 public:
  Loan(std::shared_ptr<Pool> pool, std::unique_ptr<Session> s) : pool_(std::move(pool)), s_(std::move(s)) {}
  Loan(Loan&&) = default;
  Loan& operator=(Loan&&) = default;
  ~Loan() { giveBack(); }
  Session& operator*() const { return *s_; }
  Session* operator->() const { return s_.get(); }
  void giveBack() {
    if (pool_ && s_) pool_->release(std::move(s_));
    pool_.reset();
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Session> s_;
};

// The pool-backed DB both drivers share.
Result<std::shared_ptr<DB>> openPooled(Driver driver, Dialer dial, const PoolLimits& limits);

// queryRow on top of query: the first row, the rest of the stream discarded.
Result<std::optional<Row>> firstRow(Result<std::unique_ptr<Rows>> rows);

// Driver dialers (erp_mysql.cpp, erp_postgres.cpp).
Result<std::unique_ptr<Session>> dialMySQL(const ConnectParams& p);
Result<std::unique_ptr<Session>> dialPostgres(const ConnectParams& p);

// Removes a password from a driver message, in case a driver ever echoes it.
std::string scrub(std::string msg, const std::string& password);

}  // namespace livanto::erp::detail
