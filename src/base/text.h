#pragma once
// Text helpers shared by every subsystem.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace livanto {

// A double-quoted text with Go-style escapes (\" \\ \n \t \xNN, \uNNNN for other
// control runes), as log lines and messages quote outside text.
std::string goQuote(std::string_view s);

// Blanks, tabs, carriage returns, line and form feeds removed from both ends.
std::string_view trimBlanks(std::string_view s);

// A whole decimal integer as Go's Atoi reads it: an optional "+" or "-", then
// digits only, within 64 bits; nullopt for anything else (blanks included).
std::optional<std::int64_t> parseDecimalInt(std::string_view s);

}  // namespace livanto
