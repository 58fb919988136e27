#include "platform/sockets.h"

#include <poll.h>

namespace livanto::platform {

bool socketIdle(std::intptr_t socket) {
  if (socket < 0) return false;
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace livanto::platform
