/*
 * Turns secrets into storable text and back. Encrypt fills one buffer with nonce, ciphertext and
 * tag and encodes it behind the prefix; Decrypt removes the prefix, decodes strictly and cuts the
 * same layout apart by fixed sizes. Both rely on the key length checked in New, and the first
 * OpenSSL call that fails ends the chain with an error Result.
 */
#include "store/cipher.h"

#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace livanto {
namespace {

constexpr std::string_view kPrefix = "v1:";
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

// Frees the context on every return path, early failures included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest queued error, then empties the queue: it is kept per thread, and a leftover
// entry would be reported for a later, unrelated failure.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}: {}", what, buf);
}

std::string base64Encode(const unsigned char* data, std::size_t n) {
  // Four characters per three bytes, rounded up: 29 bytes give 40. EVP_EncodeBlock also writes a
  // NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

bool isB64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict standard Base64 with "=" padding: EVP_DecodeBlock alone accepts
// blanks and does not tell how much padding there was.
Result<std::vector<unsigned char>> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return fail(errorf("illegal base64 data at input byte {}", in.size() - in.size() % 4));
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      // Padding may fill only the last two places: with 8 characters, "=" at index 5 is refused,
      // and at index 6 it needs another at 7.
      if (i + 2 < in.size() || (i + 1 < in.size() && in[i + 1] != '=')) return fail(errorf("illegal base64 data at input byte {}", i));
      ++pad;
    } else if (!isB64Char(c) || pad > 0) {
      return fail(errorf("illegal base64 data at input byte {}", i));
    }
  }
  std::vector<unsigned char> out(in.size() / 4 * 3);
  if (!in.empty()) {
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return fail(Error("illegal base64 data at input byte 0"));
  }
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" yields 3 bytes, and dropping 2 leaves the
  // real one.
  out.resize(out.size() - pad);
  return out;
}

}  // namespace

Result<Cipher> Cipher::New(std::string key) {
  if (key.size() != 32) return fail(errorf("chave deve ter 32 bytes (got {})", key.size()));
  return Cipher(std::move(key));
}

bool Cipher::IsEncrypted(std::string_view stored) { return stored.size() >= kPrefix.size() && stored.starts_with(kPrefix); }

Result<std::string> Cipher::Encrypt(std::string_view plain) const {
  if (plain.empty()) return std::string();
  std::vector<unsigned char> buf(kNonceSize + plain.size() + kTagSize);
  // A fresh nonce for each call: GCM breaks down when a nonce repeats under one key. Sealing the
  // same text twice therefore gives different values.
  if (RAND_bytes(buf.data(), kNonceSize) != 1) return fail(Error(opensslError("crypto/rand")));

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(Error(opensslError("cipher: EVP_CIPHER_CTX_new")));
  auto key = reinterpret_cast<const unsigned char*>(key_.data());
  int len = 0;
  // GCM's default nonce length is 12 bytes, so none is set here. The ciphertext is as long as the
  // plain text, and the tag can be fetched only after the final call.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, buf.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), buf.data() + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), buf.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, buf.data() + kNonceSize + plain.size()) != 1) {
    return fail(Error(opensslError("cipher: seal")));
  }
  return std::string(kPrefix) + base64Encode(buf.data(), buf.size());
}

Result<std::string> Cipher::Decrypt(std::string_view stored) const {
  if (!IsEncrypted(stored)) return std::string(stored);
  auto raw = base64Decode(stored.substr(kPrefix.size()));
  if (!raw) return fail(wrap("base64", raw.error()));
  const auto& b = *raw;
  if (b.size() < static_cast<std::size_t>(kNonceSize)) return fail(Error("payload truncado"));
  // 12 to 27 bytes hold a nonce but no room for a full tag.
  if (b.size() < static_cast<std::size_t>(kNonceSize + kTagSize)) {
    return fail(Error("AEAD: cipher: message authentication failed"));
  }
  std::size_t ctLen = b.size() - kNonceSize - kTagSize;
  std::string out(ctLen, '\0');

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(Error(opensslError("AEAD: EVP_CIPHER_CTX_new")));
  auto key = reinterpret_cast<const unsigned char*>(key_.data());
  auto outp = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  std::vector<unsigned char> tag(b.end() - kTagSize, b.end());
  // The tag must be set before the final call, which does the verification. Until that succeeds,
  // the bytes in `out` are unverified, so a failure returns none of them.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, b.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), outp, &len, b.data() + kNonceSize, static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), outp + len, &len) == 1;
  if (!ok) {
    ERR_clear_error();
    return fail(Error("AEAD: cipher: message authentication failed"));
  }
  return out;
}

}  // namespace livanto
