#pragma once
// The admin-password check of the destructive routes (the reset and the
// deleted-orders reconciliation). The configured password must be non-empty and
// equal in length and bytes, compared in constant time. Guessing is bounded per
// socket peer: after kMaxFailures wrong passwords from one address within a
// minute, that address is refused unchecked until the minute since its first
// failure ends. Safe from any thread; nothing here sleeps.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace livanto::admin {

enum class PasswordVerdict { Accepted, Wrong, Throttled };

// The text of the 429 answer for a throttled peer.
inline constexpr std::string_view kTooManyAttempts = "Muitas tentativas — aguarde um minuto";

// The address part of Request::remoteAddr ("ip:port", IPv6 without brackets): the
// peer the guard counts, so that new connections from one host share one limit.
std::string peerIP(std::string_view remoteAddr);

class AdminPasswordGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};

  explicit AdminPasswordGuard(std::string password, Clock clock = {});

  // `peer` is the socket's remote address (never a forwarding header). A wrong
  // password counts towards the peer's limit; a right one clears it.
  PasswordVerdict check(std::string_view given, const std::string& peer);

 private:
  struct Failures {
    std::chrono::steady_clock::time_point first;
    int count = 0;
  };
  void forgetExpired(std::chrono::steady_clock::time_point now);

  const std::string password_;
  const Clock clock_;
  std::mutex mu_;
  std::map<std::string, Failures> failures_;
};

}  // namespace livanto::admin
