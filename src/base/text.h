#pragma once
// Text readers shared by every subsystem (settings, query parameters, bodies).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace livanto {

// `s` without the white space at its ends: every character of Unicode's
// White_Space (the ASCII blanks TAB, LF, VT, FF, CR and space, NEL, the no-break
// space U+00A0, the spaces U+1680, U+2000..U+200A, U+202F, U+205F and U+3000, the
// line and paragraph separators), in UTF-8. Bytes that are not valid UTF-8 stay.
std::string_view trimBlanks(std::string_view s);

// `s` with the ASCII letters in lower case; every other byte as it is.
std::string asciiLower(std::string_view s);

// The longest start of `s` of at most `n` bytes that splits no UTF-8 sequence:
// where a text is cut for a log line or a message.
std::string_view utf8Prefix(std::string_view s, std::size_t n);

// `s` when it has at most `keep` bytes; else utf8Prefix(s, keep) followed by the
// number of bytes left out: "abcd… (2 bytes)".
std::string abbreviate(std::string_view s, std::size_t keep);

// A text from outside made fit to be shown in one line: every ASCII control
// character (line breaks and tabs too) a blank, runs of blanks one blank, no
// blank at either end; longer than `maxBytes`, cut at a character's start and
// ended with "…". For reasons the central service gives, which reach the log and
// the dashboard.
std::string oneLine(std::string_view s, std::size_t maxBytes);

// "?,?,?" with `n` marks ("" for 0): the parameter list of an `IN (...)`.
std::string sqlPlaceholders(std::size_t n);

// A whole decimal number: an optional sign, then digits and nothing else, within
// 64 bits; nullopt otherwise ("12a", " 12", "", overflow). Each caller applies its
// own range to it.
std::optional<std::int64_t> parseInteger(std::string_view s);

// `v` in decimal appended to `out`, without a temporary string: the record and
// checksum writers and the queue's id lists call it for every value they write.
inline void appendDecimal(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace livanto
