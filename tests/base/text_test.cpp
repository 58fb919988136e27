#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace livanto {
namespace {

TEST(TextReaders, WholeNumbersOnlyAndBlanksTrimmed) {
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
  EXPECT_EQ(trimBlanks(" \t x y \r\n"), "x y");
  EXPECT_EQ(trimBlanks(" \t "), "");
  EXPECT_EQ(trimBlanks("\v\fa\f\v"), "a");
}

TEST(TextShapes, LowerCaseTouchesAsciiLettersOnlyAndPlaceholdersCount) {
  EXPECT_EQ(asciiLower("HTTP://Host.Example:80/É"), "http://host.example:80/É");
  EXPECT_EQ(sqlPlaceholders(0), "");
  EXPECT_EQ(sqlPlaceholders(1), "?");
  EXPECT_EQ(sqlPlaceholders(3), "?,?,?");
}

}  // namespace
}  // namespace livanto
