#include "app/server.h"

#include "host/logger.h"

namespace livanto {

// Until the assembly lands the server owns nothing: Start waits for Shutdown.
Result<std::unique_ptr<Server>> Server::New(Logger& logger, const Config& cfg) {
  return std::unique_ptr<Server>(new Server(logger, cfg));
}

Result<> Server::Start(const std::string&) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_; });
  return fail(Error("http: Server closed", std::string(kErrServerClosed)));
}

Result<> Server::Shutdown(std::chrono::milliseconds) {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  return {};
}

}  // namespace livanto
