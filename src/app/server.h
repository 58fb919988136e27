#pragma once
// The composition root: builds every component of the agent in its order, owns
// them for the life of the process and wires them together.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "host/agent_server.h"
#include "host/config.h"
#include "host/error.h"

namespace livanto {

class Logger;

class Server : public AgentServer {
 public:
  // Assembles the agent; any failure stops assembly before the loops start.
  static Result<std::unique_ptr<Server>> New(Logger& logger, const Config& cfg);

  Result<> Start(const std::string& addr) override;
  Result<> Shutdown(std::chrono::milliseconds limit) override;

 private:
  Server(Logger& logger, Config cfg) : logger_(logger), cfg_(std::move(cfg)) {}
  Logger& logger_;
  Config cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace livanto
