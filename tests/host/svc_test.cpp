#include "host/svc.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>

#include "base/logger.h"
#include "platform/process.h"
#include "support/gate.h"
#include "support/recording_runner.h"
#include "support/scratch_dir.h"

namespace livanto::svc {
namespace {

using namespace std::chrono_literals;
using livanto::testing::Gate;
using livanto::testing::readFile;
using livanto::testing::RecordingRunner;
using livanto::testing::ScratchDir;

// What the stand-in server saw; shared with the test because the server itself
// belongs to the service host.
struct ServerState {
  // Held by the server while it changes the flags, the address or the limit. The error fields and
  // destroyGate are set by a test before its run begins.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, shut = false, destroyed = false;
  std::function<void()> destroyGate;  // runs first in the destructor (a loop that will not stop)
  std::string addr;
  // The limit that the host passed to Shutdown, kept for the test to compare.
  std::chrono::milliseconds limit{0};
  std::optional<Error> startError, shutdownError;

  template <class P>
  bool waitFor(P pred) {
    std::unique_lock lk(mu);
    // Gives up after 10 seconds and returns the condition's value, so a hang becomes a false
    // result instead of a stuck suite.
    return cv.wait_for(lk, 10s, pred);
  }
};

// Behaves as a blocking server does: Start holds its thread until Shutdown is called from another
// one. The two meet in the shared state.
class StandInServer : public AgentServer {
 public:
  explicit StandInServer(std::shared_ptr<ServerState> s) : s_(std::move(s)) {}
  ~StandInServer() override {
    // Called before the lock is taken, since it may block for long and a test waiting on the state
    // needs the same mutex.
    if (s_->destroyGate) s_->destroyGate();
    std::lock_guard lk(s_->mu);
    s_->destroyed = true;
    s_->cv.notify_all();
  }
  Result<> Start(const std::string& addr) override {
    std::unique_lock lk(s_->mu);
    s_->started = true;
    s_->addr = addr;
    s_->cv.notify_all();
    // A listener that could not be opened returns at once, after "started" has been announced.
    if (s_->startError) return fail(*s_->startError);
    // The wait gives up the mutex, which is what lets Shutdown take it. If the shutdown came
    // first, the condition already holds and Start returns immediately.
    s_->cv.wait(lk, [&] { return s_->shut; });
    // The end of a normal run is also an error, marked with kErrServerClosed so that the host can
    // tell it from a failure.
    return fail(Error("http: Server closed", std::string(kErrServerClosed)));
  }
  Result<> Shutdown(std::chrono::milliseconds limit) override {
    std::lock_guard lk(s_->mu);
    s_->limit = limit;
    // Start is released even when an error is to be returned, so the listening thread ends in that
    // case too.
    s_->shut = true;
    s_->cv.notify_all();
    if (s_->shutdownError) return fail(*s_->shutdownError);
    return {};
  }

 private:
  std::shared_ptr<ServerState> s_;
};

std::vector<std::string> messages(const Logger& log) {
  std::vector<std::string> out;
  // Level and text become one string, so that a single comparison covers both.
  for (const auto& e : log.Snapshot()) out.push_back(e.level + " " + e.msg);
  return out;
}

bool logged(const Logger& log, const std::string& line) {
  auto m = messages(log);
  // Matches the whole line, level included, and not a part of it.
  return std::find(m.begin(), m.end(), line) != m.end();
}

class SvcTest : public ::testing::Test {
 protected:
  // Builds the host's dependencies. With the default callback the end signal is there at once, so
  // the run stops as soon as it has started.
  Deps deps(std::function<void()> waitForEnd = [] {}) {
    Deps d;
    d.interactive = true;
    // Reads the gate, the error and the state from the fixture at the time of the call. A test may
    // therefore change them after deps() has returned.
    d.newServer = [this](Logger&, const Config&) -> Result<std::unique_ptr<AgentServer>> {
      if (factoryGate) factoryGate();
      if (factoryError) return fail(*factoryError);
      return std::unique_ptr<AgentServer>(new StandInServer(state));
    };
    // The runner is copied here, unlike the server's settings. A test that replaces it has to call
    // deps() afterwards, or the commands go to the old one.
    auto r = runner;
    auto unitDir = dir.str("units");
    d.newService = [r, unitDir, waitForEnd](const platform::ServiceDefinition& def)
        -> Result<std::unique_ptr<platform::Service>> {
      platform::SystemdOptions o;
      o.runner = r;
      o.unitDir = unitDir;
      // Short times keep the stop actions quick: the unit is polled every millisecond and given up
      // after 200.
      o.pollInterval = 1ms;
      o.stopTimeout = 200ms;
      o.waitForEnd = waitForEnd;
      auto s = platform::SystemdService::New(def, o);
      if (!s) return fail(s.error());
      return std::unique_ptr<platform::Service>(std::move(*s));
    };
    return d;
  }

