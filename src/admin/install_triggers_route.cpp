/*
 * Runs the whole preparation of one ERP inside a single request: find the integration, check its
 * connection, open the ERP, set up the capture tables, then install the triggers. Each step needs
 * the one before it, and the first failure ends the request. Problems up to the opening answer 404
 * or 400, later ones are logged and answer 500.
 */
#include "admin/install_triggers_route.h"

#include "capture/cdc_engine.h"
#include "capture/trigger_installer.h"
#include "erp/erp.h"
#include "base/logger.h"
#include "base/json_text.h"

namespace livanto {

// The handler keeps its own copy of `deps`; the engine and logger behind its pointers must be set
// and outlive the router.
void registerInstallTriggersRoutes(http::Router& router, InstallTriggersDeps deps, const std::string& prefix) {
  router.post(prefix + "/integrations/:id/install-triggers", [deps](http::Request& req) -> http::Response {
    const std::string id = req.param("id");
    auto integ = deps.findIntegration(id);
    if (!integ) return http::Response::error(404, "Integration not found");
    if (!deps.connectionExists(integ->connectionId)) return http::Response::error(400, "Connection not found");
    auto opened = deps.openERP(id);
    if (!opened) return http::Response::error(400, "Failed to connect: " + opened.error().message);
    // The ERP connection is this request's own; it is closed on every way out.
    erp::ClosingDB erp(*opened);

    if (auto r = deps.engine->SetupCDCTablesOnClient(*erp); !r) {
      deps.logger->error("[InstallTriggers] Falha ao garantir sync_queue: {}", r.error());
      return http::Response::error(500, r.error().message);
    }
    // A failure here does not undo the table setup above.
    auto report = deps.engine->InstallTriggersOnClient(*erp);
    if (!report) {
      deps.logger->error("[InstallTriggers] Erro: {}", report.error());
      return http::Response::error(500, report.error().message);
    }
    // Only reported, after the triggers are in place: a check that fails counts as false and does
    // not fail the request.
    const bool multi = deps.engine->IsMultiCompany(*erp).value_or(false);
    deps.logger->info(
        "[InstallTriggers] Integração {} (banco {}): {} colunas + {} triggers criadas, {} triggers já existentes, "
        "multi-empresa={}",
        id, integ->database, report->TimestampColumns.size(), report->TriggersCreated.size(),
        report->TriggersSkipped.size(), multi);
    // The ordered type writes the keys in the order they are set here.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["success"] = true;
    body["report"] = toJSON(*report);
    body["multi_company"] = multi;
    return http::Response::text(200, toJsonText(body), "application/json; charset=utf-8");
  });
}

}  // namespace livanto
