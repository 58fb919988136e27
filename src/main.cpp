// The entry point: parses the command line, runs a one-shot mode
// (export-encryption-key, apply-update) or loads the configuration, opens the
// process logger and hands control to the service host.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/server.h"
#include "host/cli.h"
#include "host/config.h"
#include "base/logger.h"
#include "host/svc.h"
#include "central/updater_replace.h"
#include "platform/process.h"
#include "store/store.h"

namespace {

using namespace livanto;

void fatalLine(const std::string& msg) {
  std::cerr << formatConsoleTime(std::chrono::system_clock::now()) << " " << msg << "\n" << std::flush;
}

// The exit code of the run, with its fatal line when it failed.
int runExitCode(const Result<>& r) {
  if (r) return 0;
  fatalLine("svc.Run: " + r.error().message);
  return 1;
}

Result<std::unique_ptr<AgentServer>> newServer(Logger& logger, const Config& cfg) {
  auto s = Server::New(logger, cfg);
  if (!s) return fail(s.error());
  return std::unique_ptr<AgentServer>(std::move(*s));
}

int exportEncryptionKey() {
  auto k = LoadEncryptionKey();
  if (!k) {
    std::cerr << "erro ao carregar chave: " << k.error().message << "\n";
    return 1;
  }
  std::cout << k->keyBase64 << "\n" << std::flush;
  if (k->fromEnv) std::cerr << "fonte: variável de ambiente SYNC_ENCRYPTION_KEY\n";
  else std::cerr << "fonte: " << k->path << "\n";
  std::cerr << "guarde em local seguro (cofre/password manager). Perder esta chave deixa data/merivo.db sem como "
               "decifrar as senhas das conexões ERP cadastradas no painel.\n";
  return 0;
}

int applyUpdate(const CliOptions& o) {
  if (o.target.empty() || o.source.empty()) {
    std::cerr << "--apply-update requer --target e --source\n";
    return 2;
  }
  // The installed agent's own log folder when its database is in its default place.
  auto dir = std::filesystem::path(o.target).parent_path() / "data" / "logs";
  Logger logger(dir.string(), 0);
  return svc::ApplyUpdate(logger, o.target, o.source, svc::Deps{},
                          [](Logger& l, const std::string& t, const std::string& s) { return ReplaceBinary(l, t, s); });
}

}  // namespace

int main(int argc, char** argv) {
  platform::boundFreeMemory();
  configureSqliteLibrary();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "merivo";

  CliParse parsed = ParseCommandLine(args);
  if (parsed.outcome == CliParse::Help) {
    std::cerr << CommandLineUsage(program);
    return 0;
  }
  if (parsed.outcome == CliParse::Bad) {
    std::cerr << parsed.error << "\n" << CommandLineUsage(program);
    return 2;
  }
  const CliOptions& o = parsed.opts;

  if (o.applyUpdate) return applyUpdate(o);
  if (o.exportEncryptionKey) return exportEncryptionKey();

  auto loaded = Load();
  if (!loaded) {
    fatalLine("Erro de configuração: " + loaded.error().message);
    return 1;
  }
  Config cfg = std::move(*loaded);
  if (!o.mode.empty()) cfg.Mode = o.mode;
  if (!o.port.empty()) cfg.Port = o.port;

  // Every thread of the run is joined before Run returns; when that cannot happen
  // in time the process ends inside Run, so the logger is never destroyed under
  // a thread that writes through it.
  Logger logger((std::filesystem::path(cfg.DBPath).parent_path() / "logs").string(), 0);

  const std::string action = ChooseAction(o);
  const bool interactive = platform::isInteractive();
  if (!action.empty()) logger.info("Acao administrativa: {}", action);
  else logger.info("Iniciando Orbelia - Sync (mode={} port={} interactive={})", cfg.Mode, cfg.Port, interactive);

  svc::Deps deps;
  deps.newServer = newServer;
  deps.interactive = interactive;
  deps.abandon = [](const Result<>& r) { svc::ExitProcess(runExitCode(r)); };
  return runExitCode(svc::Run(cfg, logger, action, deps));
}
