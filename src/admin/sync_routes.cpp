#include "admin/sync_routes.h"

#include <optional>
#include <vector>

#include "admin/input_limits.h"
#include "admin/install_triggers_route.h"
#include "capture/cdc_engine.h"
#include "capture/entity_types.h"
#include "capture/poll_changes.h"
#include "capture/trigger_installer.h"
#include "erp/erp_opener.h"
#include "base/logger.h"
#include "upload/initial_load_runs.h"
#include "upload/sync_logger.h"

namespace livanto::admin {
namespace {

using http::Request;
using http::Response;

// A run's log rows are asked for at 500 by the dashboard; bigger runs may be read
// further, but never whole.
constexpr int kMaxRunDetailRows = 10000;

constexpr std::string_view kRunActiveActivate =
    "Já existe uma sincronização em andamento para esta integração. Aguarde a conclusão antes de disparar outra.";
constexpr std::string_view kRunActiveSync =
    "Já existe uma sincronização em andamento para esta integração. Aguarde a conclusão.";
constexpr std::string_view kRunActiveManual =
    "Já existe uma sincronização em andamento para esta integração. Aguarde a conclusão antes de disparar um sync "
    "manual.";
constexpr std::string_view kInactive = "Integração inativa — ative a integração antes de sincronizar.";

// A request body key of the given JSON kind, absent or null reading as the default;
// a value of another kind makes the body unreadable.
template <class T>
std::optional<T> field(const nlohmann::json& body, const char* key, T fallback, bool& bad) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  try {
    if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) throw std::runtime_error("type");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) throw std::runtime_error("type");
    } else {
      if (!it->is_array()) throw std::runtime_error("type");
      for (const auto& v : *it)
        if (!v.is_string()) throw std::runtime_error("type");
    }
    return it->get<T>();
  } catch (const std::exception&) {
    bad = true;
    return std::nullopt;
  }
}

class SyncHandlers {
 public:
  explicit SyncHandlers(SyncRoutesDeps d) : d_(std::move(d)) {
    if (!d_.openErp) d_.openErp = openClientConnection;
  }

  Response activate(Request& req) {
    auto body = req.bindJSON();
    if (!body) return Response::invalidBody();
    bool bad = false;
    const bool withLoad = field<bool>(*body, "trigger_initial_load", false, bad).value_or(false);
    if (bad) return Response::invalidBody();
    const std::string id = req.param("id");
    auto integ = d_.integrations.GetByID(id);
    if (!integ) return Response::error(404, "Integration not found");
    auto conn = d_.connections.GetByID(integ->ConnectionID);
    if (!conn) return Response::error(400, "Connection not found");

    nlohmann::json warnings = nlohmann::json::array();
    bool runStarted = false;
    // A deactivation or a deletion from here on wins: the run is refused or
    // stopped, and "active" is never written after it.
    const std::uint64_t stops = d_.runs ? d_.runs->StopCount(id) : 0;
    if (withLoad) {
      if (!d_.runs) return Response::error(503, "Sync worker not available");
      auto opened = d_.openErp(*conn, integ->Database, bounded());
      if (!opened) {
        d_.logger.error("[ActivateIntegration] Failed to connect to client DB: {}", opened.error());
        return Response::error(400, "Failed to connect to database: " + opened.error().message);
      }
      erp::ClosingDB erp(*opened);
      if (auto r = d_.cdc.SetupCDCTablesOnClient(*erp); !r) {
        d_.logger.error("[ActivateIntegration] Failed to setup CDC tables: {}", r.error());
        return Response::error(500, "Failed to setup CDC tables: " + r.error().message);
      }
      // A failed install does not stop the activation, but the answer says so:
      // changes will not be captured until it is repaired.
      if (auto report = d_.cdc.InstallTriggersOnClient(*erp); !report) {
        d_.logger.error("[ActivateIntegration] Failed to setup triggers: {}", report.error());
        warnings.push_back(report.error().message);
      } else {
        for (const auto& w : report->Warnings) warnings.push_back(w);
      }
      if (auto r = d_.runs->TriggerInitialLoad(id, *erp, QueueContext{}, stops); !r) {
        if (r.error().is(kRunInProgress)) {
          d_.logger.warn("[ActivateIntegration] Sincronização já em andamento para {}", id);
          return Response::error(409, kRunActiveActivate);
        }
        d_.logger.error("[ActivateIntegration] Failed to trigger initial load: {}", r.error());
        return Response::error(500, "Failed to trigger initial load: " + r.error().message);
      }
      runStarted = true;
      d_.logger.info("[ActivateIntegration] Initial load triggered for integration {}", id);
    }
    std::optional<Error> stopped;
    auto set = d_.integrations.UpdateStatusIf(id, "active", [&] {
      if (d_.runs) stopped = d_.runs->StoppedSince(id, stops);
      return !stopped;
    });
    if (!set) {
      d_.logger.error("[ActivateIntegration] Error: {}", set.error());
      // The uploader serves only active integrations: a run left behind here
      // could never finish and would block every later sync.
      if (runStarted) d_.runs->AbortRun(id);
      return Response::error(500, set.error().message);
    }
    if (!*set) {
      // Stopped after the load was queued: the stop already ended the run.
      d_.logger.error("[ActivateIntegration] Failed to trigger initial load: {}", *stopped);
      return Response::error(500, "Failed to trigger initial load: " + stopped->message);
    }
    d_.logger.info("[ActivateIntegration] Integration {} activated", id);
    if (d_.wakeUploader) d_.wakeUploader();
    return Response::json(200, {{"success", true},
                                {"message", "Integration activated"},
                                {"initial_load_triggered", withLoad},
                                {"warnings", warnings}});
  }

