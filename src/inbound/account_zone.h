#pragma once
// The time zone in which an order's dates and times are written into the ERP: the
// account's named zone from the host's zone database, else "America/Manaus", else,
// on a host without a zone database, the fixed zone "BRT-4" (UTC-4). The agent
// carries no zone data of its own. Immutable once resolved: safe from any thread.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/time_util.h"

namespace date {
class time_zone;
}

namespace livanto::inbound {

inline constexpr std::string_view kDefaultAccountZone = "America/Manaus";
inline constexpr std::string_view kFallbackZoneName = "BRT-4";
inline constexpr std::chrono::seconds kFallbackZoneOffset{-4 * 3600};

class AccountZone {
 public:
  static AccountZone named(std::string name, const date::time_zone* tz) { return AccountZone(std::move(name), tz, {}); }
  static AccountZone fixed(std::string name, std::chrono::seconds offset) {
    return AccountZone(std::move(name), nullptr, offset);
  }

  const std::string& name() const { return name_; }
  bool isFixed() const { return tz_ == nullptr; }

  // The wall-clock date "YYYY-MM-DD" and time "HH:MM" (seconds dropped) of `t`.
  std::string dateText(SysTime t) const;
  std::string timeText(SysTime t) const;

 private:
  AccountZone(std::string name, const date::time_zone* tz, std::chrono::seconds offset)
      : name_(std::move(name)), tz_(tz), offset_(offset) {}
  std::chrono::sys_seconds local(SysTime t) const;

  std::string name_;
  const date::time_zone* tz_;
  std::chrono::seconds offset_;
};

// Looks a zone up by name; nullptr when the host has no such zone (or no database).
using ZoneLocator = std::function<const date::time_zone*(const std::string&)>;
const date::time_zone* locateSystemZone(const std::string& name);

// `name` is the order's account time zone; empty means "America/Manaus".
AccountZone resolveTimezone(std::string_view name, const ZoneLocator& locate = locateSystemZone);

}  // namespace livanto::inbound
