#include "upload/run_resumer.h"

#include <set>

#include "base/logger.h"
#include "upload/initial_load_runs.h"
#include "upload/sync_logger.h"

namespace livanto {

RunResumer::RunResumer(RunResumerDeps deps) : deps_(std::move(deps)) {}

RunResumer::~RunResumer() { Stop(); }

void RunResumer::Stop() {
  if (thread_.joinable()) thread_.join();
}

void RunResumer::Start() {
  auto cut = deps_.syncLogger.GetUnfinishedRuns();
  if (!cut) {
    deps_.log.error("[RunResumer] Falha ao ler runs interrompidos: {}", cut.error());
    return;
  }
  std::vector<std::string> resumed;
  std::set<std::string> seen;
  for (const auto& run : *cut) {
    (void)deps_.syncLogger.LogRunInterrupted(run.IntegrationID, run.SyncID);
    deps_.log.warn("[RunResumer] Run {} da integração {} interrompido pela parada do agente", run.SyncID,
                   run.IntegrationID);
    if (!seen.insert(run.IntegrationID).second) continue;
    auto integ = deps_.getIntegration(run.IntegrationID);
    if (!integ) continue;  // deleted since: nothing to resume
    if (integ->Status != "active") {
      deps_.log.warn("[RunResumer] Integração {} inativa — carga inicial não retomada", run.IntegrationID);
      continue;
    }
    deps_.runs.ReserveResume(run.IntegrationID);
    resumed.push_back(run.IntegrationID);
  }
  if (resumed.empty()) return;
  thread_ = std::jthread([this, resumed] { resume(resumed); });
}

void RunResumer::resume(const std::vector<std::string>& integrationIds) {
  for (const auto& id : integrationIds) {
    try {
      resumeOne(id);
    } catch (const std::exception& e) {
      deps_.runs.CancelResume(id);
      deps_.log.error("[RunResumer] {}: retomada falhou: {}", id, e.what());
    } catch (...) {
      deps_.runs.CancelResume(id);
      deps_.log.error("[RunResumer] {}: retomada falhou", id);
    }
  }
}

void RunResumer::resumeOne(const std::string& integrationId) {
  auto integ = deps_.getIntegration(integrationId);
  if (!integ) {
    deps_.runs.CancelResume(integrationId);
    return;
  }
  auto conn = deps_.getConnection(integ->ConnectionID);
  if (!conn) {
    deps_.runs.CancelResume(integrationId);
    deps_.log.warn("[RunResumer] {}: conexão {} não encontrada — carga inicial não retomada", integrationId,
                   integ->ConnectionID);
    return;
  }
  auto erp = deps_.openErp(*conn, integ->Database);
  if (!erp) {
    deps_.runs.CancelResume(integrationId);
    deps_.log.error("[RunResumer] {}: falha ao abrir banco do cliente — carga inicial não retomada: {}",
                    integrationId, erp.error());
    return;
  }
  erp::ClosingDB db(*erp);
  deps_.log.info("[RunResumer] {}: retomando a carga inicial interrompida", integrationId);
  if (auto r = deps_.runs.ResumeInitialLoad(integrationId, *db); !r)
    deps_.log.error("[RunResumer] {}: carga inicial retomada falhou: {}", integrationId, r.error());
}

}  // namespace livanto
