#pragma once
// The socket part of the Linux layer, for connections a client library owns.
#include <cstdint>

namespace livanto::platform {

// True when nothing waits to be read on `socket` (no data, no close by the peer)
// and it reports no error; the check does not wait. False for a negative one.
bool socketIdle(std::intptr_t socket);

}  // namespace livanto::platform
