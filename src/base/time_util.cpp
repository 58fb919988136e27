/*
 * Turns time points and durations into text for records, SQL and logs. Time points go through the
 * C library's reentrant calendar calls, in UTC or the process's local zone, and the two RFC 3339
 * functions share one formatter that differs only in zone and suffix. Durations are split with
 * integer arithmetic alone, so no digit is lost to floating point. No function here keeps state
 * between calls.
 */
#include "base/time_util.h"

#include <ctime>

#include <fmt/format.h>

namespace livanto {
namespace {

// Extra digits are cut, not rounded, so the text never runs ahead of the time: 45600000 ns with 3
// digits is "045600000", then "045", then ".045".
std::string fraction(SysTime t, int digits) {
  if (digits <= 0) return {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (ns < 0) ns += 1000000000;
  std::string s = fmt::format("{:09}", ns).substr(0, static_cast<std::size_t>(digits > 9 ? 9 : digits));
  while (!s.empty() && s.back() == '0') s.pop_back();
  // A fraction of zeros only has been stripped to nothing, and then the point goes too.
  return s.empty() ? std::string() : "." + s;
}

std::string format(SysTime t, int digits, bool utc) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (utc) gmtime_r(&tt, &tm);
  else localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(t, digits));
  if (utc) return out + "Z";
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so the divisions work on a positive offset: -12600 s gives 3 hours
  // and 1800 / 60 = 30 minutes, "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string formatRFC3339Local(SysTime t, int fracDigits) { return format(t, fracDigits, false); }
std::string formatRFC3339UTC(SysTime t, int fracDigits) { return format(t, fracDigits, true); }

namespace {
std::tm localParts(SysTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}
}  // namespace

std::string formatLocalDate(SysTime t) {
  const std::tm tm = localParts(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string formatLocalClock(SysTime t) {
  const std::tm tm = localParts(t);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::string formatSQLiteUTC(SysTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

namespace {

// `whole` with the fraction `frac` of `digits` digits, its trailing zeros removed.
std::string withFraction(std::int64_t whole, std::int64_t frac, int digits) {
  std::string s = std::to_string(whole);
  if (frac == 0) return s;
  // The padding keeps the leading zeros: 12050 ns is 12 and 50, which becomes "050", then "05", so
  // "12.05µs".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

// A positive duration below a second in its largest unit: "850ns", "12.5µs", "3.21ms".
std::string subSecondText(std::int64_t ns) {
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return withFraction(ns / 1000, ns % 1000, 3) + "µs";
  return withFraction(ns / 1000000, ns % 1000000, 6) + "ms";
}

std::string secondsText(std::int64_t ns) { return withFraction(ns / 1000000000, ns % 1000000000, 9) + "s"; }

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  // Only a total below a second takes the small units; a remainder below one after whole minutes
  // stays in seconds, as in "1m0.5s".
  if (ns < 1000000000) return out + subSecondText(ns);
  const std::int64_t h = ns / 3600000000000LL;
  ns %= 3600000000000LL;
  const std::int64_t m = ns / 60000000000LL;
  ns %= 60000000000LL;
  if (h > 0) out += std::to_string(h) + "h";
  // Zero minutes are written once there are hours: 3605 s gives "1h0m5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + secondsText(ns);
}

std::string latencyText(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns <= 0) return "0ns";
  return ns < 1000000000 ? subSecondText(ns) : secondsText(ns);
}

}  // namespace livanto
