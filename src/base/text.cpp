#include "base/text.h"

#include <algorithm>
#include <charconv>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace livanto {

std::optional<std::int64_t> parseInteger(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars reads a leading '-' but not a '+'.
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string sqlPlaceholders(std::size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

namespace {

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The byte length of the white-space character that begins `s` (not empty), or 0.
// ASCII is answered without ICU; a character of several bytes is decoded from at
// most its 4 bytes, and one that is not valid UTF-8 is no white space.
std::size_t spaceAtFront(std::string_view s) {
  const auto b = static_cast<unsigned char>(s.front());
  if (b < 0x80) return asciiSpace(b) ? 1 : 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), 4));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(p, i, n, c);
  return c >= 0 && u_isUWhiteSpace(c) ? static_cast<std::size_t>(i) : 0;
}

// The same for the character that ends `s`.
std::size_t spaceAtBack(std::string_view s) {
  const auto b = static_cast<unsigned char>(s.back());
  if (b < 0x80) return asciiSpace(b) ? 1 : 0;
  const std::size_t w = std::min<std::size_t>(s.size(), 4);
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + s.size() - w);
  auto i = static_cast<std::int32_t>(w);
  UChar32 c = 0;
  U8_PREV(p, 0, i, c);
  return c >= 0 && u_isUWhiteSpace(c) ? w - static_cast<std::size_t>(i) : 0;
}

}  // namespace

std::string_view trimBlanks(std::string_view s) {
  for (std::size_t n = 0; !s.empty() && (n = spaceAtFront(s)) != 0;) s.remove_prefix(n);
  for (std::size_t n = 0; !s.empty() && (n = spaceAtBack(s)) != 0;) s.remove_suffix(n);
  return s;
}

std::string_view utf8Prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  // Back up over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string abbreviate(std::string_view s, std::size_t keep) {
  if (s.size() <= keep) return std::string(s);
  const std::string_view kept = utf8Prefix(s, keep);
  std::string out(kept);
  out += "… (";
  appendDecimal(out, static_cast<std::int64_t>(s.size() - kept.size()));
  out += " bytes)";
  return out;
}

std::string oneLine(std::string_view s, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(s.size(), maxBytes + 4));
  bool blank = false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += ch;
    if (out.size() > maxBytes) break;
  }
  if (out.size() <= maxBytes) return out;
  std::string cut(utf8Prefix(out, maxBytes));
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "…";
}

}  // namespace livanto
