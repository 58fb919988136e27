// The uploader's JSON check must agree with the JSON library on every text but
// the two below that the library reads only in part: a text it takes for JSON that is not would break
// the whole batch it is embedded in, and one it refuses that is JSON would never
// be sent. Cases by hand at the edges of the grammar, then many random edits of
// real documents compared with nlohmann::json::accept.
#include "base/json_check.h"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace livanto {
namespace {

std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += (c >= 0x20 && c < 0x7F) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  return out;
}

struct Case {
  std::string text;
  bool json;
};

TEST(JsonCheck, TheEdgesOfTheGrammarAsTheLibraryReadsThem) {
  const std::vector<Case> cases = {
      {R"({"codigo":1,"descricao":"Produto","preco":10.90,"ativo":true,"grupo":null,"tags":[]})", true},
      {" \t\r\n[1, 2 ,3]\n ", true},
      {"{}", true},
      {"[]", true},
      {"[[[[{}]]]]", true},
      {"\"texto\"", true},
      {"0", true},
      {"-0", true},
      {"-0.5e-3", true},
      {"1E+2", true},
      {"123456789012345678901234567890", true},  // past 64 bits: read as a double
      {"1e-400", true},                          // underflows to zero, still a number
      {"", false},
      {"   ", false},
      {"{", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"[1 2]", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"-", false},
      {"1e", false},
      {"1e+", false},
      {"1e400", false},  // overflows a double
      {"-1e400", false},
      {std::string(320, '9'), false},
      {"NaN", false},
      {"tru", false},
      {"true false", false},
      {"nulll", false},
      {"{nao é json", false},
      {"'aspas simples'", false},
      {"\"sem fim", false},
      {"\"tab\tdentro\"", false},
      {std::string("\"nul\0dentro\"", 11), false},
      {R"("\"\\\/\b\f\n\r\t\u00e9\u20AC")", true},
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\u12G4")", false},
      {R"("\ud83d\ude00")", true},   // a surrogate pair
      {R"("\ud83d")", false},         // a high surrogate alone
      {R"("\ud83d\u0041")", false},   // followed by no low surrogate
      {R"("\ude00")", false},         // a low surrogate alone
      {"\"ção €😀\"", true},
      {"\"\xC3\"", false},              // cut sequence
      {"\"\xC0\xAF\"", false},          // overlong
      {"\"\xE0\x80\xAF\"", false},      // overlong
      {"\"\xED\xA0\x80\"", false},      // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", false},  // past U+10FFFF
      {"\"\xF5\x80\x80\x80\"", false},
      {"\"\xE9t\xE9\"", false},         // Latin-1
      {"\"\x7F\"", true},
      {"\xC3\xA9", false},              // outside a string
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isJsonDocument(c.text), c.json) << shown(c.text);
    EXPECT_EQ(nlohmann::json::accept(c.text), c.json) << "the library reads it otherwise: " << shown(c.text);
  }
}

// The library skips a leading byte order mark and stops reading at a NUL byte;
// either text, embedded as it is, would make the batch around it invalid.
TEST(JsonCheck, WhatTheLibraryTakesButCannotBeEmbeddedIsRefused) {
  for (const std::string& text : {std::string("\xEF\xBB\xBF{\"a\":1}"), std::string("[1]\0", 4),
                                 std::string("{\"a\":1}\0lixo", 11)}) {
    EXPECT_TRUE(nlohmann::json::accept(text)) << shown(text);
    EXPECT_FALSE(isJsonDocument(text)) << shown(text);
  }
  EXPECT_TRUE(isJsonDocument("{\"a\":1}"));
}

TEST(JsonCheck, AgreesWithTheLibraryOnRandomEditsOfRealDocuments) {
  const std::vector<std::string> seeds = {
      R"({"codigo":17,"descricao":"Caf\u00e9 \"especial\" 500g","ean":"7891234567895","preco_venda":-12.5e2,)"
      R"("estoque":[1,2.25,-0,1E-7],"ativo":false,"grupo":null,"marca":"São João ☕"})",
      R"([{"a":[[],{}]},"\ud83d\ude00",true,null,0.0001,"x\/y"])",
      R"({"nested":{"deep":{"deeper":[1,[2,[3,[4]]]]}},"t":"\n\t"})",
  };
  // Bytes an edit puts in: the grammar's own, digits, letters of the literals,
  // escapes, and the UTF-8 pieces that make or break a sequence.
  const std::string alphabet = "{}[],:\"\\ \t\n0123456789-+.eEtrufalsn/bu\x01\x7F\xC3\xA9\x80\xBF\xE2\x82\xAC\xED\xF0\x9F";
  std::mt19937 rng(20261216);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % (s.size() + 1);
      const char b = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0: s.insert(at, 1, b); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        case 2: if (at < s.size()) s[at] = b; break;
        default: s = s.substr(0, at); break;  // a cut
      }
    }
    if (s.starts_with("\xEF\xBB\xBF")) continue;  // the alphabet has no NUL
    const bool library = nlohmann::json::accept(s);
    ASSERT_EQ(isJsonDocument(s), library) << shown(s);
    (library ? accepted : refused)++;
  }
  // Both answers came up often enough for the comparison to mean something.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace livanto