  Response deactivate(Request& req) {
    const std::string id = req.param("id");
    // Counted as a stop even without a run: an activation still on its way
    // must not set the integration active after this.
    if (d_.runs && d_.runs->AbortRun(id))
      d_.logger.info("[DeactivateIntegration] Run em curso abortado para {}", id);
    if (auto r = d_.integrations.UpdateStatus(id, "inactive"); !r) {
      d_.logger.error("[DeactivateIntegration] Error: {}", r.error());
      return Response::error(500, r.error().message);
    }
    d_.logger.info("[DeactivateIntegration] Integration {} deactivated", id);
    return Response::json(200, {{"success", true}, {"message", "Integration deactivated"}});
  }

  Response stats(Request& req) {
    if (!d_.runs) return Response::error(503, "Sync worker not available");
    const std::string id = req.param("id");
    // Four reads one after the other: one read connection for them all.
    ReadTogether together;
    auto stats = d_.runs->GetSyncStats(id);
    if (!stats) {
      d_.logger.error("[GetSyncStats] Error: {}", stats.error());
      return Response::error(500, stats.error().message);
    }
    auto integ = d_.integrations.GetByID(id);
    if (!integ) return Response::error(404, "Integration not found");
    bool allDone = true;
    for (const auto& e : (*stats)["entities"]) allDone = allDone && e.value("initial_load_done", false);
    nlohmann::json out{{"integration_id", id},
                       {"status", integ->Status},
                       {"stats", *stats},
                       {"initial_load_done", allDone}};
    if (integ->LastSync) out["last_sync_at"] = formatRFC3339Local(*integ->LastSync);
    return Response::json(200, out);
  }

  Response triggerSync(Request& req) {
    const std::string id = req.param("id");
    // Taken before the status is read: a deactivation from here on refuses or
    // stops the run, which an inactive integration could never finish.
    const std::uint64_t stops = d_.runs ? d_.runs->StopCount(id) : 0;
    auto integ = d_.integrations.GetByID(id);
    if (!integ) return Response::error(404, "Integration not found");
    if (!d_.runs) return Response::error(503, "Sync worker not available");
    // The uploader serves only active integrations, so a run registered here
    // could never finish.
    if (integ->Status != "active") return Response::error(409, kInactive);
    if (d_.runs->IsRunActive(id)) {
      d_.logger.warn("[TriggerSync] Sincronização já em andamento para {}", id);
      return Response::error(409, kRunActiveSync);
    }
    auto conn = d_.connections.GetByID(integ->ConnectionID);
    if (!conn) return Response::error(400, "Connection not found");
    auto opened = d_.openErp(*conn, integ->Database, bounded());
    if (!opened) return Response::error(400, "Failed to connect to database: " + opened.error().message);
    erp::ClosingDB erp(*opened);
    // Without control rows every entity's batches go as an initial load. The queue
    // rows are replaced entity by entity inside the run, each in the transaction
    // that queues the new ones: a stop midway never leaves an entity with none.
    if (auto cleared = d_.cdc.queue().ClearSyncControl(id); !cleared) {
      d_.logger.error("[TriggerSync] Falha ao limpar fila antes da carga inicial de {}: {}", id, cleared.error());
      return Response::error(500, "Falha ao preparar a carga inicial: " + cleared.error().message);
    }
    d_.logger.info("[TriggerSync] Fila de {} será substituída entidade por entidade na carga inicial", id);
    if (auto r = d_.runs->TriggerInitialLoad(id, *erp, QueueContext{.replace = true}, stops); !r) {
      if (r.error().is(kRunInProgress)) {
        d_.logger.warn("[TriggerSync] Race: sincronização iniciada por outro caller para {}", id);
        return Response::error(409, kRunActiveSync);
      }
      d_.logger.error("[TriggerSync] Error: {}", r.error());
      return Response::error(500, r.error().message);
    }
    return Response::json(200, {{"success", true}, {"message", "Sync triggered"}});
  }

