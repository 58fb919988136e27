#pragma once
// The ERP's clock and the transactions open on it, read together: what the read
// time of a reader call (reader_frame.h) and the poll cursor (poll_dispatcher.h)
// are made of. A writer stamps its rows (sync_timestamp) when it writes them and
// commits later, so how far back such a time must lie depends on the oldest open
// transaction.
//
// The open transactions come from InnoDB's monitor (SHOW ENGINE INNODB STATUS),
// which lists each with its age in whole seconds as it prints, and whether it has
// written; information_schema.innodb_trx is a cache that can stay stale while
// other sessions keep reading it. The monitor needs the PROCESS privilege and
// exists only on MySQL and MariaDB. Pure functions, but readErpClock, which
// runs two statements on the caller's ERP handle in the caller's thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "erp/erp.h"

namespace livanto {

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

// A transaction open longer than this no longer holds the poll cursor back.
inline constexpr long kCursorHoldLimitSeconds = 24 * 60 * 60;

// Where a tick may leave the poll cursor, its clock reading taken before its reads.
struct PollCursorHold {
  std::string cursor;  // the ERP time to store
  // The oldest writing transaction that held it before the clock, if any.
  std::optional<OpenTransaction> holder;
  // Writing transactions older than kCursorHoldLimitSeconds, passed over.
  std::vector<OpenTransaction> expired;
};

// The clock, moved back before the start of the oldest open transaction that has
// written rows (a read-only one cannot commit a stamped row), unless that one is
// open longer than kCursorHoldLimitSeconds. Without the list: the clock as it is.
// Fails only for a clock text that is no date-time.
Result<PollCursorHold> holdPollCursor(const ErpClockReading& reading);

}  // namespace livanto
