/*
 * Writes a systemd unit for a service definition, manages it through systemctl, and runs the
 * service's own start and stop hooks inside the process. New checks the definition and fills in
 * defaults, and the install, start, stop and status calls then go through one systemctl helper.
 * Run is the other side: it is called in the service process, starts the hooks, and by default
 * sleeps on a pipe until SIGINT or SIGTERM writes to it. The pipe and its handlers are shared by
 * the whole process and set up once.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace livanto::platform {
namespace {

namespace fs = std::filesystem;

// Self-pipe: the handler only writes a byte, so any thread may receive the signal
// and the waiter still wakes; a signal that arrives before the wait is kept.
int gSignalPipe[2] = {-1, -1};
std::once_flag gSignalOnce;

// Only write is called, as few functions may run inside a signal handler. errno is put back
// because the interrupted code may be about to read it.
extern "C" void onTerminationSignal(int sig) {
  const int saved = errno;
  const char b = static_cast<char>(sig);
  [[maybe_unused]] auto n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

// The write end does not block, so a full pipe cannot hang the handler; a lost byte does no harm
// when others are waiting. The one-shot flag works per signal: SIGINT followed by SIGTERM reaches
// the handler twice, while a second SIGINT gets the default action.
void installTerminationHandlers() {
  std::call_once(gSignalOnce, [] {
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
    ::fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa{};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    // One-shot: a second interrupt while the agent shuts down ends it at once.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

// One ExecStart word: double-quoted, with the characters systemd treats
// specially (escapes, specifiers, variable references) escaped.
std::string quoteWord(const std::string& s) {
  // The word a"b $c 5% becomes "a\"b $$c 5%%", which systemd reads back as the one original
  // argument.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// For values that are not command lines: there only % is special, so "5% $x" becomes "5%% $x" and
// the dollar stays single.
std::string escapeSpecifiers(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// A unit file holds one setting per line, so a break inside a value would end it and turn the rest
// into a line of its own.
bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

// Only writes a log line; nothing is registered with the system.
void registerEventSource(const std::string& name, const std::function<void(const std::string&)>& log) {
  if (log) log("[svc] origem de eventos " + name + ": o journal do systemd registra a saída do serviço");
}

void waitForTerminationSignal() {
  installTerminationHandlers();
  char b = 0;
  // A byte written before this call makes read return at once. Only an interrupted read is
  // repeated.
  while (::read(gSignalPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

Result<std::unique_ptr<SystemdService>> SystemdService::New(ServiceDefinition def, SystemdOptions opts) {
  if (def.name.empty()) return fail("service name is empty");
  if (def.executable.empty()) return fail("service executable path is empty");
  if (hasLineBreak(def.name) || hasLineBreak(def.description) || hasLineBreak(def.executable))
    return fail("service definition holds a line break");
  for (const auto& a : def.arguments)
    if (hasLineBreak(a)) return fail("service argument holds a line break");
  // From here on both hooks are set, so systemctl() and Run() use them without a check.
  if (!opts.runner) opts.runner = std::make_shared<ProcessRunner>();
  if (!opts.waitForEnd) opts.waitForEnd = waitForTerminationSignal;
  return std::unique_ptr<SystemdService>(new SystemdService(std::move(def), std::move(opts)));
}

std::string SystemdService::unitPath() const { return (fs::path(opts_.unitDir) / unitName()).string(); }

std::string SystemdService::unitText() const {
  std::string exec = quoteWord(def_.executable);
  for (const auto& a : def_.arguments) exec += " " + quoteWord(a);
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + escapeSpecifiers(def_.description) + "\n";
  // Both lines are needed: Wants pulls the target in, and After makes the service wait for it.
  if (def_.delayedAutoStart) {
    t += "Wants=network-online.target\n";
    t += "After=network-online.target\n";
  }
  // A failing agent is always started again, however often it failed.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
  t += "Type=simple\n";
  t += "ExecStart=" + exec + "\n";
  // With another value no Restart line is written, and systemd's default is not to restart.
  // on-failure also leaves a service that exited with status 0 stopped.
  if (def_.onFailure == "restart") {
    t += "Restart=on-failure\n";
    t += "RestartSec=" + std::to_string(def_.onFailureDelay.count()) + "\n";
  }
  // Only the agent itself is stopped: the update applier it starts must survive
  // the stop of the service it is replacing.
  t += "KillMode=process\n";
  // Without an [Install] section, enable has no target to link the unit to, so it does not start
  // at boot.
  if (def_.startType == "automatic") {
    t += "\n[Install]\n";
    t += "WantedBy=multi-user.target\n";
  }
  return t;
}

// A command that could not be run is a failure in either case; mustSucceed only decides whether a
// non-zero exit status is one too. The message then reads like "systemctl start <unit>: exit
// status 5: <output>".
Result<CommandOutput> SystemdService::systemctl(std::vector<std::string> args, bool mustSucceed) {
  std::vector<std::string> argv{opts_.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = opts_.runner->run(argv);
  if (!out) return fail(out.error());
  if (mustSucceed && out->exitCode != 0) {
    std::string cmd = "systemctl";
    for (const auto& a : args) cmd += " " + a;
    std::string detail(trimBlanks(out->output));
    return fail(errorf("{}: exit status {}{}{}", cmd, out->exitCode, detail.empty() ? "" : ": ", detail));
  }
  return out;
}

Result<> SystemdService::Install() {
  const std::string path = unitPath();
  std::error_code ec;
  if (fs::exists(path, ec)) return fail(errorf("service {} already exists", def_.name));
  fs::create_directories(opts_.unitDir, ec);
  // Written under another name and renamed, so systemd cannot load a half-written unit.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << unitText();
    f.flush();
    if (!f) {
      fs::remove(tmp, ec);
      return fail(errorf("write {}: {}", path, std::strerror(errno)));
    }
  }
  ::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    fs::remove(tmp, ec);
    return fail(errorf("write {}: {}", path, std::strerror(e)));
  }
  // Removes the unit and reloads so that systemd forgets it and a later Install() is not refused.
  // The reload's own result is dropped in favour of the error that led here.
  auto undo = [&](Error err) -> Result<> {
    fs::remove(path, ec);
    (void)systemctl({"daemon-reload"}, false);
    return fail(std::move(err));
  };
  if (auto r = systemctl({"daemon-reload"}, true); !r) return undo(r.error());
  if (auto r = systemctl({"enable", unitName()}, true); !r) return undo(r.error());
  registerEventSource(def_.name, opts_.log);
  return {};
}

Result<> SystemdService::Uninstall() {
  const std::string path = unitPath();
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail(errorf("service {} is not installed", def_.name));
  // Disabled while the unit file is still there, since its [Install] section names the links to
  // remove. A running service is not stopped here.
  if (auto r = systemctl({"disable", unitName()}, true); !r) return fail(r.error());
  // remove returns false without an error when the file is already gone, which is the wanted
  // result.
  if (!fs::remove(path, ec) && ec) return fail(errorf("remove {}: {}", path, ec.message()));
  if (auto r = systemctl({"daemon-reload"}, true); !r) return fail(r.error());
  return {};
}

Result<> SystemdService::Start() {
  if (auto r = systemctl({"start", unitName()}, true); !r) return fail(r.error());
  return {};
}

Result<> SystemdService::Stop() {
  // Asked without waiting, then polled, so the limit is ours and not systemctl's.
  if (auto r = systemctl({"stop", "--no-block", unitName()}, true); !r) return fail(r.error());
  const auto deadline = std::chrono::steady_clock::now() + opts_.stopTimeout;
  for (;;) {
    auto st = Status();
    if (!st) return fail(st.error());
    // The state is tested before the deadline, so even a zero timeout gets one check. With a 10 s
    // limit and 3 s between polls, the checks fall at about 0, 3, 6, 9 and 12 s, and the last one
    // gives up. Unknown keeps the loop going.
    if (*st == ServiceStatus::Stopped) return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(errorf("service {} did not stop within {}s", def_.name,
                         std::chrono::duration_cast<std::chrono::seconds>(opts_.stopTimeout).count()));
    std::this_thread::sleep_for(opts_.pollInterval);
  }
}

Result<ServiceStatus> SystemdService::Status() {
  // is-active exits non-zero for a unit that is not active, so the status is not treated as an
  // error and the printed word decides.
  auto out = systemctl({"is-active", unitName()}, false);
  if (!out) return fail(out.error());
  const std::string state(trimBlanks(out->output));
  if (state == "inactive" || state == "failed") return ServiceStatus::Stopped;
  // A service still deactivating counts as running, which keeps Stop() waiting until it has really
  // ended.
  if (state == "active" || state == "activating" || state == "deactivating" || state == "reloading")
    return ServiceStatus::Running;
  return ServiceStatus::Unknown;
}

Result<> SystemdService::Run(ServiceHooks& hooks) {
  // Handlers go in before the start hook, so an interrupt that comes while the
  // agent is assembling is not lost (nor kills the process outright).
  installTerminationHandlers();
  // If the start hook fails, its error is returned and the stop hook is not called, so Start must
  // undo its own partial work.
  if (auto r = hooks.Start(); !r) return r;
  opts_.waitForEnd();
  return hooks.Stop();
}

}  // namespace livanto::platform
