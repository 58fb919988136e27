/*
 * Runs the agent as a system service and carries out control actions on that service. With an
 * empty action, Run hands a Program to the platform: Start assembles the server on one thread and
 * serves on another, Stop asks it to shut down, and finish waits for the teardown within a limit.
 * These threads share server_, stopped_ and ended_ under mu_. ApplyUpdate uses Control to stop the
 * service, swaps the executable and starts the service again.
 */
#include "host/svc.h"


#include <cstdio>
#include <iostream>

#include "base/logger.h"
#include "platform/process.h"

namespace livanto::svc {
namespace {

// A maker supplied by the caller wins; otherwise systemd is used. The lambda and its log callback
// hold logger by reference, so logger must outlive the service made here.
ServiceMaker defaultMaker(ServiceMaker m, Logger& logger) {
  if (m) return m;
  return [&logger](const platform::ServiceDefinition& def) -> Result<std::unique_ptr<platform::Service>> {
    platform::SystemdOptions o;
    o.log = [&logger](const std::string& line) { logger.info("{}", line); };
    auto s = platform::SystemdService::New(def, o);
    if (!s) return fail(s.error());
    return std::unique_ptr<platform::Service>(std::move(*s));
  };
}

}  // namespace

void ExitProcess(int code) { platform::exitImmediately(code); }

platform::ServiceDefinition Definition() {
  platform::ServiceDefinition d;
  d.name = kServiceName;
  d.displayName = "Livanto Sync";
  d.description = "Orbelia - Sincronizador (Livanto) — integra NorvixERP com a API central da Orbelia.";
  d.account = "NT AUTHORITY\\NetworkService";
  d.startType = "automatic";
  d.delayedAutoStart = true;
  d.onFailure = "restart";
  d.onFailureDelay = std::chrono::seconds(60);
  d.onFailureResetPeriod = std::chrono::seconds(10);
  d.executable = platform::executablePath().value_or("");
  return d;
}

Program::Program(std::optional<Config> cfg, Logger& logger, ServerFactory factory, bool interactive,
                 std::chrono::milliseconds stopLimit)
    : cfg_(std::move(cfg)),
      logger_(logger),
      factory_(std::move(factory)),
      interactive_(interactive),
      stopLimit_(stopLimit) {}

// A joinable teardown_ means finish has already started endRun. A second endRun would join the
// same threads concurrently, so the destructor only waits for the first, with no time limit.
Program::~Program() {
  // Without a finish (a run that failed before its stop) the run ends here.
  if (teardown_.joinable()) {
    teardown_.join();
    return;
  }
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  endRun();
}

// Returns before the server exists: a failure to build it is logged by assemble and does not show
// in this result.
Result<> Program::Start() {
  logger_.info("[svc] Start chamado pelo SCM (interactive={})", interactive_);
  std::lock_guard lk(mu_);
  assembly_ = std::jthread([this] { assemble(); });
  return {};
}

void Program::assemble() {
  Result<std::unique_ptr<AgentServer>> srv = fail("sem configuração");
  // An exception that escaped a thread's function would terminate the process, so it becomes an
  // error to log. The preset failure above stands when there is no configuration or factory.
  try {
    if (cfg_ && factory_) srv = factory_(logger_, *cfg_);
  } catch (const std::exception& e) {
    srv = fail(Error(e.what()));
  } catch (...) {
    srv = fail(Error("exceção desconhecida"));
  }
  if (!srv) {
    logger_.error("[svc] falha ao criar servidor: {}", srv.error());
    return;
  }
  std::unique_ptr<AgentServer> server = std::move(*srv);
  const std::string addr = cfg_->BindHost + ":" + cfg_->Port;
  {
    std::lock_guard lk(mu_);
    // A stop that came during assembly has already answered: the agent must not
    // start listening behind its back. The server goes here, on this thread,
    // stopping the loops it had started.
    if (!stopped_) {
      server_ = std::move(server);
      logger_.info("[svc] HTTP listening em {}", addr);
      // The thread keeps a raw pointer, which stays valid because endRun joins listener_ before it
      // destroys the server.
      listener_ = std::jthread([this, s = server_.get(), addr] {
        try {
          auto r = s->Start(addr);
          if (!r && !r.error().is(kErrServerClosed)) logger_.error("[svc] HTTP encerrou com erro: {}", r.error());
        } catch (const std::exception& e) {
          logger_.error("[svc] HTTP encerrou com erro: {}", e.what());
        } catch (...) {
          logger_.error("[svc] HTTP encerrou com erro: exceção desconhecida");
        }
      });
      return;
    }
  }
  // Reached only when a stop came first. The lock is already released, so a slow destructor does
  // not hold up Stop or finish.
  server.reset();
}

Result<> Program::Stop() {
  logger_.info("[svc] Stop chamado pelo SCM — encerrando HTTP");
  AgentServer* server;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // finish counts its deadline from this moment, so Shutdown and the teardown share one limit:
    // with 10 s, a Shutdown that took 4 s leaves 6 s.
    stopAt_ = std::chrono::steady_clock::now();
    server = server_.get();  // destroyed only by endRun, which runs after this returns
  }
  if (!server) return {};
  // Called without mu_, because it may block for the whole limit.
  return server->Shutdown(stopLimit_);
}