  ScratchDir dir;
  std::ostringstream out, err;
  // Holds the addresses of the two streams, which is why they are declared before it.
  Logger log{"", 0, Logger::Options{.out = &out, .err = &err}};
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
  std::optional<Error> factoryError;
  std::function<void()> factoryGate;
  Config cfg;
};

TEST_F(SvcTest, RunServesUntilTheEndSignalThenShutsDownWithinTenSeconds) {
  cfg.BindHost = "127.0.0.1";
  cfg.Port = "5999";
  // The stop must not overtake the start, so the end signal waits until the server has been
  // called.
  auto r = svc::Run(cfg, log, "", deps([&] { ASSERT_TRUE(state->waitFor([&] { return state->started; })); }));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(state->addr, "127.0.0.1:5999");
  // The host's own default, as this test sets no shutdownLimit.
  EXPECT_EQ(state->limit, 10s);
  // The complete log of a good run. The "Server closed" result of Start must not show up in it as
  // an error.
  EXPECT_EQ(messages(log), (std::vector<std::string>{"info [svc] Start chamado pelo SCM (interactive=true)",
                                                     "info [svc] HTTP listening em 127.0.0.1:5999",
                                                     "info [svc] Stop chamado pelo SCM — encerrando HTTP"}));
  EXPECT_TRUE(runner->calls().empty());  // running touches no service manager command
}

TEST_F(SvcTest, FailedAssemblyKeepsTheRunAliveAndStopsCleanly) {
  factoryError = Error("open store: unable to open database file");
  // Subscribed before the run, so the error entry cannot slip by before anyone listens.
  auto sub = log.Subscribe();
  auto r = svc::Run(cfg, log, "", deps([&] {
    // Reads entries until the error arrives. If none comes within 10 seconds the loop ends, and
    // the check of the log below fails.
    while (auto e = sub->pop(10s))
      if (e->level == "error") break;
  }));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(logged(log, "error [svc] falha ao criar servidor: open store: unable to open database file"));
  EXPECT_TRUE(logged(log, "info [svc] Stop chamado pelo SCM — encerrando HTTP"));
  // No server was built, so there was nothing to start, and yet the run ended without an error.
  EXPECT_FALSE(state->started);
}

TEST_F(SvcTest, ListenerFailureIsLoggedAndTheRunGoesOn) {
  state->startError = Error("listen tcp 127.0.0.1:5030: bind: address already in use");
  auto sub = log.Subscribe();
  auto r = svc::Run(cfg, log, "", deps([&] {
    while (auto e = sub->pop(10s))
      if (e->level == "error") break;
  }));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(logged(log, "error [svc] HTTP encerrou com erro: listen tcp 127.0.0.1:5030: bind: address already in use"));
  // The host calls Shutdown although the listener had already ended by itself.
  EXPECT_TRUE(state->shut);
}

TEST_F(SvcTest, AShutdownThatMissesItsLimitIsTheRunsError) {
  state->shutdownError = Error("context deadline exceeded");
  // Start is reached first, so the error comes from the shutdown of a running server.
  auto r = svc::Run(cfg, log, "", deps([&] { state->waitFor([&] { return state->started; }); }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "context deadline exceeded");
}

TEST_F(SvcTest, AStopDuringAssemblyWaitsForItAndNoListenerStartsLater) {
  // The assembly finishes only after the stop hook has answered.
  auto sub = log.Subscribe();
  // Keeps the factory busy until the stop has been logged. The default end signal comes at once,
  // so the stop arrives while the server is still being built.
  factoryGate = [&] {
    while (auto e = sub->pop(10s))
      if (e->msg == "[svc] Stop chamado pelo SCM — encerrando HTTP") break;
  };
  bool abandoned = false;
  Deps d = deps();
  d.abandon = [&](const Result<>&) { abandoned = true; };
  auto r = svc::Run(cfg, log, "", d);
  ASSERT_TRUE(r.has_value());
  // The assembly finished within the limit, so the way out for a stuck run was not taken.
  EXPECT_FALSE(abandoned);
  // The run returned only once the server the assembly built was gone, unserved.
  EXPECT_TRUE(state->destroyed);
  EXPECT_FALSE(state->started);
  EXPECT_FALSE(logged(log, "info [svc] HTTP listening em 127.0.0.1:5030"));
}

TEST_F(SvcTest, ARunThatCannotEndWithinTheStopLimitEndsTheProcessWithItsCode) {
  struct Case {
    std::string name;
    bool stuckAssembly;   // the factory never returns by itself
    bool stuckTeardown;   // the server's destructor (its loops) never returns by itself
    bool shutdownFails;   // a handler outlived the HTTP shutdown
  } cases[] = {
      {"assembly stuck on a peer", true, false, false},
      {"a loop that does not stop", false, true, false},
      {"a handler past the shutdown limit", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per case, so that flags from the case before cannot satisfy its waits.
    state = std::make_shared<ServerState>();
    // Cleared because the case before may have left a callback that refers to its own gate, which
    // no longer exists.
    factoryGate = nullptr;
    Gate gate;
    if (c.stuckAssembly) factoryGate = [&] { gate.pass(); };
    if (c.stuckTeardown) state->destroyGate = [&] { gate.pass(); };
    if (c.shutdownFails) state->shutdownError = Error("context deadline exceeded");
    // The end signal waits until the case is where it should get stuck: inside the factory, or
    // with the server started so that its teardown comes next.
    Deps d = deps([&] {
      if (c.stuckAssembly) gate.waitReached();
      else state->waitFor([&] { return state->started; });
    });
    // Also the number in the logged line, which reads "200 ms".
    d.shutdownLimit = 200ms;
    // Two levels: the outer one tells whether the hook was called, the inner one is the result of
    // the run that it was given.
    std::optional<Result<>> abandonedWith;
    // The agent's hook never returns; this one records the code and lets the
    // stuck part go so that the test's own threads can be joined.
    d.abandon = [&](const Result<>& run) {
      abandonedWith = run;
      gate.release();
    };
    const std::size_t logsBefore = log.Snapshot().size();
    auto r = svc::Run(cfg, log, "", d);
    ASSERT_TRUE(abandonedWith.has_value());
    // Being stuck does not by itself make the run a failure. The first two cases hand over a
    // success, and the third hands over the error that Shutdown returned.
    EXPECT_EQ(abandonedWith->has_value(), !c.shutdownFails);
    EXPECT_EQ(r.has_value(), !c.shutdownFails);
    auto m = messages(log);
    // The log is shared by the three cases, so the search starts after the entries that were there
    // before this one.
    EXPECT_NE(std::find(m.begin() + static_cast<long>(logsBefore), m.end(),
                        "error [svc] encerramento não terminou em 200 ms — processo encerrado sem esperar"),
              m.end());
    EXPECT_TRUE(state->destroyed);
  }
}

// The cases share one unit folder and depend on their order. The second install fails because the
// first wrote the unit file, and the second uninstall fails because the first removed it. That
// last case still records two commands: the stop is tried before the missing unit is noticed.
TEST_F(SvcTest, AdministrativeActionsDriveTheSystemdUnit) {
  struct Case {
    std::string action;
    std::string wantError;  // empty: success
    std::string wantLog;
    std::vector<std::string> wantCalls;
  } cases[] = {
      {"install", "", "info [svc] servico LivantoSync registrado",
       {"systemctl daemon-reload", "systemctl enable LivantoSync.service"}},
      {"install", "install: service LivantoSync already exists", "", {}},
      {"start", "", "info [svc] servico LivantoSync iniciado", {"systemctl start LivantoSync.service"}},
      {"stop", "", "info [svc] servico LivantoSync parado",
       {"systemctl stop --no-block LivantoSync.service", "systemctl is-active LivantoSync.service"}},
      {"restart", "", "info [svc] servico LivantoSync reiniciado",
       {"systemctl stop --no-block LivantoSync.service", "systemctl is-active LivantoSync.service",
        "systemctl start LivantoSync.service"}},
      {"uninstall", "", "info [svc] servico LivantoSync removido",
       {"systemctl stop --no-block LivantoSync.service", "systemctl is-active LivantoSync.service",
        "systemctl disable LivantoSync.service", "systemctl daemon-reload"}},
      {"uninstall", "uninstall: service LivantoSync is not installed", "",
       {"systemctl stop --no-block LivantoSync.service", "systemctl is-active LivantoSync.service"}},
      {"bogus", "acao desconhecida: bogus", "", {}},
  };
  for (const auto& c : cases) {
    // The runner and the log keep growing over the cases. These two marks cut off what belongs to
    // this one.
    const std::size_t before = runner->calls().size();
    const std::size_t logsBefore = log.Snapshot().size();
    auto r = svc::Run(cfg, log, c.action, deps());
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << c.action << ": " << r.error().message;
      // A successful action logs exactly one line, and a failed one logs nothing and leaves the
      // report to its caller.
      ASSERT_EQ(log.Snapshot().size(), logsBefore + 1);
      EXPECT_EQ(messages(log).back(), c.wantLog);
    } else {
      ASSERT_FALSE(r.has_value()) << c.action;
      EXPECT_EQ(r.error().message, c.wantError);
      EXPECT_EQ(log.Snapshot().size(), logsBefore);
    }
    auto calls = runner->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.wantCalls)
        << c.action;
    if (c.action == "install" && c.wantError.empty()) {
      const std::string unit = readFile(dir.path() / "units/LivantoSync.service");
      EXPECT_NE(unit.find("Description=Orbelia - Sincronizador (Livanto) — integra NorvixERP com a API central da "
                          "Orbelia.\n"),
                std::string::npos);
      // The unit starts the running executable, here the test program itself, with its path in
      // quotes so that spaces in it do not split the command.
      EXPECT_NE(unit.find("ExecStart=\"" + platform::executablePath().value() + "\"\n"), std::string::npos);
      EXPECT_NE(unit.find("After=network-online.target\n"), std::string::npos);
      EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=60\n"), std::string::npos);
    }
  }
}

TEST_F(SvcTest, RestartIgnoresAFailedStopAndReportsTheStart) {
  // Both commands are scripted to fail with status 5, with different texts, so the error shows
  // which of them was reported.
  runner->script("systemctl stop --no-block LivantoSync.service", {{5, "Unit LivantoSync.service not loaded.\n"}});
  runner->script("systemctl start LivantoSync.service", {{5, "Unit LivantoSync.service not found.\n"}});
  auto r = svc::Run(cfg, log, "restart", deps());
  ASSERT_FALSE(r.has_value());
  // The message is built from the action, the command, its exit status and its output without the
  // final newline.
  EXPECT_EQ(r.error().message,
            "restart: systemctl start LivantoSync.service: exit status 5: Unit LivantoSync.service not found.");
}

TEST_F(SvcTest, AServiceObjectThatCannotBeMadeFailsBeforeAnyAction) {
  Deps d = deps();
  d.newService = [](const platform::ServiceDefinition&) -> Result<std::unique_ptr<platform::Service>> {
    return fail("service executable path is empty");
  };
  auto r = svc::Run(cfg, log, "install", d);
  ASSERT_FALSE(r.has_value());
  // The failure comes before the action is looked at, so Run and Control return the same text,
  // without "install: " or "start: " in front.
  EXPECT_EQ(r.error().message, "service.New: service executable path is empty");
  auto c = Control(log, "start", d);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "service.New: service executable path is empty");
}

TEST_F(SvcTest, ControlReturnsTheServiceErrorBareAndLogsNothing) {
  runner->script("systemctl start LivantoSync.service", {{1, "boom\n"}});
  auto r = Control(log, "start", deps());
  ASSERT_FALSE(r.has_value());
  // No action name in front, where Run would put one such as "restart: ".
  EXPECT_EQ(r.error().message, "systemctl start LivantoSync.service: exit status 1: boom");
  EXPECT_TRUE(Control(log, "stop", deps()).has_value());
  auto bad = Control(log, "install", deps());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Control: ação não suportada: install");
  // Neither the failures nor the successful stop left an entry: logging is up to the caller of
  // Control.
  EXPECT_TRUE(log.Snapshot().empty());
}

// The order is stop, replace, start, and the start is made even when an earlier step failed, so
// that the service is not left down. A failed stop is just a warning and the code stays 0, while a
// failed replacement or start gives 1. With a failed replacement the closing line still appears,
// because the restart itself worked.
TEST_F(SvcTest, ApplyUpdateAlwaysRestartsTheServiceAndReportsTheOutcome) {
  struct Case {
    bool stopFails, replaceFails, startFails;
    int wantCode;
    std::vector<std::string> wantLogs;
  } cases[] = {
      {false, false, false, 0,
       {"info [apply-update] parando serviço LivantoSync para troca do binário", "info replaced",
        "info [apply-update] concluído — serviço reiniciado"}},
      {true, false, false, 0,
       {"info [apply-update] parando serviço LivantoSync para troca do binário",
        "warn [apply-update] falha ao parar serviço (seguindo mesmo assim): systemctl stop --no-block "
        "LivantoSync.service: exit status 1: denied",
        "info replaced", "info [apply-update] concluído — serviço reiniciado"}},
      {false, true, false, 1,
       {"info [apply-update] parando serviço LivantoSync para troca do binário",
        "error [apply-update] falha ao substituir binário: locked",
        "info [apply-update] concluído — serviço reiniciado"}},
      {false, false, true, 1,
       {"info [apply-update] parando serviço LivantoSync para troca do binário", "info replaced",
        "error [apply-update] falha ao reiniciar serviço: systemctl start LivantoSync.service: exit status 1: "
        "denied"}},
  };
  for (const auto& c : cases) {
    // Replaced before deps() is called below, so the scripts and the recorded commands belong to
    // this case alone.
    runner = std::make_shared<RecordingRunner>();
    if (c.stopFails) runner->script("systemctl stop --no-block LivantoSync.service", {{1, "denied"}});
    if (c.startFails) runner->script("systemctl start LivantoSync.service", {{1, "denied"}});
    std::ostringstream o, e;
    // A logger of its own, so that the whole list of lines can be compared.
    Logger l("", 0, Logger::Options{.out = &o, .err = &e});
    int code = ApplyUpdate(l, "/opt/livanto/merivo", "/opt/livanto/.update/merivo.new", deps(),
                           [&](Logger& lg, const std::string& target, const std::string& source) -> Result<> {
                             EXPECT_EQ(target, "/opt/livanto/merivo");
                             EXPECT_EQ(source, "/opt/livanto/.update/merivo.new");
                             if (c.replaceFails) return fail("locked");
                             lg.info("replaced");
                             return {};
                           });
    EXPECT_EQ(code, c.wantCode);
    EXPECT_EQ(messages(l), c.wantLogs);
    auto calls = runner->calls();
    ASSERT_FALSE(calls.empty());
    // Pins the first and the last command. The state queries between them are left open.
    EXPECT_EQ(calls.front(), "systemctl stop --no-block LivantoSync.service");
    EXPECT_EQ(calls.back(), "systemctl start LivantoSync.service");
  }
}

}  // namespace
}  // namespace livanto::svc
