/*
 * Builds the quoted text in one pass, ASCII through a switch and longer sequences by decoding and
 * checking them, so any input bytes yield valid UTF-8.
 */
#include "base/quote.h"

#include <cstdint>

#include <fmt/format.h>

namespace livanto {

std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence is kept (C1 controls escaped as \u00XX); any
    // other byte is shown as \xNN.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    // The length test guards the loop below: a sequence cut off by the end of `s` is refused
    // before its missing bytes are read.
    bool ok = len > 0 && i + len <= s.size() && c < 0xf5 && !(c == 0xc0 || c == 0xc1);
    // The mask keeps the lead byte's payload bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
    std::uint32_t cp = ok ? (c & (0x7f >> len)) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && cp < 0x10000) ||
               cp > 0x10ffff))
      ok = false;
    if (!ok) {
      // Only one byte is consumed, so the next is judged afresh: E2 82 41 becomes \xe2\x82A.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9f) out += fmt::format("\\u{:04x}", cp);
    else out.append(s.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace livanto
