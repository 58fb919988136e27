#include "host/svc.h"

#include "base/logger.h"
#include "platform/process.h"

namespace livanto::svc {
namespace {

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
                 std::chrono::milliseconds shutdownLimit)
    : cfg_(std::move(cfg)),
      logger_(logger),
      factory_(std::move(factory)),
      interactive_(interactive),
      shutdownLimit_(shutdownLimit) {}

Result<> Program::Start() {
  logger_.info("[svc] Start chamado pelo SCM (interactive={})", interactive_);
  auto self = shared_from_this();
  std::lock_guard lk(mu_);
  assembly_ = std::thread([self] { self->run(); });
  return {};
}

void Program::run() {
  // From the moment the factory returns, this thread has nothing left that can
  // block, so the end of the run may join it: it is marked before its last log
  // lines, never after them.
  auto ending = [&] {
    std::lock_guard lk(mu_);
    assemblyDone_ = true;
    cv_.notify_all();
  };
  Result<std::unique_ptr<AgentServer>> srv = fail("sem configuração");
  try {
    if (cfg_ && factory_) srv = factory_(logger_, *cfg_);
  } catch (const std::exception& e) {
    srv = fail(Error(e.what()));
  }
  if (!srv) {
    ending();
    logger_.error("[svc] falha ao criar servidor: {}", srv.error());
    return;
  }
  std::shared_ptr<AgentServer> server(std::move(*srv));
  const std::string addr = cfg_->BindHost + ":" + cfg_->Port;
  std::lock_guard lk(mu_);
  assemblyDone_ = true;
  cv_.notify_all();
  // A stop that came during assembly has already answered: the agent must not
  // start listening behind its back.
  if (stopped_) return;
  server_ = server;
  logger_.info("[svc] HTTP listening em {}", addr);
  auto self = shared_from_this();
  listener_ = std::thread([self, server, addr] {
    try {
      auto r = server->Start(addr);
      if (!r && !r.error().is(kErrServerClosed)) self->logger_.error("[svc] HTTP encerrou com erro: {}", r.error());
    } catch (const std::exception& e) {
      self->logger_.error("[svc] HTTP encerrou com erro: {}", e.what());
    }
    std::lock_guard lk2(self->mu_);
    self->listenerDone_ = true;
    self->cv_.notify_all();
  });
}

Result<> Program::Stop() {
  logger_.info("[svc] Stop chamado pelo SCM — encerrando HTTP");
  std::shared_ptr<AgentServer> server;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    server = server_;
  }
  if (!server) return {};
  return server->Shutdown(shutdownLimit_);
}

void Program::finish() {
  std::unique_lock lk(mu_);
  // The listener returns right after a successful shutdown; give it a moment.
  cv_.wait_for(lk, std::chrono::seconds(2), [&] { return !listener_.joinable() || listenerDone_; });
  const bool joinAssembly = assemblyDone_, joinListener = listenerDone_;
  std::thread a = std::move(assembly_), l = std::move(listener_);
  lk.unlock();
  if (a.joinable()) joinAssembly ? a.join() : a.detach();
  if (l.joinable()) joinListener ? l.join() : l.detach();
}

Result<> Run(const Config& cfg, Logger& logger, const std::string& action, Deps deps) {
  const bool interactive = deps.interactive.value_or(platform::isInteractive());
  auto prog = std::make_shared<Program>(cfg, logger, deps.newServer, interactive, deps.shutdownLimit);
  auto made = defaultMaker(deps.newService, logger)(Definition());
  if (!made) return fail(wrap("service.New", made.error()));
  platform::Service& s = **made;

  if (action.empty()) {
    auto r = s.Run(*prog);
    prog->finish();
    return r;
  }
  if (action == "install") {
    if (auto r = s.Install(); !r) return fail(wrap("install", r.error()));
    logger.info("[svc] servico LivantoSync registrado");
  } else if (action == "uninstall") {
    (void)s.Stop();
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

Result<> Control(Logger& logger, const std::string& action, Deps deps) {
  // The record holds no configuration: Control never runs the agent.
  auto prog = std::make_shared<Program>(std::nullopt, logger, nullptr, false, deps.shutdownLimit);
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