  Response manualSync(Request& req) {
    auto body = req.bindJSON();
    if (!body) return Response::invalidBody();
    bool bad = false;
    const std::string entity = field<std::string>(*body, "entity_type", "", bad).value_or("");
    const auto recordIds = field<std::vector<std::string>>(*body, "record_ids", {}, bad).value_or(std::vector<std::string>{});
    if (bad) return Response::invalidBody();
    const std::string id = req.param("id");
    auto integ = d_.integrations.GetByID(id);
    if (!integ) return Response::error(404, "Integration not found");
    if (d_.runs && d_.runs->IsRunActive(id)) {
      d_.logger.warn("[ManualSync] Sincronização já em andamento para {} — bloqueando manual sync", id);
      return Response::error(409, kRunActiveManual);
    }
    auto conn = d_.connections.GetByID(integ->ConnectionID);
    if (!conn) return Response::error(400, "Connection not found");
    auto opened = d_.openErp(*conn, integ->Database, bounded());
    if (!opened) return Response::error(400, "Failed to connect to database: " + opened.error().message);
    erp::ClosingDB erp(*opened);
    // Listed record ids take the same road as their entity type: the readers
    // select by entity type, and the checksum dedupe keeps unchanged records
    // of a change pass out of the queue.
    (void)recordIds;
    if (entity.empty() || entity == "all") {
      if (!d_.poller) return Response::error(500, "Failed to poll changes: change poller not available");
      if (auto r = d_.poller->PollChanges(id, *erp, Since::Zero()); !r)
        return Response::error(500, "Failed to poll changes: " + r.error().message);
    } else {
      if (!validEntityTypes(entity)) return Response::error(400, "entity_type inválido: " + entity);
      if (auto r = d_.cdc.loaders().QueueInitialLoad(id, *erp, entity, getTableNameForEntity(entity)); !r)
        return Response::error(500, "Failed to queue sync: " + r.error().message);
    }
    return Response::json(200, {{"success", true}, {"message", "Manual sync queued"}});
  }

  Response syncEntity(Request& req) {
    auto body = req.bindJSON();
    if (!body) return Response::invalidBody();
    bool bad = false;
    const std::string entity = field<std::string>(*body, "entity_type", "", bad).value_or("");
    const bool force = field<bool>(*body, "force", false, bad).value_or(false);
    if (bad) return Response::invalidBody();
    if (entity.empty()) return Response::error(400, "entity_type é obrigatório");
    if (!validEntityTypes(entity)) return Response::error(400, "entity_type inválido: " + entity);
    const std::string id = req.param("id");
    auto integ = d_.integrations.GetByID(id);
    if (!integ) return Response::error(404, "Integration not found");
    // Clearing rows that a running run has counted would leave it unfinishable.
    if (force && d_.runs && d_.runs->IsRunActive(id)) return Response::error(409, kRunActiveManual);
    auto conn = d_.connections.GetByID(integ->ConnectionID);
    if (!conn) return Response::error(400, "Connection not found");
    auto opened = d_.openErp(*conn, integ->Database, bounded());
    if (!opened) return Response::error(400, "Failed to connect to database: " + opened.error().message);
    erp::ClosingDB erp(*opened);
    d_.logger.info("[SyncEntity] Iniciando sync manual de {} para integração {} (force={})", entity, id, force);
    // With force the entity's rows are removed in the same transaction that queues
    // the new ones, so a failed re-read keeps the old rows.
    if (force) d_.logger.info("[SyncEntity] Modo force ativado - removendo registros existentes de {} da fila", entity);
    // A forced re-read is logged as a run of its own, so one cut by a stop of the
    // agent is done again at the next start.
    auto reread = [&]() -> Result<> {
      if (force && d_.runs) return d_.runs->ForcedReread(id, *erp, entity, getTableNameForEntity(entity));
      return d_.cdc.loaders().QueueInitialLoad(id, *erp, entity, getTableNameForEntity(entity),
                                               QueueContext{.replace = force});
    };
    if (auto r = reread(); !r) {
      d_.logger.error("[SyncEntity] Erro ao sincronizar {}: {}", entity, r.error());
      return Response::error(500, r.error().message);
    }
    const std::int64_t queued = d_.runs ? d_.runs->CountQueuedForIntegrationAndEntity(id, entity) : 0;
    return Response::json(200, {{"success", true},
                                {"entity_type", entity},
                                {"message", "Sincronização iniciada"},
                                {"queued_count", queued}});
  }

