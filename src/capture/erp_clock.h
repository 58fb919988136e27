#pragma once
// The ERP's clock and the transactions open on it, read together: what the read
// time of a reader call (reader_frame.h), the poll cursor (poll_dispatcher.h) and
// the cursor an initial-load run leaves (initial_load_runs.h) are made of, by one
// rule (holdErpTime). A writer stamps its rows (sync_timestamp) when it writes them and
// commits later, so how far back such a time must lie depends on the oldest open
// transaction.
//
// The open transactions come from InnoDB's monitor (SHOW ENGINE INNODB STATUS),
// which lists each with its age in whole seconds as it prints, and whether it has
// written; information_schema.innodb_trx is a cache that can stay stale while
// other sessions keep reading it. The monitor needs the PROCESS privilege and
// exists only on MySQL and MariaDB. Pure functions, but readErpClock, which
// runs two statements on the caller's ERP handle in the caller's thread, and
// ErpClock, which also logs.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "erp/erp.h"

namespace livanto {

class Logger;

// One transaction the monitor lists as active.
struct OpenTransaction {
  std::string id;           // InnoDB's id ("421"), or the handle of one that has only read
  long activeSeconds = 0;   // its age as listed
  // It has written rows ("undo log entries"), runs a statement that has locked a
  // table for writing, or is prepared: it may commit stamped rows.
  bool writes = false;
  std::optional<std::int64_t> threadId;  // the session (CONNECTION_ID()), when listed
  std::string session;                   // its session line, at most 160 bytes, for warnings
};

// The active transactions of the monitor's text. Fails when the list is missing
// or cut short, or an age cannot be read.
Result<std::vector<OpenTransaction>> openTransactions(std::string_view monitor);

// The ERP's clock and its open transactions as read one after the other.
struct ErpClockReading {
  std::string now;  // "YYYY-MM-DD HH:MM:SS", the ERP's own civil time
  // None when the monitor could not be read (`unlisted` says why): no PROCESS
  // privilege, not MySQL, or a list cut short.
  std::optional<std::vector<OpenTransaction>> open;
  Error unlisted;
};

// Civil date-time arithmetic on the "YYYY-MM-DD HH:MM:SS" text (fractions are
// dropped); nullopt when the text is not such a date-time.
std::optional<std::string> shiftCivilTime(std::string_view text, std::int64_t seconds);

// SELECT NOW(), then the monitor. Fails only when the clock cannot be read.
Result<ErpClockReading> readErpClock(erp::Querier& erp);

// How many seconds before the reading's clock a time must lie so that every
// version stamped at or before it had committed when the list was printed, given
// the open transactions that count: two seconds with none, else two more than
// the oldest one's age (its age counts from a clock that may lag the one read
// before it by up to a second, and stamps keep whole seconds).
long secondsBeforeOpenTransactions(const std::vector<const OpenTransaction*>& counted);

// A transaction open longer than this no longer holds the ERP's time back.
inline constexpr long kCursorHoldLimitSeconds = 24 * 60 * 60;
// Without the list of open transactions, how far back the time lies: a
// transaction that commits up to this long after it stamped its rows is covered.
inline constexpr long kUnlistedAllowanceSeconds = 120;

// The one rule of change capture's time, for the poll cursor, an initial-load
// run's cursor and every reader's read time alike: the reading's clock moved back
// before the start of the oldest open transaction that has written rows (a
// read-only one cannot commit a stamped row), so every version stamped at or
// before it had committed when the reading was taken. A writer open longer than
// kCursorHoldLimitSeconds no longer holds it; without the list the clock
// kUnlistedAllowanceSeconds back stands in.
struct HeldErpTime {
  std::string time;  // "YYYY-MM-DD HH:MM:SS", the ERP's civil time
  // The oldest writing transaction that held it, if any.
  std::optional<OpenTransaction> holder;
  // Writing transactions older than kCursorHoldLimitSeconds, passed over.
  std::vector<OpenTransaction> expired;
  bool listed = true;  // false: the ERP listed no transactions, the allowance stood in
};

// Fails only for a clock text that is no date-time.
Result<HeldErpTime> holdErpTime(const ErpClockReading& reading);

// Where readings come from: readErpClock, unless a test ages the transactions.
using ErpClockSource = std::function<Result<ErpClockReading>(erp::Querier&)>;

// The rule as the poll and the runs apply it for an integration's cursor: the
// reading from `source` (readErpClock when empty), held, and what the operator
// must hear of it, each told once per integration while this object lives:
// that the ERP lists no transactions (and so the allowance stands in), a
// transaction open longer than the allowance that holds the time, and one open
// longer than a day that no longer does. Lines begin with `tag` and the
// integration id. Safe from any thread.
class ErpClock {
 public:
  ErpClock(Logger& log, std::string tag, ErpClockSource source = {});

  // The held time and how it was held; nullopt (warned) when the clock cannot
  // be read.
  std::optional<HeldErpTime> heldFor(std::string_view integrationId, erp::Querier& erp);

 private:
  void tell(std::string_view integrationId, const ErpClockReading& reading, const HeldErpTime& held);

  Logger& log_;
  const std::string tag_;
  ErpClockSource source_;
  std::mutex mu_;
  // The integrations warned that the ERP lists no transactions, and per
  // integration the long transactions already named (those still open).
  std::set<std::string, std::less<>> warnedUnlisted_;
  std::map<std::string, std::set<std::string>, std::less<>> named_;
};

}  // namespace livanto
