#pragma once
// Named settings that the scheduled jobs read while they run (their switches,
// windows and lists). The process configuration hands in the table it read at
// start (Config::Settings); tests hand in a table of their own. A reader answers
// nullopt for an unset name. Readers are called from the loops' threads.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace livanto {

using SettingsReader = std::function<std::optional<std::string>(std::string_view name)>;

// A fixed table.
SettingsReader fixedSettings(std::map<std::string, std::string, std::less<>> values);

// The on/off rule of the jobs' switches: off exactly when the value, trimmed and
// lower-cased, is "0", "no", "off" or "false"; unset and every other value is on.
bool settingSwitchOn(const std::optional<std::string>& value);

}  // namespace livanto
