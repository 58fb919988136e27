/*
 * Checks Cipher through its public calls: Encrypt gives "v1:" and a base64 payload, Decrypt gives
 * the text back, and values without the mark pass through. Sealing the same text twice gives
 * different results, so the tests look at prefixes, lengths and round trips and not at fixed
 * sealed texts. Failures are told apart by how their message starts, which names the stage that
 * refused the value.
 */
#include "store/cipher.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace livanto {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

Cipher make(const std::string& key = kKey) {
  auto c = Cipher::New(key);
  EXPECT_TRUE(c.has_value());
  return *c;
}

std::string b64(std::size_t n) {
  std::string raw(n, '\x07');
  std::string out(4 * ((n + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a final NUL, which lands on the string's own terminator. For n =
  // 11 the buffer has 4 * (13 / 3) = 16 characters, padding included.
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(n)));
  return out;
}

TEST(CipherKey, MustBeExactly32Bytes) {
  auto e = Cipher::New(std::string(31, 'k'));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "chave deve ter 32 bytes (got 31)");
  EXPECT_FALSE(Cipher::New(std::string(33, 'k')));
  EXPECT_TRUE(Cipher::New(std::string(32, 'k')));
}

TEST(CipherRoundTrip, OpensWhatItSealsWithTheDocumentedLength) {
  Cipher c = make();
  // The explicit length in the last text carries it past its NUL byte.
  for (std::string plain : {std::string("x"), std::string("senha-secreta"), std::string(1000, 'z'),
                            std::string("ação \0 binário", 16)}) {
    auto sealed = c.Encrypt(plain);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_TRUE(sealed->starts_with("v1:"));
    // Sealing adds 28 bytes before base64: "x" becomes 29 bytes, ten groups of three, so 40
    // characters and 43 with the prefix.
    EXPECT_EQ(sealed->size(), 3 + 4 * ((plain.size() + 28 + 2) / 3));
    auto back = c.Decrypt(*sealed);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plain);
  }
}

TEST(CipherRoundTrip, SealingTwiceGivesDifferentTexts) {
  Cipher c = make();
  EXPECT_NE(*c.Encrypt("same"), *c.Encrypt("same"));
}

TEST(CipherEmptyAndLegacy, PassThroughUnchanged) {
  Cipher c = make();
  EXPECT_EQ(*c.Encrypt(""), "");
  // "v1" lacks the colon and "V1:abc" has the wrong case, so neither counts as sealed.
  for (std::string v : {"", "p", "pw", "plain-password", "v1", "V1:abc"}) {
    auto d = c.Decrypt(v);
    ASSERT_TRUE(d) << v;
    EXPECT_EQ(*d, v);
  }
  EXPECT_FALSE(Cipher::IsEncrypted("plain"));
  EXPECT_TRUE(Cipher::IsEncrypted("v1:"));
}

TEST(CipherDecryptFailures, NameTheirCause) {
  Cipher c = make();
  // Eleven bytes are refused as too short, while 12 or more reach the opening step and fail there.
  // A plain value that happens to start with "v1:" is not passed through as legacy.
  struct Case {
    std::string stored;
    std::string prefix;
  } cases[] = {
      {"v1:not*base64!", "base64: "},
      {"v1:" + b64(11), "payload truncado"},
      {"v1:" + b64(12), "AEAD: "},
      {"v1:" + b64(27), "AEAD: "},
      {"v1:" + b64(40), "AEAD: "},
      {"v1:looks-like-legacy", "base64: "},
  };
  for (const auto& k : cases) {
    auto d = c.Decrypt(k.stored);
    ASSERT_FALSE(d) << k.stored;
    EXPECT_TRUE(d.error().message.starts_with(k.prefix)) << k.stored << " -> " << d.error().message;
  }
}

TEST(CipherDecryptFailures, OtherKeyOrAlteredTextFailsToOpen) {
  Cipher c = make();
  Cipher other = make(std::string(32, 'q'));
  auto sealed = *c.Encrypt("segredo");
  auto d = other.Decrypt(sealed);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message.starts_with("AEAD: "));

  std::string altered = sealed;
  // Index 10 lies past the prefix, and either letter is valid base64, so the text still decodes
  // and the opening step has to notice the change.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(c.Decrypt(altered));
  // Four characters are one whole base64 group, so the shortened text decodes too.
  EXPECT_FALSE(c.Decrypt(sealed.substr(0, sealed.size() - 4)));
}

TEST(CipherConcurrency, SharedInstanceFromManyThreads) {
  Cipher c = make();
  std::vector<std::jthread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string p = fmt::format("t{}-{}", t, i);
        auto s = c.Encrypt(p);
        if (!s || c.Decrypt(*s).value_or("") != p) ++bad;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final when it is read.
  ts.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace livanto
