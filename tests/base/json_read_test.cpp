// Reading JSON from outside within limits: what one-value texts are refused
// for, how a batch keeps a bad value in place for its item alone, and that a
// text within every limit reads exactly as the library reads it (random edits
// of real replies compared with nlohmann::json::parse).
#include "base/json_read.h"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace livanto {
namespace {

using nlohmann::json;

std::string nested(std::size_t levels, std::string_view inside = "") {
  return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

// The nesting depth of a value, counted without recursion.
std::size_t depthOf(const json& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *j) todo.push_back({&child, d + 1});
  }
  return deepest;
}

std::string shownHead(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 300))
    out += (c >= 0x20 && c < 0x7F) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  return out;
}

TEST(JsonRead, OneValueTextsPastALimitAreRefusedNamingIt) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads; else the start of the error
  };
  const std::vector<Case> cases = {
      {R"({"data":{"worker":{"status":"online"}}})", ""},
      {nested(64), ""},
      {nested(65), "nesting deeper than 64 levels"},
      {nested(10000), "nesting deeper than 64 levels"},
      {nested(200000), "nesting deeper than 64 levels"},
      {"{\"a\":" + nested(64) + "}", "nesting deeper than 64 levels"},
      {R"({"size_bytes":1e999})", "number overflow parsing '1e999'"},
      {R"([-1e999])", "number overflow parsing '-1e999'"},
      {"[1" + std::string(400, '0') + "]", "number overflow parsing '1000000000"},
      {"[1e-999]", ""},  // underflows to zero: still a number
      {"{\"s\":\"\xC3(\"}", "invalid string: ill-formed UTF-8 byte"},
      {std::string("{\"s\":\"a\0b\"}", 11), "invalid string: control character must be escaped"},
      {R"({"s":"\x"})", "invalid string: forbidden character after backslash"},
      {R"({"data":{"worker":)", "[json.exception.parse_error.101]"},
      {"", "[json.exception.parse_error.101]"},
      {"<html><body>502 Bad Gateway</body></html>", "[json.exception.parse_error.101]"},
      {nested(200000).substr(0, 300000), "[json.exception.parse_error.101]"},  // cut short, deep
      {std::string("{}\0{}", 5), "syntax error: bytes after the JSON value"},
      {"\xEF\xBB\xBF{}", ""},  // a byte order mark, as the library takes it
  };
  for (const auto& c : cases) {
    auto r = readJson(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << shownHead(c.text) << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << shownHead(c.text);
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << shownHead(c.text) << ": " << r.error().message;
    }
    EXPECT_EQ(static_cast<bool>(checkJson(c.text)), c.error.empty()) << shownHead(c.text);
  }
}

// Each bad value stands where it was, for the item that holds it; the rest of
// the text is read as it is, and nothing built is deeper than the limit.
TEST(JsonRead, ABatchKeepsEachBadValueInPlaceForItsItem) {
  const std::string text = std::string(R"({"data":{"batch_id":"b-1","orders":[)") +
                           R"({"order_id":1,"notes":null},)" +
                           R"({"order_id":2,"quantity":1e999,"after":null},)" +
                           R"({"order_id":3,"extra":)" + nested(200000, "null") + "},"
                           "{\"order_id\":4,\"name\":\"\xE9t\xE9\",\"ok\":[null,true]},"
                           // Four levels down, 61 more are one too many.
                           R"({"order_id":5,"deep":)" + nested(61) + "}" + "]}}";
  auto r = readJsonKeepingFlaws(text);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->flaws, 4u);
  EXPECT_LE(depthOf(r->value), kJsonMaxDepth);
  const json& orders = r->value["data"]["orders"];
  ASSERT_EQ(orders.size(), 5u);

  EXPECT_FALSE(jsonFlaw(orders[0]));
  EXPECT_EQ(orders[0], (json{{"order_id", 1}, {"notes", nullptr}}));
  struct Want {
    std::size_t item;
    std::string error;
  };
  for (const auto& w : std::vector<Want>{{1, "number overflow parsing '1e999'"},
                                          {2, "nesting deeper than 64 levels"},
                                          {3, "invalid string: ill-formed UTF-8 byte"},
                                          {4, "nesting deeper than 64 levels"}}) {
    auto flaw = jsonFlaw(orders[w.item]);
    ASSERT_TRUE(flaw) << w.item;
    EXPECT_EQ(flaw->message, w.error) << w.item;
    EXPECT_EQ(orders[w.item]["order_id"], w.item + 1);
  }
  // The nulls around a flaw are still nulls, the sound values still themselves.
  EXPECT_TRUE(orders[1]["after"].is_null());
  EXPECT_EQ(orders[3]["ok"], (json{nullptr, true}));
  EXPECT_EQ(r->value["data"]["batch_id"], "b-1");

  // A one-value reader refuses the same text with the first of them.
  auto one = readJson(text);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "number overflow parsing '1e999'");

  // However many bad values a batch holds, each stands for its own item and the
  // sound ones around them are read; a one-value reader names the first.
  for (int bad : {255, 256, 257, 10000}) {
    std::string many = "[";
    for (int i = 0; i < bad; ++i) many += i % 2 ? R"({"q":1e999},)" : R"({"q":"\x"},)";
    many += "{\"q\":7}]";
    auto kept = readJsonKeepingFlaws(many);
    ASSERT_TRUE(kept) << bad << ": " << kept.error().message;
    EXPECT_EQ(kept->flaws, static_cast<std::size_t>(bad));
    ASSERT_EQ(kept->value.size(), static_cast<std::size_t>(bad + 1));
    EXPECT_TRUE(jsonFlaw(kept->value[bad - 1]));
    EXPECT_EQ(kept->value[bad], (json{{"q", 7}}));
    auto refused = readJson(many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid string: forbidden character after backslash");
  }
}

