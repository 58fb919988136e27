#pragma once
// What the service host needs of the assembled agent: start its HTTP listener and
// shut it down within a limit. The composition root (app/server.h) implements it;
// the service host is handed a factory so it can be tested with a stand-in.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/config.h"
#include "base/error.h"

namespace livanto {

class Logger;

// Error kind of the normal end of Start() after a Shutdown().
inline constexpr std::string_view kErrServerClosed = "server_closed";

class AgentServer {
 public:
  virtual ~AgentServer() = default;
  // Serves until Shutdown; then fails with kind kErrServerClosed. A listener
  // failure (port in use, refused bind host) is any other error.
  virtual Result<> Start(const std::string& addr) = 0;
  // Stops accepting, lets running requests finish within `limit`; fails when the
  // limit passed first.
  virtual Result<> Shutdown(std::chrono::milliseconds limit) = 0;
};

using ServerFactory = std::function<Result<std::unique_ptr<AgentServer>>(Logger&, const Config&)>;

}  // namespace livanto
