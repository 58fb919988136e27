#include "inbound/text_case.h"

#include <unicode/ustring.h>

#include "base/text.h"

namespace livanto::inbound {
namespace {

// One decoded rune and its length in bytes; length 0 for an invalid sequence.
struct Rune {
  char32_t cp = 0;
  std::size_t len = 0;
};

Rune decodeAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) n = 2, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) n = 3, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) n = 4, cp = b0 & 0x07;
  else return {};
  if (i + n > s.size()) return {};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past the last plane are not runes.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n};
}

// One run of valid UTF-8 upper-cased with ICU's full case mapping under the
// root locale: "ß" becomes "SS", "ﬁ" "FI", and "i" is always "I" whatever the
// machine's locale. A run ICU cannot convert is kept as it came.
void upperRun(std::string_view run, std::string& out) {
  if (run.empty()) return;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, run.data(), static_cast<int32_t>(run.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) {
    out.append(run);
    return;
  }
  std::u16string src(static_cast<std::size_t>(n16), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(src.data(), n16, nullptr, run.data(), static_cast<int32_t>(run.size()), &err);
  // Full mappings can lengthen the text (one "ß" is two letters); ask for the size first.
  err = U_ZERO_ERROR;
  int32_t nUp = u_strToUpper(nullptr, 0, src.data(), n16, "", &err);
  std::u16string up(static_cast<std::size_t>(nUp), u'\0');
  err = U_ZERO_ERROR;
  u_strToUpper(up.data(), nUp, src.data(), n16, "", &err);
  if (U_FAILURE(err)) {
    out.append(run);
    return;
  }
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, up.data(), nUp, &err);
  std::string utf8(static_cast<std::size_t>(n8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(utf8.data(), n8, nullptr, up.data(), nUp, &err);
  if (U_FAILURE(err)) {
    out.append(run);
    return;
  }
  out += utf8;
}

}  // namespace

std::string trimSpace(std::string_view s) { return std::string(trimBlanks(s)); }

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Valid runs go through ICU whole (case mapping can depend on neighbours);
  // each byte that is not valid UTF-8 is kept as it is between them.
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    Rune r = decodeAt(s, i);
    if (r.len != 0) {
      i += r.len;
      continue;
    }
    upperRun(s.substr(start, i - start), out);
    out += s[i++];
    start = i;
  }
  upperRun(s.substr(start), out);
  return out;
}

std::string upperTrim(std::string_view s) { return toUpper(trimSpace(s)); }

}  // namespace livanto::inbound
