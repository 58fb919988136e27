/*
 * Answers two questions about connections, whether a socket has nothing pending and whether a host
 * string means loopback, without keeping state; a failed poll or an unparsable address reads as
 * false.
 */
#include "platform/sockets.h"

#include <poll.h>

#include <string>

#include <boost/asio/ip/address.hpp>

namespace livanto::platform {

bool socketIdle(std::intptr_t socket) {
  if (socket < 0) return false;
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  // poll reports POLLERR and POLLHUP unasked, so a hang-up gives 1.
  return ::poll(&p, 1, 0) == 0;
}

bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (h == "localhost") return true;
  // A zone suffix ("::1%lo") names no loopback address.
  if (h.find('%') != std::string::npos) return false;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(h, ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  const auto v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

}  // namespace livanto::platform
