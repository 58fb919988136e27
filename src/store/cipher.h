#pragma once
// The field cipher: AES-256-GCM sealing of stored secrets (connection passwords
// and API keys, worker API keys). A sealed value is "v1:" followed by the standard
// Base64 of nonce (12 bytes), ciphertext and tag (16 bytes). A stored value
// without that prefix is legacy plain text and reads as itself. Immutable after
// construction, so safe from any thread.
#include <string>
#include <string_view>

#include "base/error.h"

namespace livanto {

class Cipher {
 public:
  // `key` must be exactly 32 bytes.
  static Result<Cipher> New(std::string key);

  // "" seals to "" (an absent secret stays absent).
  Result<std::string> Encrypt(std::string_view plain) const;
  // "v1:" values are opened; anything else is returned unchanged.
  Result<std::string> Decrypt(std::string_view stored) const;
  static bool IsEncrypted(std::string_view stored);

 private:
  explicit Cipher(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace livanto
