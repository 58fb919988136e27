/*
 * Turns the unfinished runs and forced re-reads found in the upload log into new work after a
 * restart. Start closes the cut entries in the log, merges several cut runs of one integration and
 * reserves the resumptions, then hands two lists to one worker thread. That thread works through
 * the runs first and the re-reads after them, opening the client's database anew for each item. A
 * failure is logged and costs its own item alone.
 */
#include "upload/run_resumer.h"

#include <set>

#include "base/logger.h"
#include "capture/entity_types.h"
#include "upload/initial_load_runs.h"
#include "upload/sync_logger.h"

namespace livanto {

RunResumer::RunResumer(RunResumerDeps deps) : deps_(std::move(deps)) {}

RunResumer::~RunResumer() { Stop(); }

// Not joinable when Start found nothing to do or Stop has already joined, so a second call is
// harmless. The thread is given no stop signal: the join lasts until its lists are worked through,
// so InitialLoadRuns::Stop has to end any wait for the store first.
void RunResumer::Stop() {
  if (thread_.joinable()) thread_.join();
}

void RunResumer::Start() {
  auto cut = deps_.syncLogger.GetUnfinishedRuns();
  if (!cut) {
    deps_.log.error("[RunResumer] Falha ao ler runs interrompidos: {}", cut.error());
    return;
  }
  std::vector<Resumed> resumed;
  std::vector<Reread> rereads;
  std::set<std::string> seen;
  for (const auto& run : *cut) {
    (void)deps_.syncLogger.LogRunInterrupted(run.IntegrationID, run.SyncID);
    deps_.log.warn("[RunResumer] Run {} da integração {} interrompido pela parada do agente", run.SyncID,
                   run.IntegrationID);
    const bool fullResync = run.Kind == kRunFullResync;
    // The runs come oldest first. If integration A has a cut initial load and then a cut full
    // resync, the first adds A with fullResync false and the second turns it to true, so A is
    // resumed once, as a full resync. If A was passed over as inactive, nothing matches and it
    // stays out.
    if (!seen.insert(run.IntegrationID).second) {
      // Several cut runs of one integration: one asked for everything again.
      for (auto& r : resumed)
        if (r.integrationId == run.IntegrationID) r.fullResync = r.fullResync || fullResync;
      continue;
    }
    auto integ = deps_.getIntegration(run.IntegrationID);
    if (!integ) continue;  // deleted since: nothing to resume
    if (integ->Status != "active") {
      deps_.log.warn("[RunResumer] Integração {} inativa — carga inicial não retomada", run.IntegrationID);
      continue;
    }
    // From here the integration counts as having an active run, so each path of the worker must
    // end in ResumeInitialLoad or CancelResume.
    deps_.runs.ReserveResume(run.IntegrationID);
    resumed.push_back(Resumed{run.IntegrationID, fullResync});
  }
  // A cut forced re-read is no run the poll waits for: it is done again once the
  // runs are queued, for any integration still there.
  auto cutRereads = deps_.syncLogger.GetUnfinishedRereads();
  // A failed read of the re-reads is logged and treated as an empty list, so the runs reserved
  // above still get their thread.
  if (!cutRereads) deps_.log.error("[RunResumer] Falha ao ler releituras interrompidas: {}", cutRereads.error());
  for (const auto& r : cutRereads ? *cutRereads : std::vector<UnfinishedReread>{}) {
    (void)deps_.syncLogger.LogReread(r.IntegrationID, r.EntityType, RereadMark::Interrupted,
                                     "o agente parou durante a releitura");
    deps_.log.warn("[RunResumer] Releitura forçada de {} da integração {} interrompida pela parada do agente",
                   r.EntityType, r.IntegrationID);
    if (deps_.getIntegration(r.IntegrationID)) rereads.push_back(Reread{r.IntegrationID, r.EntityType});
  }
  if (resumed.empty() && rereads.empty()) return;
  // The lists are copied into the thread because Start returns before it is done. It also uses
  // this object, which the join in the destructor keeps alive long enough.
  thread_ = std::jthread([this, resumed, rereads] {
    resume(resumed);
    reread(rereads);
  });
}

void RunResumer::resume(const std::vector<Resumed>& runs) {
  for (const auto& run : runs) {
    const std::string& id = run.integrationId;
    try {
      resumeOne(id, run.fullResync);
    } catch (const std::exception& e) {
      // An exception may leave the reservation standing, and the poll would then keep passing the
      // integration over.
      deps_.runs.CancelResume(id);
      deps_.log.error("[RunResumer] {}: retomada falhou: {}", id, e.what());
    } catch (...) {
      deps_.runs.CancelResume(id);
      deps_.log.error("[RunResumer] {}: retomada falhou", id);
    }
  }
}

std::shared_ptr<erp::DB> RunResumer::openErpOf(const std::string& integrationId, std::string_view what) {
  // Looked up again because the integration may have been deleted since Start; that case gives
  // null without a log line.
  auto integ = deps_.getIntegration(integrationId);
  if (!integ) return nullptr;
  auto conn = deps_.getConnection(integ->ConnectionID);
  if (!conn) {
    deps_.log.warn("[RunResumer] {}: conexão {} não encontrada — {} não retomada", integrationId,
                   integ->ConnectionID, what);
    return nullptr;
  }
  auto erp = deps_.openErp(*conn, integ->Database);
  if (!erp) {
    deps_.log.error("[RunResumer] {}: falha ao abrir banco do cliente — {} não retomada: {}", integrationId, what,
                    erp.error());
    return nullptr;
  }
  return *erp;
}

void RunResumer::resumeOne(const std::string& integrationId, bool fullResync) {
  const std::string_view what = fullResync ? "ressincronização completa" : "carga inicial";
  auto opened = openErpOf(integrationId, what);
  if (!opened) {
    deps_.runs.CancelResume(integrationId);
    return;
  }
  erp::ClosingDB db(opened);
  deps_.log.info("[RunResumer] {}: retomando a {} interrompida", integrationId, what);
  if (auto r = deps_.runs.ResumeInitialLoad(integrationId, *db, fullResync); !r)
    deps_.log.error("[RunResumer] {}: {} retomada falhou: {}", integrationId, what, r.error());
}

// No reservation stands behind a re-read, so a failure needs no cancelling. Start has already
// marked it interrupted, so one whose database cannot be opened here is not found again at the
// next start.
void RunResumer::reread(const std::vector<Reread>& rereads) {
  for (const auto& r : rereads) {
    try {
      auto opened = openErpOf(r.integrationId, "releitura forçada");
      if (!opened) continue;
      erp::ClosingDB db(opened);
      deps_.log.info("[RunResumer] {}: refazendo a releitura forçada interrompida de {}", r.integrationId, r.entity);
      if (auto done = deps_.runs.ForcedReread(r.integrationId, *db, r.entity, getTableNameForEntity(r.entity)); !done)
        deps_.log.error("[RunResumer] {}: releitura forçada de {} falhou: {}", r.integrationId, r.entity,
                        done.error());
    } catch (const std::exception& e) {
      deps_.log.error("[RunResumer] {}: releitura forçada falhou: {}", r.integrationId, e.what());
    } catch (...) {
      deps_.log.error("[RunResumer] {}: releitura forçada falhou", r.integrationId);
    }
  }
}

}  // namespace livanto
