#pragma once
// The ERP as the steps of one poll tick see it: a table that another session holds
// (LOCK TABLES, a long DDL) is waited for once per tick, not once per step.
//
// When a statement fails on a lock wait, the tables it reads (the names after its
// FROM and JOIN words) are probed, each by a read that waits at most one second,
// and those still held are noted. From then on every statement of the tick that
// reads a noted table fails at once with the error of that wait, and its step
// fails as if it had waited (its cursor stays, its next tick reads it again).
// A probe that finds nothing held notes nothing.
//
// One guard per tick, used from the tick's thread only; it forwards everything
// else to the ERP handle it is given, which must outlive it.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "erp/erp.h"

namespace livanto {

class Logger;

// The table names a statement reads: each word after FROM or JOIN (any case),
// backticks and a database prefix removed, subqueries left to their own FROM.
std::vector<std::string> tablesReadBy(std::string_view sql);

class LockedTablesGuard final : public erp::DB {
 public:
  LockedTablesGuard(erp::DB& db, Logger& log, std::string integrationId);

  Result<std::unique_ptr<erp::Rows>> query(std::string_view sql, const erp::Args& args = {}) override;
  Result<std::unique_ptr<erp::Rows>> stream(std::string_view sql, const erp::Args& args,
                                            const erp::StreamOptions& options) override;
  Result<std::optional<erp::Row>> queryRow(std::string_view sql, const erp::Args& args = {}) override;
  Result<erp::ExecResult> exec(std::string_view sql, const erp::Args& args = {}) override;

  Result<> ping() override { return db_.ping(); }
  Result<std::unique_ptr<erp::Tx>> begin() override { return db_.begin(); }
  erp::Driver driver() const override { return db_.driver(); }
  int openConnections() const override { return db_.openConnections(); }
  void close() override { db_.close(); }

  // The tables found held so far.
  const std::set<std::string, std::less<>>& locked() const { return locked_; }

 private:
  // The error for a statement that reads a held table, if it does.
  std::optional<Error> refusal(std::string_view sql) const;
  // After `sql` failed with `e`: probes its tables when `e` is a lock wait.
  void noteFailure(std::string_view sql, const Error& e);
  // Refuses, or runs `run` and notes its failure.
  template <class Run>
  auto guarded(std::string_view sql, Run&& run) -> decltype(run());

  erp::DB& db_;
  Logger& log_;
  std::string integrationId_;
  std::set<std::string, std::less<>> locked_;
  Error lockError_;  // the wait that found them
};

}  // namespace livanto
