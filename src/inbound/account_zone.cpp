/*
 * Turns an instant into the wall-clock date and time of a zone, and picks that zone. Both text
 * methods cut their part out of the value local() has already shifted, so the date and the time of
 * one instant agree with each other. resolveTimezone asks the injected locator name by name and
 * ends in a fixed offset, so it still yields a zone when every lookup returns null.
 */
#include "inbound/account_zone.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace livanto::inbound {

std::chrono::sys_seconds AccountZone::local(SysTime t) const {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  if (tz_ == nullptr) return secs + offset_;
  // The offset is looked up for the UTC instant, so a clock change leaves no ambiguous hour. The
  // sum is local time carried in a sys_seconds, no longer a real instant: 02:30 UTC at -4 h
  // becomes 22:30 of the day before.
  const auto info = tz_->get_info(date::sys_seconds(secs.time_since_epoch()));
  return secs + info.offset;
}

std::string AccountZone::dateText(SysTime t) const {
  const auto days = std::chrono::floor<date::days>(local(t));
  const date::year_month_day ymd{date::sys_days(days.time_since_epoch())};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string AccountZone::timeText(SysTime t) const {
  const auto l = local(t);
  const auto sinceMidnight = l - std::chrono::floor<date::days>(l);
  const auto h = std::chrono::duration_cast<std::chrono::hours>(sinceMidnight).count();
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(sinceMidnight).count() % 60;
  return fmt::format("{:02}:{:02}", h, m);
}

const date::time_zone* locateSystemZone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (...) {
    // No such zone, or no zone database on this host at all.
    return nullptr;
  }
}

AccountZone resolveTimezone(std::string_view name, const ZoneLocator& locate) {
  std::string wanted = name.empty() ? std::string(kDefaultAccountZone) : std::string(name);
  if (const auto* tz = locate(wanted)) return AccountZone::named(wanted, tz);
  if (wanted != kDefaultAccountZone) {
    if (const auto* tz = locate(std::string(kDefaultAccountZone)))
      return AccountZone::named(std::string(kDefaultAccountZone), tz);
  }
  return AccountZone::fixed(std::string(kFallbackZoneName), kFallbackZoneOffset);
}

}  // namespace livanto::inbound
