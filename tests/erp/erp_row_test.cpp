/*
 * Checks how a Row converts the text of a cell to an integer, a float or a time, without any
 * database. rowOf builds a row of one cell with a chosen column kind, and the tests read it back
 * at index 0. A conversion has three outcomes that must stay apart: an error, a value, or success
 * with an empty optional, which stands for NULL. Row::index is tested on a row of two columns.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "erp/erp.h"

namespace livanto::erp {
namespace {

Row rowOf(ColumnKind kind, std::optional<std::string> cell) {
  auto cols = std::make_shared<std::vector<Column>>(std::vector<Column>{{"c", kind}});
  return Row(cols, {std::move(cell)});
}

TEST(ErpRowIntegers, LenientFromTextBitAndWholeDecimals) {
  // ok false expects an error, and want is then ignored; ok true with an empty want is NULL.
  // Decimals pass only when the fraction is zero, so "12.000" gives 12 and "12.5" is refused, not
  // rounded. Bit cells are raw bytes, highest first: 01 02 gives 1 * 256 + 2 = 258. They are built
  // with an explicit length because a plain literal would end at the zero byte.
  struct Case {
    ColumnKind kind;
    std::optional<std::string> cell;
    std::optional<std::int64_t> want;
    bool ok;
  } cases[] = {
      {ColumnKind::Integer, "42", 42, true},
      {ColumnKind::Integer, "-9223372036854775808", INT64_MIN, true},
      {ColumnKind::Text, "+7", 7, true},
      {ColumnKind::Decimal, "12.000", 12, true},
      {ColumnKind::Decimal, "-3.0", -3, true},
      {ColumnKind::Bit, std::string("\x01", 1), 1, true},
      {ColumnKind::Bit, std::string("\x00", 1), 0, true},
      {ColumnKind::Bit, std::string("\x01\x02", 2), 258, true},
      {ColumnKind::Integer, std::nullopt, std::nullopt, true},
      {ColumnKind::Decimal, "12.5", std::nullopt, false},
      {ColumnKind::Text, "abc", std::nullopt, false},
      {ColumnKind::Text, "", std::nullopt, false},
      {ColumnKind::Integer, "99999999999999999999", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto v = rowOf(c.kind, c.cell).i64(0);
    // Fatal on a mismatch, because *v below may only be read when the conversion succeeded.
    ASSERT_EQ(v.has_value(), c.ok) << c.cell.value_or("NULL");
    if (c.ok) {
      EXPECT_EQ(*v, c.want) << c.cell.value_or("NULL");
    }
  }
  auto e = rowOf(ColumnKind::Text, "abc").i64(0);
  EXPECT_NE(e.error().message.find("converting driver.Value type []uint8 (\"abc\") to a int64: invalid syntax"),
            std::string::npos);
}

TEST(ErpRowFloats, ParsedFromTheExactText) {
  // The first * opens the result, the second the optional. Exact comparison holds because the text
  // and the literal round to the same double; a detour through single precision would break it.
  EXPECT_EQ(**rowOf(ColumnKind::Decimal, "0.1").f64(0), 0.1);
  EXPECT_EQ(**rowOf(ColumnKind::Decimal, "1234567.891").f64(0), 1234567.891);
  EXPECT_EQ(**rowOf(ColumnKind::Integer, "-5").f64(0), -5.0);
  EXPECT_EQ(**rowOf(ColumnKind::Float, "1e3").f64(0), 1000.0);
  EXPECT_EQ(**rowOf(ColumnKind::Bit, std::string("\x01", 1)).f64(0), 1.0);
  EXPECT_FALSE(rowOf(ColumnKind::Decimal, std::nullopt).f64(0)->has_value());
  // A decimal comma is an error; the number is not cut off at "1".
  auto e = rowOf(ColumnKind::Text, "1,5").f64(0);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("to a float64: invalid syntax"), std::string::npos);
}

TEST(ErpRowTimes, DateAndDateTimeReadAsLocalTime) {
  using namespace std::chrono;
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 15;
  tm.tm_hour = 13;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  auto local = system_clock::from_time_t(mktime(&tm));

  EXPECT_EQ(**rowOf(ColumnKind::DateTime, "2024-03-15 13:04:05").time(0), local);
  EXPECT_EQ(**rowOf(ColumnKind::DateTime, "2024-03-15 13:04:05.250").time(0), local + milliseconds(250));
  // mktime has filled in tm_isdst for 13:04:05, so the copy sets it back to -1 to have it worked
  // out afresh for midnight.
  std::tm d = tm;
  d.tm_hour = d.tm_min = d.tm_sec = 0;
  d.tm_isdst = -1;
  EXPECT_EQ(**rowOf(ColumnKind::Date, "2024-03-15").time(0), system_clock::from_time_t(mktime(&d)));
  // An explicit offset (PostgreSQL timestamptz) is honoured.
  EXPECT_EQ(**rowOf(ColumnKind::DateTime, "2024-03-15 13:04:05+00").time(0), system_clock::from_time_t(1710507845));
  // 10:04:05 at three hours behind UTC is 13:04:05 UTC, the same instant as the line above.
  EXPECT_EQ(**rowOf(ColumnKind::DateTime, "2024-03-15 10:04:05-03:00").time(0), system_clock::from_time_t(1710507845));
  // The zero date counts as no value, like NULL, while text in an unknown layout is an error.
  EXPECT_FALSE(rowOf(ColumnKind::DateTime, "0000-00-00 00:00:00").time(0)->has_value());
  EXPECT_FALSE(rowOf(ColumnKind::DateTime, std::nullopt).time(0)->has_value());
  EXPECT_FALSE(rowOf(ColumnKind::Text, "15/03/2024").time(0));
}

TEST(ErpRowIndex, FindsColumnsByName) {
  auto cols = std::make_shared<std::vector<Column>>(std::vector<Column>{{"id", ColumnKind::Integer}, {"nome", ColumnKind::Text}});
  Row r(cols, {std::string("1"), std::nullopt});
  EXPECT_EQ(r.index("nome"), 1);
  EXPECT_EQ(r.index("x"), -1);
  EXPECT_TRUE(r.isNull(1));
  EXPECT_EQ(r.text(0), "1");
}

}  // namespace
}  // namespace livanto::erp
