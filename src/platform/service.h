#pragma once
// Service control: the agent as the systemd unit "<name>.service". Install writes
// the unit file into the unit folder and enables it; uninstall disables and
// removes it; start, stop and status go through `systemctl` with fixed argument
// lists. The command runner and the unit folder are injected, so tests never
// touch the machine's service manager or /etc/systemd.
//
// Run carries out the agent's run: the start hook, then a wait for SIGINT or
// SIGTERM (a console's interrupt, or systemd's stop), then the stop hook. Under
// systemd and in the foreground the wait is the same; only the log line of the
// start hook tells them apart.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace livanto::platform {

struct ServiceDefinition {
  std::string name;         // unit stem
  std::string displayName;
  std::string description;  // the unit's Description=
  std::string account;      // informational: the unit runs as the system's service account
  std::string startType = "automatic";
  bool delayedAutoStart = false;  // start after the network is up
  std::string onFailure = "restart";
  std::chrono::seconds onFailureDelay{60};
  std::chrono::seconds onFailureResetPeriod{10};
  std::string executable;   // absolute path
  std::vector<std::string> arguments;
};

// Runs one command and reports its exit code and output. The real one spawns the
// program directly (no shell); tests plug in a recorder.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<CommandOutput> run(const std::vector<std::string>& argv) = 0;
};

class ProcessRunner : public CommandRunner {
 public:
  Result<CommandOutput> run(const std::vector<std::string>& argv) override { return runCommand(argv); }
};

// The start and stop hooks of a run. Start must return promptly.
class ServiceHooks {
 public:
  virtual ~ServiceHooks() = default;
  virtual Result<> Start() = 0;
  virtual Result<> Stop() = 0;
};

enum class ServiceStatus { Unknown, Running, Stopped };

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<> Install() = 0;
  virtual Result<> Uninstall() = 0;
  virtual Result<> Start() = 0;
  // Returns once the service reports the stopped state.
  virtual Result<> Stop() = 0;
  virtual Result<ServiceStatus> Status() = 0;
  // Start hook, wait for the end signal, stop hook; returns the stop hook's result.
  virtual Result<> Run(ServiceHooks& hooks) = 0;
};

// Blocks until SIGINT or SIGTERM arrives (handlers installed on first use).
void waitForTerminationSignal();

struct SystemdOptions {
  std::shared_ptr<CommandRunner> runner;  // default: ProcessRunner
  std::string unitDir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  std::chrono::milliseconds pollInterval{50};
  std::chrono::milliseconds stopTimeout{std::chrono::seconds(60)};
  std::function<void()> waitForEnd;       // default: waitForTerminationSignal
  std::function<void(const std::string&)> log;  // informational lines; default: none
};

// The event-log source of the service. systemd's journal records the unit's
// output without any registration, so this only says so through `log`.
void registerEventSource(const std::string& name, const std::function<void(const std::string&)>& log);

class SystemdService : public Service {
 public:
  // Fails when the definition has no name or no executable.
  static Result<std::unique_ptr<SystemdService>> New(ServiceDefinition def, SystemdOptions opts = {});

  Result<> Install() override;
  Result<> Uninstall() override;
  Result<> Start() override;
  Result<> Stop() override;
  Result<ServiceStatus> Status() override;
  Result<> Run(ServiceHooks& hooks) override;

  // The unit file's text for this definition.
  std::string unitText() const;
  std::string unitPath() const;
  std::string unitName() const { return def_.name + ".service"; }

 private:
  SystemdService(ServiceDefinition def, SystemdOptions opts) : def_(std::move(def)), opts_(std::move(opts)) {}
  Result<CommandOutput> systemctl(std::vector<std::string> args, bool mustSucceed);

  ServiceDefinition def_;
  SystemdOptions opts_;
};

}  // namespace livanto::platform
