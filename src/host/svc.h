#pragma once
// The service host: carries out an administrative action on the service
// "LivantoSync" (install, uninstall, start, stop, restart), or runs the agent
// under the service manager or in the foreground until SIGINT/SIGTERM.
//
// Running means: the start hook logs, launches the assembly on a thread of its
// own and returns at once; the assembly builds the server through the injected
// factory and starts its HTTP listener on another thread; the stop hook shuts the
// HTTP server down within the stop limit (10 seconds). A failed assembly leaves
// the process up with nothing inside until it is stopped.
//
// The run ends within the same limit, counted from the stop: the assembly and
// the listener are joined and the server is destroyed, which stops every loop it
// runs. When that has not finished in time (an assembly or a handler stuck on a
// peer), the run does not return: `abandon` ends the process with the run's exit
// code while those threads still run, so nothing is torn down under them.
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

// Ends the process at once with `code`, after flushing the console: no exit
// handler and no static destructor runs, so threads still running keep every
// table and the logger they use.
[[noreturn]] void ExitProcess(int code);

// Ends the process at once with the run's exit code (0 for success, 1 for an
// error), after the run could not end within the stop limit. Never returns in
// the agent; tests record the call instead.
using Abandon = std::function<void(const Result<>& run)>;

struct Deps {
  ServerFactory newServer;   // Run's empty action only
  ServiceMaker newService;   // default: the systemd unit through the real systemctl
  std::optional<bool> interactive;  // default: platform::isInteractive()
  std::chrono::milliseconds shutdownLimit{std::chrono::seconds(10)};  // the stop limit
  Abandon abandon;           // default: ExitProcess with the run's code
};

// The record behind the start and stop hooks. It owns the run's threads (the
// assembly, the listener and the teardown) and its destructor joins them.
class Program : public platform::ServiceHooks {
 public:
  Program(std::optional<Config> cfg, Logger& logger, ServerFactory factory, bool interactive,
          std::chrono::milliseconds stopLimit);
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  Result<> Start() override;
  Result<> Stop() override;
  // After the run: joins the assembly and the listener and destroys the server
  // on a teardown thread, waiting for it until the stop limit has passed since
  // Stop (or since now, without a stop). False when the teardown is still going:
  // the caller must end the process rather than return.
  bool finish();

 private:
  void assemble();
  void endRun();

  std::optional<Config> cfg_;
  Logger& logger_;
  ServerFactory factory_;
  bool interactive_;
  std::chrono::milliseconds stopLimit_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<AgentServer> server_;  // under mu_; destroyed by endRun
  bool stopped_ = false;                 // under mu_: no listener starts after a stop
  std::optional<std::chrono::steady_clock::time_point> stopAt_;  // under mu_
  bool ended_ = false;                   // under mu_: endRun has finished
  std::jthread assembly_;                // written by Start under mu_
  std::jthread listener_;                // written by the assembly thread under mu_
  std::jthread teardown_;                // declared last: joined first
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
