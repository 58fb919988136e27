// The bounds on client input: field lengths counted in characters, and the one
// reader of "limit" query parameters.
#include "admin/input_limits.h"

#include <gtest/gtest.h>

namespace livanto::http {
namespace {

// The arguments after the text are the default and the maximum. Text that is not all digits, or
// whose value is zero, gives the default, so "000" becomes 100, while larger numbers are clamped,
// so "501" becomes 500. 4294967296 is 2^32: a 32-bit accumulator would wrap it to 0 and answer
// 100.
TEST(ParseLimit, DigitsOnlyWithinOneToMax) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"", 100},     {"42", 42},   {"0042", 42},  {"500", 500},  {"501", 500},  {"4294967296", 500},
      {"99999999999999999999999", 500},           {"0", 100},    {"000", 100},  {"-1", 100},
      {"-0", 100},   {"+7", 100},  {"12a", 100},  {"a12", 100},  {" 12", 100},  {"12 ", 100},
      {"1.5", 100},  {"1e3", 100}, {"0x10", 100}, {"abc", 100},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLimit(c.text, 100, 500), c.want) << '"' << c.text << '"';
}

TEST(OverLongField, CountsCharactersAndNamesTheFirstFieldOverItsLimit) {
  const std::string fits(255, 'a');
  const std::string over(256, 'a');
  std::string accented;  // 255 characters in 510 bytes
  for (int i = 0; i < 255; ++i) accented += "ç";
  EXPECT_EQ(utf8Length(accented), 255u);

  EXPECT_FALSE(overLongField({{"name", fits, kMaxNameChars}, {"host", accented, kMaxHostChars}}));
  // Both host and database hold 256 characters here, so the order of the list decides which one
  // the error names.
  auto r = overLongField({{"name", fits, kMaxNameChars}, {"host", over, kMaxHostChars}, {"database", over, 255}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"host must be at most 255 characters"})");
}

}  // namespace
}  // namespace livanto::http
