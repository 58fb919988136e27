/*
 * Pins the exact text of the numbers, truth values and patterns that checksums are made of. The
 * two number forms are tested alone first, then through formatChecksum, which picks one of them by
 * verb: %v takes the shortest form and %.Nf the fixed one. Checksums are compared as text, so a
 * change in any of these forms would make unchanged records look changed.
 */
#include "capture/checksum.h"

#include <gtest/gtest.h>

namespace livanto {
namespace {

TEST(ChecksumShortestForm, MatchesTheDefaultNumberForm) {
  struct Case {
    double in;
    const char* want;
  };
  // The exponent form starts at one million (999999 stays plain, 1e6 becomes "1e+06") and below
  // 0.0001, and its exponent has at least two digits.
  const Case cases[] = {
      {0, "0"},           {2.5, "2.5"},        {10, "10"},          {5.5, "5.5"},
      {1500000, "1.5e+06"}, {1e6, "1e+06"},    {999999, "999999"},  {123456.5, "123456.5"},
      {0.00001, "1e-05"}, {0.0001, "0.0001"},  {0.00012345, "0.00012345"},
      {1e-7, "1e-07"},    {-3.75, "-3.75"},    {1e21, "1e+21"},     {1.25e100, "1.25e+100"},
      {0.1, "0.1"},       {12.34, "12.34"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatShortestG(c.in), c.want) << c.in;
}

TEST(ChecksumFixedForm, NearestDecimalWithTiesToEven) {
  struct Case {
    double in;
    int decimals;
    const char* want;
  };
  // 0.03125 lies exactly between 0.0312 and 0.0313 and goes to the even last digit, 2; 0.09375
  // goes up to 0.0938 for the same reason. Other values go to the nearest decimal of what the
  // double really holds, so 2.675 gives 2.67.
  const Case cases[] = {
      {0, 4, "0.0000"},          {5.5, 4, "5.5000"},         {10, 2, "10.00"},
      {0.03125, 4, "0.0312"},    {0.09375, 4, "0.0938"},     // exact binary ties
      {0.0078125, 6, "0.007812"}, {0.0234375, 6, "0.023438"},
      {0.125, 2, "0.12"},        {0.375, 2, "0.38"},
      {2.675, 2, "2.67"},        // stored just below the tie
      {1.00005, 4, "1.0001"},    // stored just above the tie
      {1234.56785, 4, "1234.5678"},
      {-0.5, 4, "-0.5000"},      {1500000, 4, "1500000.0000"}, {1.0 / 3, 6, "0.333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFixed(c.in, c.decimals), c.want) << c.in;
}

TEST(ChecksumPattern, FormatsEachVerbAndJoinsWithTheLiteralColons) {
  EXPECT_EQ(formatChecksum("%s:%s:%v", {"G1", "Bebidas", true}), "G1:Bebidas:true");
  EXPECT_EQ(formatChecksum("%v:%v:%v", {false, 1500000.0, 0.00001}), "false:1.5e+06:1e-05");
  EXPECT_EQ(formatChecksum("%d:%.2f:%.4f:%.6f", {42, 0.125, 0.03125, 0.0078125}), "42:0.12:0.0312:0.007812");
  // Empty texts keep their colons, so the later parts do not move.
  EXPECT_EQ(formatChecksum("%s::%s", {"", ""}), "::");
  // A doubled percent sign prints one and takes no argument, so the 7 goes to %v.
  EXPECT_EQ(formatChecksum("100%%:%v", {std::int64_t{7}}), "100%:7");
  std::string owned = "P-1";
  EXPECT_EQ(formatChecksum("%s", {owned}), "P-1");
}

TEST(ChecksumPattern, ReproducesTheProductChangePollShape) {
  // "%s:%s:%s:%v:%v:%v:%v:%s:%v:%v:%v:%s:%.4f:%.4f:%.4f:%v"
  auto got = formatChecksum("%s:%s:%s:%v:%v:%v:%v:%s:%v:%v:%v:%s:%.4f:%.4f:%.4f:%v",
                            {"P1", "Caneta", "789", 2.5, 0.0, 5.5, true, "", false, 10.0, false, "17", 0.0, 1.5,
                             2.25, false});
  EXPECT_EQ(got, "P1:Caneta:789:2.5:0:5.5:true::false:10:false:17:0.0000:1.5000:2.2500:false");
}

TEST(ChecksumPattern, AMisfitVerbShowsInTheTextInsteadOfCrashing) {
  // A misfit shows the verb, the type and the value. Integers are named int64 even when passed as
  // a plain int.
  EXPECT_EQ(formatChecksum("%d", {2.5}), "%!d(float64=2.5)");
  EXPECT_EQ(formatChecksum("%s", {3}), "%!s(int64=3)");
  EXPECT_EQ(formatChecksum("%.4f", {"x"}), "%!.4f(string=x)");
  // Too few arguments mark the verb left without one; too many are appended at the end with their
  // type.
  EXPECT_EQ(formatChecksum("%s:%s", {"a"}), "a:%!s(MISSING)");
  EXPECT_EQ(formatChecksum("%s", {"a", true}), "a%!(EXTRA bool=true)");
  // An integer 1 is not taken for true.
  EXPECT_EQ(formatChecksum("%t", {1}), "%!t(int64=1)");
}

TEST(ChecksumPattern, TruthValuesPrintAsWordsUnderT) {
  EXPECT_EQ(formatChecksum("%s:%t:%t:%.4f", {"TP1", true, false, 2.5}), "TP1:true:false:2.5000");
}

}  // namespace
}  // namespace livanto
