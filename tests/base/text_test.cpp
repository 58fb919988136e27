#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace livanto {
namespace {

TEST(TextReaders, WholeNumbersOnly) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  for (const auto& c : std::vector<Case>{{"12", 12},
                                         {"+12", 12},
                                         {"-5", -5},
                                         {"0", 0},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", std::nullopt},
                                         {"12a", std::nullopt},
                                         {" 12", std::nullopt},
                                         {"12 ", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"+-1", std::nullopt},
                                         {"--1", std::nullopt},
                                         {"1.5", std::nullopt}})
    EXPECT_EQ(parseInteger(c.text), c.want) << c.text;
}

// Every Unicode white space goes from both ends, also mixed and repeated; inner
// white space, characters that merely look blank (zero-width space, BOM, the
// ASCII separators 0x1C..0x1F) and bytes that are not valid UTF-8 stay.
TEST(TextReaders, TrimmingRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {" \t x y \r\n", "x y"},
      {" \t ", ""},
      {"", ""},
      {"\v\fa\f\v", "a"},
      {"\u00a0Belém\u00a0", "Belém"},
      {"\u20031501402\u2003", "1501402"},
      {"\u3000São Paulo\u3000", "São Paulo"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx\u205f\u202f\u3000 \u00a0", "x"},
      {"\u00a0\u2003\u3000", ""},
      {"a\u00a0b", "a\u00a0b"},
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {"\x1fx\x1c", "\x1fx\x1c"},
      // A lone 0xA0 byte (no-break space in Latin-1) and a cut-off sequence are no white space.
      {"\xa0x\xa0", "\xa0x\xa0"},
      {"x \xe3\x80", "x \xe3\x80"},
      {"\xc2 x", "\xc2 x"},
      // Non-ASCII letters at the ends stay whole.
      {"\u00e9\u00a0", "\u00e9"},
      {"\U0001F600 ", "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimBlanks(c.text), c.want) << c.text;
}

TEST(TextShapes, LowerCaseTouchesAsciiLettersOnlyAndPlaceholdersCount) {
  EXPECT_EQ(asciiLower("HTTP://Host.Example:80/É"), "http://host.example:80/É");
  EXPECT_EQ(sqlPlaceholders(0), "");
  EXPECT_EQ(sqlPlaceholders(1), "?");
  EXPECT_EQ(sqlPlaceholders(3), "?,?,?");
}

TEST(TextShapes, OneLineFoldsControlsAndCutsAtACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"token inválido", 100, "token inválido"},
      {"  linha 1\r\n\tlinha 2\x07\x7f ", 100, "linha 1 linha 2"},
      {"\n\n \t", 100, ""},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef…"},
      // "é" is two bytes: the cut never splits it.
      {"abcdé", 5, "abcd…"},
      {"abc   defgh", 4, "abc…"},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.text, c.max), c.want) << c.text;
  // A reason of a mebibyte is read only as far as it is kept.
  EXPECT_EQ(oneLine(std::string(1 << 20, 'x'), 300).size(), 300 + std::string("…").size());
}

}  // namespace
}  // namespace livanto