// A text within every limit reads as the library reads it; one past a limit
// reads with its flaws and never deeper than the limit; one that is not JSON
// fails both readers. Random edits of real replies, deeply nested ones among them.
TEST(JsonRead, AgreesWithTheLibraryOnRandomEditsOfRealReplies) {
  const std::vector<std::string> seeds = {
      R"({"status":"ok","data":{"batch_id":"b-7","account_timezone":"America/Manaus","orders":[)"
      R"({"order_id":101,"sync_id":"sync-101","total_amount":150.5,"client":{"external_id":"C-1","name":"Jo\u00e3o"},)"
      R"("items":[{"quantity":2,"unit_price":75.25,"product_external_id":"P-1"}],"issued_at":null}]}})",
      R"({"data":{"customers":[{"id":7,"external_id":"uuid-7","name":"São João ☕","document":"123.456.789-09"}]}})",
      R"({"data":{"worker":{"status":"online"},"update":{"latest":"1.0.80","required":false,"size_bytes":1024}}})",
      "[" + nested(63, "1") + "]",
  };
  const std::string alphabet = "{}[],:\"\\ 0123456789-+.eEtrufalsn/u\x01\x7F\xC3\xA9\x80\xE2\x82\xAC\xED\xF0\x9F";
  std::mt19937 rng(20260301);
  int same = 0, flawed = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % (s.size() + 1);
      const char b = alphabet[rng() % alphabet.size()];
      switch (rng() % 6) {
        case 0: s.insert(at, 1, b); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        case 2: if (at < s.size()) s[at] = b; break;
        case 3: s.insert(at, "[[[[[[[["); break;  // deeper
        case 4: s.insert(at, "1e999"); break;
        default: s = s.substr(0, at); break;  // a cut
      }
    }
    json lib = json::parse(s, nullptr, /*allow_exceptions=*/false);
    auto one = readJson(s);
    auto batch = readJsonKeepingFlaws(s);
    if (!lib.is_discarded() && depthOf(lib) <= kJsonMaxDepth) {
      ASSERT_TRUE(one) << shownHead(s);
    }
    if (one) {
      ASSERT_FALSE(lib.is_discarded()) << shownHead(s);
      ASSERT_EQ(*one, lib) << shownHead(s);
      ASSERT_TRUE(batch) << shownHead(s);
      ASSERT_EQ(batch->flaws, 0u) << shownHead(s);
      ++same;
    } else if (batch) {
      ASSERT_GT(batch->flaws, 0u) << shownHead(s);
      ASSERT_TRUE(jsonFlaw(batch->value)) << shownHead(s);
      ASSERT_LE(depthOf(batch->value), kJsonMaxDepth) << shownHead(s);
      ++flawed;
    } else {
      ++refused;
    }
  }
  // Each answer came up often enough for the comparison to mean something.
  EXPECT_GT(same, 1000);
  EXPECT_GT(flawed, 300);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace livanto
