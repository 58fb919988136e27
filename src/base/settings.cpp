/*
 * Answers lookups from a map held inside the returned function, and judges switch texts.
 */
#include "base/settings.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace livanto {

SettingsReader fixedSettings(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

bool settingSwitchOn(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string v(trimBlanks(*value));
  // The unsigned char parameter keeps std::tolower defined for bytes above 0x7F.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // An empty or blank value matches none of these, so it is on.
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

}  // namespace livanto