void Program::endRun() {
  // The assembly thread writes listener_, so it is joined first.
  if (assembly_.joinable()) assembly_.join();
  if (listener_.joinable()) listener_.join();
  std::unique_ptr<AgentServer> server;
  {
    std::lock_guard lk(mu_);
    server = std::move(server_);
  }
  server.reset();
  std::lock_guard lk(mu_);
  // Set only after the server is destroyed, so a finish that returns true means the teardown is
  // complete.
  ended_ = true;
  cv_.notify_all();
}

// Runs the teardown on its own thread and tells whether it ended in time; without an earlier Stop
// the limit counts from now. After false the thread is still running and the destructor would
// block on it.
bool Program::finish() {
  std::unique_lock lk(mu_);
  const auto deadline = stopAt_.value_or(std::chrono::steady_clock::now()) + stopLimit_;
  stopped_ = true;
  lk.unlock();
  teardown_ = std::jthread([this] { endRun(); });
  lk.lock();
  return cv_.wait_until(lk, deadline, [&] { return ended_; });
}

Result<> Run(const Config& cfg, Logger& logger, const std::string& action, Deps deps) {
  const bool interactive = deps.interactive.value_or(platform::isInteractive());
  auto made = defaultMaker(deps.newService, logger)(Definition());
  if (!made) return fail(wrap("service.New", made.error()));
  platform::Service& s = **made;

  if (action.empty()) {
    Program prog(cfg, logger, deps.newServer, interactive, deps.shutdownLimit);
    auto r = s.Run(prog);
    if (!prog.finish()) {
      logger.error("[svc] encerramento não terminou em {} ms — processo encerrado sem esperar",
                   deps.shutdownLimit.count());
      // This must happen while prog is in scope: leaving the block would run its destructor, which
      // waits for the overdue teardown. An abandon callback replaces the process exit.
      if (deps.abandon) deps.abandon(r);
      else ExitProcess(r ? 0 : 1);
    }
    return r;
  }
  if (action == "install") {
    if (auto r = s.Install(); !r) return fail(wrap("install", r.error()));
    logger.info("[svc] servico LivantoSync registrado");
  } else if (action == "uninstall") {
    (void)s.Stop();
    // The result of the stop before this is dropped, so a service that was not running can still
    // be removed; restart treats its stop the same way.
    if (auto r = s.Uninstall(); !r) return fail(wrap("uninstall", r.error()));
    logger.info("[svc] servico LivantoSync removido");
  } else if (action == "start") {
    if (auto r = s.Start(); !r) return fail(wrap("start", r.error()));
    logger.info("[svc] servico LivantoSync iniciado");
  } else if (action == "stop") {
    if (auto r = s.Stop(); !r) return fail(wrap("stop", r.error()));
    logger.info("[svc] servico LivantoSync parado");
  } else if (action == "restart") {
    (void)s.Stop();
    if (auto r = s.Start(); !r) return fail(wrap("restart", r.error()));
    logger.info("[svc] servico LivantoSync reiniciado");
  } else {
    return fail(errorf("acao desconhecida: {}", action));
  }
  return {};
}

// Accepts only start, stop and restart, and passes their errors on without the wrapping that Run
// adds.
Result<> Control(Logger& logger, const std::string& action, Deps deps) {
  auto made = defaultMaker(deps.newService, logger)(Definition());
  if (!made) return fail(wrap("service.New", made.error()));
  platform::Service& s = **made;
  if (action == "start") return s.Start();
  if (action == "stop") return s.Stop();
  if (action == "restart") {
    (void)s.Stop();
    return s.Start();
  }
  return fail(errorf("Control: ação não suportada: {}", action));
}

// Gives 0 only when both the replacement and the final start succeed. A failed stop is logged as a
// warning and does not affect the code.
int ApplyUpdate(Logger& logger, const std::string& target, const std::string& source, Deps deps,
                Replacer replace) {
  logger.info("[apply-update] parando serviço LivantoSync para troca do binário");
  if (auto r = Control(logger, "stop", deps); !r)
    logger.warn("[apply-update] falha ao parar serviço (seguindo mesmo assim): {}", r.error());
  bool replaced = true;
  if (auto r = replace(logger, target, source); !r) {
    // The service is started again with the executable it had, and the failure
    // still shows in the exit code so the updater's caller can tell.
    logger.error("[apply-update] falha ao substituir binário: {}", r.error());
    replaced = false;
  }
  if (auto r = Control(logger, "start", deps); !r) {
    logger.error("[apply-update] falha ao reiniciar serviço: {}", r.error());
    return 1;
  }
  logger.info("[apply-update] concluído — serviço reiniciado");
  return replaced ? 0 : 1;
}

}  // namespace livanto::svc
