#pragma once
// The service host: carries out an administrative action on the service
// "LivantoSync" (install, uninstall, start, stop, restart), or runs the agent
// under the service manager or in the foreground until SIGINT/SIGTERM.
//
// Running means: the start hook logs, launches the assembly on a thread of its
// own and returns at once; the assembly builds the server through the injected
// factory and starts its HTTP listener on another thread; the stop hook shuts the
// HTTP server down within 10 seconds. A failed assembly leaves the process up with
// nothing inside until it is stopped.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/agent_server.h"
#include "host/config.h"
#include "base/error.h"
#include "platform/service.h"

namespace livanto {
class Logger;
}

namespace livanto::svc {

inline constexpr const char* kServiceName = "LivantoSync";

// The one definition used by Run and Control; the executable is the running one.
platform::ServiceDefinition Definition();

using ServiceMaker =
    std::function<Result<std::unique_ptr<platform::Service>>(const platform::ServiceDefinition&)>;

struct Deps {
  ServerFactory newServer;   // Run's empty action only
  ServiceMaker newService;   // default: the systemd unit through the real systemctl
  std::optional<bool> interactive;  // default: platform::isInteractive()
  std::chrono::milliseconds shutdownLimit{std::chrono::seconds(10)};
};

// The record behind the start and stop hooks. Shared with its own threads, so a
// thread that outlives the run (an assembly still going at stop) keeps it alive.
class Program : public platform::ServiceHooks, public std::enable_shared_from_this<Program> {
 public:
  Program(std::optional<Config> cfg, Logger& logger, ServerFactory factory, bool interactive,
          std::chrono::milliseconds shutdownLimit);

  Result<> Start() override;
  Result<> Stop() override;
  // After the run: joins the threads that have ended (or will end at once) and
  // lets an unfinished assembly go on by itself.
  void finish();

 private:
  void run();

  std::optional<Config> cfg_;
  Logger& logger_;
  ServerFactory factory_;
  bool interactive_;
  std::chrono::milliseconds shutdownLimit_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<AgentServer> server_;  // under mu_
  bool stopped_ = false;                 // under mu_: no listener starts after a stop
  bool assemblyDone_ = false;            // under mu_: the assembly thread can no longer block
  bool listenerDone_ = false;            // under mu_
  std::thread assembly_;
  std::thread listener_;                 // written by the assembly thread under mu_
};

// Action "" runs the agent and returns when the run ends; the others act on the
// installed service and log their success line.
Result<> Run(const Config& cfg, Logger& logger, const std::string& action, Deps deps);

// "start", "stop" or "restart" on the installed service, returning the service
// layer's error as it is; logs nothing. Used by the update applier.
Result<> Control(Logger& logger, const std::string& action, Deps deps);

// The apply-update mode after its options were checked: stop the service, swap
// the executable, start the service again. Returns the exit code: 0 when done, 1
// when the restart failed, and 1 (after the service was started again with the
// executable it had) when the executable could not be replaced.
using Replacer = std::function<Result<>(Logger&, const std::string& target, const std::string& source)>;
int ApplyUpdate(Logger& logger, const std::string& target, const std::string& source, Deps deps,
                Replacer replace);

}  // namespace livanto::svc
