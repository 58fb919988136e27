/*
 * Pins, byte for byte, the JSON that records are turned into before they are queued. Two append
 * functions are checked first, one for strings and one for numbers, then two ways of building an
 * object from such values. Record collects members in any order and sorts them when json() is
 * called, while CanonicalObject writes straight into the caller's string and so needs its keys in
 * ascending order and a final close(). Both must give the same bytes for the same members, and
 * both report a number JSON cannot carry through their result.
 */
#include "capture/record_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace livanto {
namespace {

// appendJsonString adds to the end of its target, so starting from an empty string leaves just the
// quoted literal to compare.
std::string stringJson(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(RecordJsonStrings, EscapesExactlyAsTheQueueStoresThem) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\rl3\tend", R"("l1\nl2\rl3\tend")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {"<b>Tom & Jerry</b>", R"("\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"CAFÉ ação €", "\"CAFÉ ação €\""},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
      // Latin-1 bytes from a misconfigured ERP column: each invalid byte is one U+FFFD.
      {"caf\xE9", R"("caf\ufffd")"},
      {"\xC3", R"("\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},             // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},   // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(stringJson(c.in), c.want) << "input: " << c.in;
}

// Plain digits are used from 1e-6 up to below 1e21, and an exponent outside that range. So 1e20 is
// written with all its zeros but 1e21 becomes 1e+21, and 1e-6 becomes 0.000001 but 1e-7 stays
// 1e-7. The sign does not affect the choice.
TEST(RecordJsonNumbers, ShortestFormWithExponentOnlyAtTheExtremes) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},          {1500000, "1500000"}, {5.5, "5.5"},        {0.1, "0.1"},
      {-2.25, "-2.25"},  {1e-6, "0.000001"},   {1e-7, "1e-7"},      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},  {1e21, "1e+21"},      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},       {0.30000000000000004, "0.30000000000000004"},
      {1e300, "1e+300"}, {-1e-7, "-1e-7"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(appendJsonNumber(out, c.in));
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(RecordJsonNumbers, NonFiniteValuesCannotBeWritten) {
  std::string out;
  EXPECT_FALSE(appendJsonNumber(out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(appendJsonNumber(out, std::numeric_limits<double>::quiet_NaN()));
  Record r;
  // set() takes the infinity without complaint; the failure shows only when json() writes the
  // value.
  r.set("price", std::numeric_limits<double>::infinity());
  EXPECT_FALSE(r.json());
}

TEST(RecordJsonObjects, CompactSortedKeysAndEveryValueType) {
  Record r;
  r.set("name", "Caneta <azul>")
      .set("active", true)
      .set("hide_in_mobile", false)
      .set("bc_st_modality", nullptr)
      .set("product_origin", std::int64_t{9})
      .set("merchandise_type", 12)
      .set("stock", 1500000.0)
      .set("tiny", 1e-7)
      .set("erp_id", std::string("42"))
      .set("a_first", std::string_view("x"));
  auto j = r.json();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j,
            R"({"a_first":"x","active":true,"bc_st_modality":null,"erp_id":"42","hide_in_mobile":false,)"
            R"("merchandise_type":12,"name":"Caneta \u003cazul\u003e","product_origin":9,"stock":1500000,"tiny":1e-7})");
}

TEST(RecordJsonObjects, KeysOrderByBytesAndSetReplaces) {
  Record r;
  // Byte order puts B (0x42) before a (0x61), and a_b before ab because the underscore (0x5F) is
  // below b (0x62). The second set of b replaces 1 with 6, so the key appears once.
  r.set("b", 1).set("B", 2).set("a_b", 3).set("ab", 4).set("a", 5).set("b", 6);
  EXPECT_EQ(*r.json(), R"({"B":2,"a":5,"a_b":3,"ab":4,"b":6})");
  EXPECT_EQ(*Record().json(), "{}");
}

// A key made at run time is the record's own: a copy keeps it after the record
// it was set on, and the text it came from, are gone.
TEST(RecordJsonObjects, AKeyMadeAtRunTimeLivesWithEveryCopy) {
  std::optional<Record> copy;
  {
    Record r;
    std::string key = "payment_plan_external_id_" + std::to_string(7);
    r.setOwned(key, std::string("PP-1")).set("a", 1);
    // Overwriting the text at the same length makes a record that only pointed at this string show
    // # characters in its key.
    key.assign(key.size(), '#');
    copy = r;
  }
  std::vector<Record> moved;
  // Moving the record into the vector, after its source has gone out of scope, checks that the key
  // follows a move as well as a copy.
  moved.push_back(*std::move(copy));
  EXPECT_EQ(*moved.front().json(), R"({"a":1,"payment_plan_external_id_7":"PP-1"})");
}

TEST(RecordJsonObjects, TextListsAreArraysOfEscapedStringsInTheirOrder) {
  Record r;
  r.set("codes", TextList{"sales.b", "sales.a<"}).set("none", TextList{});
  EXPECT_EQ(*r.json(), R"({"codes":["sales.b","sales.a\u003c"],"none":[]})");
}

// Readers that write their records member by member must give the bytes a
// Record of the same members gives.
TEST(RecordJsonObjects, AnObjectWrittenMemberByMemberMatchesTheRecord) {
  Record child;
  child.set("qty", 2.5).set("code", "I-1");
  Record r;
  r.set("amount", 1e-7)
      .set("code", "A&B \"x\"")
      .set("erp_id", std::int64_t{-42})
      .set("items", std::vector<Record>{child, child})
      .set("none", nullptr)
      .set("total", 1500000.0);
  std::string children = "[";
  for (int i = 0; i < 2; ++i) {
    if (i) children += ',';
    // Each child is written by a temporary that appends to the shared string, so the brackets and
    // the comma between children are the caller's work. The keys go in as code, qty here, though
    // the Record above was given qty first.
    ASSERT_TRUE(CanonicalObject(children).text("code", "I-1").number("qty", 2.5).close());
  }
  children += ']';
  std::string out;
  CanonicalObject o(out);
  o.number("amount", 1e-7)
      .text("code", "A&B \"x\"")
      .integer("erp_id", -42)
      .raw("items", children)
      .null("none")
      .number("total", 1500000.0);
  ASSERT_TRUE(o.close());
  EXPECT_EQ(out, *r.json());
}

TEST(RecordJsonObjects, AnObjectWrittenMemberByMemberFailsOnKeysOutOfOrderAndNumbersJsonCannotCarry) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(CanonicalObject&)> write;
    std::string error;
  };
  Record infinite;
  // The expected text of the infinite case is taken from a Record with the same member, so both
  // builders must word this failure alike.
  infinite.set("b", inf);
  const Case cases[] = {
      {"descending", [](CanonicalObject& o) { o.text("b", "x").text("a", "y"); },
       "json: key a out of order after b"},
      {"repeated", [](CanonicalObject& o) { o.integer("a", 1).integer("a", 2); }, "json: key a out of order after a"},
      {"infinite", [&](CanonicalObject& o) { o.text("a", "x").number("b", inf); }, infinite.json().error().message},
      {"a child's failure", [](CanonicalObject& o) { o.raw("a", "[]", Error("json: unsupported value: nan")); },
       "json: unsupported value: nan"},
  };
  for (const auto& c : cases) {
    std::string out;
    CanonicalObject o(out);
    c.write(o);
    // The chained calls return no error of their own; the writer keeps it, and close() hands it
    // over. A child's error passed to raw() comes out with its message unchanged.
    auto closed = o.close();
    ASSERT_FALSE(closed) << c.name;
    EXPECT_EQ(closed.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace livanto
