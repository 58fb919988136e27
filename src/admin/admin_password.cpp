/*
 * Judges password attempts per socket peer against one mutex-guarded map of failures. A check
 * drops expired entries, refuses a peer at its limit, and then compares the password.
 */
#include "admin/admin_password.h"

#include "admin/middleware.h"

namespace livanto::admin {

std::string peerIP(std::string_view remoteAddr) {
  // The last colon is the port's, so "::1:5000" gives "::1".
  const auto colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return std::string(remoteAddr);
  return std::string(remoteAddr.substr(0, colon));
}

AdminPasswordGuard::AdminPasswordGuard(std::string password, Clock clock)
    : password_(std::move(password)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void AdminPasswordGuard::forgetExpired(std::chrono::steady_clock::time_point now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    if (now - it->second.first >= kWindow) it = failures_.erase(it);
    else ++it;
  }
}

PasswordVerdict AdminPasswordGuard::check(std::string_view given, const std::string& peer) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  // Expired windows go on every call, so the map holds at most the peers that
  // failed within the last minute.
  forgetExpired(now);
  // Looked up after the purge, which may have erased this peer's entry and would leave an earlier
  // iterator dangling. Wrong passwords one to five answer Wrong; a sixth try is Throttled even
  // when right.
  auto it = failures_.find(peer);
  if (it != failures_.end() && it->second.count >= kMaxFailures) return PasswordVerdict::Throttled;
  bool ok = !password_.empty() && http::constantTimeEquals(given, password_);
  if (ok) {
    if (it != failures_.end()) failures_.erase(it);
    return PasswordVerdict::Accepted;
  }
  if (it == failures_.end()) it = failures_.emplace(peer, Failures{.first = now}).first;
  ++it->second.count;
  return PasswordVerdict::Wrong;
}

}  // namespace livanto::admin
