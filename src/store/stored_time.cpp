/*
 * Writes moments as local-time text and reads such text back as fields, as a moment or as RFC
 * 3339. Both readers start at parseTimeText, which checks digits and separators; its TimeText then
 * goes through toSysTime to become a moment, or is printed field by field in storedTimeRFC3339
 * without any zone conversion. No state is kept between calls, but formatStoredTime depends on the
 * process's local zone, as does toSysTime for a bare text read as local.
 */
#include "store/stored_time.h"

#include <ctime>

#include <fmt/format.h>

namespace livanto {
namespace {

// Reads exactly n digits. The length test comes first, so callers may pass a position past the
// end; after a failure `out` may hold a partial value.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatStoredTime(SysTime t) {
  using namespace std::chrono;
  const std::time_t tt = system_clock::to_time_t(t);
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  std::time_t whole = tt;
  // Before 1970 the remainder is negative. Half a second before the epoch gives ns -500000000,
  // which becomes 500000000 while the next line moves the whole second from 0 to -1.
  if (ns < 0) ns += 1000000000;
  if (system_clock::from_time_t(tt) > t) --whole;  // to_time_t may round up
  std::tm tm{};
  localtime_r(&whole, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, or it would show up in both parts: -12600 becomes
  // 12600, printed as "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns, sign, off / 3600, (off % 3600) / 60);
}

std::optional<TimeText> parseTimeText(std::string_view s) {
  TimeText t;
  if (!digits(s, 0, 4, t.year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, t.month) || s[7] != '-' ||
      !digits(s, 8, 2, t.day))
    return std::nullopt;
  std::size_t pos = 10;
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    if (!digits(s, pos + 1, 2, t.hour) || s.size() < pos + 9 || s[pos + 3] != ':' || !digits(s, pos + 4, 2, t.minute) ||
        s[pos + 6] != ':' || !digits(s, pos + 7, 2, t.second))
      return std::nullopt;
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the ninth are consumed but dropped. A shorter fraction is scaled up below:
        // ".5" gives 5, then eight multiplications make it 500000000.
        if (n < 9) t.nanos = t.nanos * 10 + (s[pos] - '0'), ++n;
        ++pos;
      }
      for (; n < 9; ++n) t.nanos *= 10;
    }
  }
  if (pos == s.size()) return t;
  if (s[pos] == 'Z') {
    t.offsetSeconds = 0;
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
    std::size_t q = pos + 3;
    if (q < s.size() && s[q] == ':') ++q;
    // Minutes are optional, so "-03", "-0330" and "-03:30" all read. A lone minute digit stays
    // unconsumed and fails the end-of-text test.
    if (q < s.size() && digits(s, q, 2, om)) q += 2;
    t.offsetSeconds = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos = q;
  }
  if (pos != s.size()) return std::nullopt;
  return t;
}

SysTime toSysTime(const TimeText& t, bool localWhenBare) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  std::time_t tt;
  if (t.offsetSeconds) {
    // timegm takes the fields as UTC, so the offset is subtracted: 14:05 at -03:00 is 14:05 plus
    // 10800 seconds, 17:05 UTC.
    tt = timegm(&tm) - *t.offsetSeconds;
  } else if (localWhenBare) {
    // -1 leaves it to mktime to decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    tt = mktime(&tm);
  } else {
    tt = timegm(&tm);
  }
  return std::chrono::system_clock::from_time_t(tt) +
         std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(t.nanos));
}

std::optional<SysTime> parseStoredTime(std::string_view s) {
  auto t = parseTimeText(s);
  if (!t) return std::nullopt;
  return toSysTime(*t, false);
}

std::string storedTimeRFC3339(std::string_view stored) {
  auto t = parseTimeText(stored);
  if (!t) return std::string(stored);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t->year, t->month, t->day, t->hour, t->minute,
                                t->second);
  if (t->nanos != 0) {
    std::string frac = fmt::format("{:09}", t->nanos);
    // nanos is not zero here, so some digit survives: "120000000" becomes "12".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  const long off = t->offsetSeconds.value_or(0);
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

}  // namespace livanto
