#pragma once
// Text readers shared by every subsystem (settings, query parameters, bodies).
#include <cstdint>
#include <optional>
#include <string_view>

namespace livanto {

// `s` without surrounding blanks (space, tab, CR, LF, VT, FF).
std::string_view trimBlanks(std::string_view s);

// A whole decimal number: an optional sign, then digits and nothing else, within
// 64 bits; nullopt otherwise ("12a", " 12", "", overflow). Each caller applies its
// own range to it.
std::optional<std::int64_t> parseInteger(std::string_view s);

}  // namespace livanto
