#pragma once
// Times as the registries keep them in SQLite, and the one parser of date-time
// texts that both the store and the ERP layer read.
//
// Written form: local time with nine fraction digits and the numeric offset,
// "2026-03-01 14:05:09.123456789-03:00". The fixed width keeps text order equal
// to time order, which "ORDER BY created_at DESC" relies on.
#include <optional>
#include <string>
#include <string_view>

#include "base/time_util.h"

namespace livanto {

std::string formatStoredTime(SysTime t);

// The fields of "YYYY-MM-DD[( |T)HH:MM:SS[.fraction]][Z|±HH[:MM]]".
struct TimeText {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long long nanos = 0;
  std::optional<long> offsetSeconds;  // absent: the text carries no zone
  bool allZero() const { return year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0 && nanos == 0; }
};
std::optional<TimeText> parseTimeText(std::string_view s);

// The moment of a parsed text; a text without a zone is read in `localWhenBare`
// (true: the agent's local zone; false: UTC, as SQLite's CURRENT_TIMESTAMP).
SysTime toSysTime(const TimeText& t, bool localWhenBare);

// A stored time (written form, RFC 3339 or CURRENT_TIMESTAMP); nullopt when unreadable.
std::optional<SysTime> parseStoredTime(std::string_view s);

// A stored time text as RFC 3339 in the zone it was stored with: a text without
// a zone (CURRENT_TIMESTAMP) and an offset of zero end in "Z"; the fraction keeps
// its significant digits only. A text that does not read as a time comes back as
// it was stored.
std::string storedTimeRFC3339(std::string_view stored);

}  // namespace livanto
