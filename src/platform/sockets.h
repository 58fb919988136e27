#pragma once
// The socket part of the Linux layer, for connections a client library owns, and
// the one test of whether a host names this machine.
#include <cstdint>
#include <string_view>

namespace livanto::platform {

// True when nothing waits to be read on `socket` (no data, no close by the peer)
// and it reports no error; the check does not wait. False for a negative one.
bool socketIdle(std::intptr_t socket);

// True when `host` names this machine's loopback: "localhost" in any case, an
// IPv4 address in 127.0.0.0/8, ::1, or an IPv4 loopback address written as IPv6
// (::ffff:127.x.y.z). Plain numeric forms only: no brackets, no zone ("::1%lo"),
// nothing that merely looks like one ("127.1", "localhost.").
bool isLoopbackHost(std::string_view host);

}  // namespace livanto::platform