  template <class T>
  static Response list(const Result<std::vector<T>>& rows, bool emptyAsNull) {
    if (rows->empty() && emptyAsNull) return Response::json(200, nullptr);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : *rows) out.push_back(r);
    return Response::json(200, out);
  }

  Response integrationLogs(Request& req) {
    const int limit = http::parseLimit(req.queryParam("limit"), 100, 500);
    auto rows = d_.syncLogger.GetLogs(req.param("id"), limit, req.queryParam("level"));
    if (!rows) {
      d_.logger.error("[GetSyncLogs] Error: {}", rows.error());
      return Response::error(500, rows.error().message);
    }
    return list(rows, true);
  }

  Response integrationRuns(Request& req) {
    const int limit = http::parseLimit(req.queryParam("limit"), 30, 200);
    // The run list and then a read per run: one read connection for them all.
    ReadTogether together;
    auto rows = d_.syncLogger.GetRuns(req.param("id"), limit);
    if (!rows) {
      d_.logger.error("[GetRuns] Error: {}", rows.error());
      return Response::error(500, rows.error().message);
    }
    return list(rows, false);
  }

  Response runDetails(Request& req) {
    const int limit = http::parseLimit(req.queryParam("limit"), 500, kMaxRunDetailRows);
    auto rows = d_.syncLogger.GetRunDetails(req.param("syncId"), limit);
    if (!rows) {
      d_.logger.error("[GetRunDetails] Error: {}", rows.error());
      return Response::error(500, rows.error().message);
    }
    return list(rows, true);
  }

  Response recentLogs(Request& req) {
    const int limit = http::parseLimit(req.queryParam("limit"), 100, 500);
    auto rows = d_.syncLogger.GetRecentLogs(limit);
    if (!rows) {
      d_.logger.error("[GetAllRecentSyncLogs] Error: {}", rows.error());
      return Response::error(500, rows.error().message);
    }
    return list(rows, true);
  }

  InstallTriggersDeps installDeps() {
    InstallTriggersDeps deps;
    deps.engine = &d_.cdc;
    deps.logger = &d_.logger;
    deps.findIntegration = [this](const std::string& id) -> std::optional<InstallTriggersDeps::Integration> {
      auto integ = d_.integrations.GetByID(id);
      if (!integ) return std::nullopt;
      return InstallTriggersDeps::Integration{integ->ConnectionID, integ->Database};
    };
    deps.connectionExists = [this](const std::string& id) { return d_.connections.GetByID(id).has_value(); };
    deps.openERP = [this](const std::string& id) -> Result<std::shared_ptr<erp::DB>> {
      auto integ = d_.integrations.GetByID(id);
      if (!integ) return fail(integ.error());
      auto conn = d_.connections.GetByID(integ->ConnectionID);
      if (!conn) return fail(conn.error());
      return d_.openErp(*conn, integ->Database, bounded());
    };
    return deps;
  }

 private:
  ErpOpenOptions bounded() const { return ErpOpenOptions{.lockWait = d_.erpLockWait}; }

  SyncRoutesDeps d_;
};

}  // namespace

void registerSyncRoutes(http::Router& router, SyncRoutesDeps deps) {
  auto h = std::make_shared<SyncHandlers>(std::move(deps));
  const std::string p = "/api/v1";
  router.post(p + "/integrations/:id/activate", [h](Request& r) { return h->activate(r); });
  router.post(p + "/integrations/:id/deactivate", [h](Request& r) { return h->deactivate(r); });
  router.get(p + "/integrations/:id/stats", [h](Request& r) { return h->stats(r); });
  router.post(p + "/integrations/:id/sync", [h](Request& r) { return h->triggerSync(r); });
  router.post(p + "/integrations/:id/manual-sync", [h](Request& r) { return h->manualSync(r); });
  router.post(p + "/integrations/:id/sync-entity", [h](Request& r) { return h->syncEntity(r); });
  router.get(p + "/integrations/:id/logs", [h](Request& r) { return h->integrationLogs(r); });
  router.get(p + "/integrations/:id/runs", [h](Request& r) { return h->integrationRuns(r); });
  router.get(p + "/sync/runs/:syncId", [h](Request& r) { return h->runDetails(r); });
  router.get(p + "/sync/logs", [h](Request& r) { return h->recentLogs(r); });
  registerInstallTriggersRoutes(router, h->installDeps(), p);
}

}  // namespace livanto::admin
