#pragma once
// Time helpers shared by every subsystem: RFC 3339 text in the local zone or UTC,
// and the SQLite "YYYY-MM-DD HH:MM:SS" form of CURRENT_TIMESTAMP (UTC).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace livanto {

using SysTime = std::chrono::system_clock::time_point;

// Local time with its numeric offset, or "Z" when the local offset is zero (the
// RFC 3339 form the central service and the ERP's readers take).
// `fracDigits` 0 prints no fraction; otherwise up to that many digits, trailing
// zeros removed (as RFC 3339 "nano" forms do).
std::string formatRFC3339Local(SysTime t, int fracDigits = 0);
// UTC with a "Z" suffix.
std::string formatRFC3339UTC(SysTime t, int fracDigits = 0);
// SQLite CURRENT_TIMESTAMP form, UTC: "2026-03-01 14:05:09".
std::string formatSQLiteUTC(SysTime t);
// The local calendar date "2026-03-01" and the local time of day to the minute
// "14:05", the forms the ERP's DATE and TIME columns are written with.
std::string formatLocalDate(SysTime t);
std::string formatLocalClock(SysTime t);

// A duration the way the logs write intervals: "750ms", "1.245s", "2m3s",
// "6h0m0s" (hours and minutes shown once a larger unit is); "0s" for zero, a
// negative one with its sign.
std::string durationText(std::chrono::nanoseconds d);
// A request's latency as the request log writes it: the same units up to seconds,
// which are never split into minutes ("850ns", "12.5µs", "3.21ms", "75.5s"); zero
// and below are "0ns".
std::string latencyText(std::chrono::nanoseconds d);

}  // namespace livanto
