/*
 * Answers two requests from state held elsewhere: one hands a known, downloadable update to the
 * updater, the other grades the queue of one active integration, entity by entity. Both handlers
 * capture a copy of the dependencies whose references still point at the caller's queue and update
 * state, so those must outlive the router. The check reads the active integrations, then the
 * grouped totals of the first one, then rates each group; a failure of either read ends it with a
 * 500.
 */
#include "admin/status_routes.h"

#include "capture/sync_queue.h"
#include "upload/sync_logger.h"

namespace livanto::admin {

// Both limits are exclusive: a rate of exactly 10 with nothing pending is a warning, a rate of 5
// with 100 pending is ok, and 101 pending without errors is a warning. A backlog alone never makes
// an entity critical.
std::string_view consistencyRating(double errorRate, std::int64_t pending) {
  if (errorRate > 10) return "critical";
  if (errorRate > 5 || pending > 100) return "warning";
  return "ok";
}

void registerStatusRoutes(http::Router& router, StatusRoutesDeps deps) {
  // Must come before the handlers copy deps: a default set later would not reach their copies, and
  // calling an empty std::function throws.
  if (!deps.now) deps.now = [] { return std::chrono::system_clock::now(); };

  router.post("/api/v1/update/apply", [deps](http::Request&) {
    // One snapshot serves the test, the hand-over and the answer, so the version reported is the
    // one passed on.
    const UpdateState::View view = deps.updates.Snapshot();
    if (view.known && view.info.Available && !view.info.DownloadURL.empty()) {
      if (deps.triggerUpdate)
        deps.triggerUpdate(UpdateSpec{.DownloadURL = view.info.DownloadURL,
                                      .SHA256 = view.info.SHA256,
                                      .Version = view.info.Latest,
                                      .SizeBytes = view.info.SizeBytes});
      return http::Response::json(202, {{"status", "applying"}, {"version", view.info.Latest}});
    }
    return http::Response::json(409, {{"error", "no_update_available"},
                                      {"message", "Nenhuma atualização disponível para aplicar."}});
  });

  router.get("/api/v1/consistency-check", [deps](http::Request&) {
    const std::string checkedAt = formatRFC3339Local(deps.now());
    auto active = deps.queue.activeIntegrations();
    if (!active)
      return http::Response::json(500, {{"status", "error"}, {"error", "Erro ao buscar integração: " + active.error().message}});
    if (active->empty()) {
      return http::Response::json(
          200, {{"status", "success"},
                {"data",
                 {{"account_id", nullptr},
                  {"checked_at", checkedAt},
                  {"active_devices", 0},
                  {"entities", nlohmann::json::array()},
                  {"summary", {{"total_entities", 0}, {"entities_ok", 0}, {"entities_warning", 0}, {"entities_critical", 0}}},
                  {"message", "Nenhuma integração ativa. Configure uma integração para ver estatísticas."}}}});
    }
    const std::string picked = active->front();
    auto grouped = deps.queue.entitySummaries(picked);
    if (!grouped)
      return http::Response::json(500, {{"status", "error"}, {"error", "Erro ao consultar fila: " + grouped.error().message}});
    nlohmann::json entities = nlohmann::json::array();
    int ok = 0, warning = 0, critical = 0;
    for (const auto& e : *grouped) {
      // The casts keep the fraction: 3 errors in 40 rows give 7.5, a warning. A group without rows
      // rates 0 instead of dividing by zero.
      const double rate = e.total > 0 ? static_cast<double>(e.errors) / static_cast<double>(e.total) * 100 : 0.0;
      std::string lastSync;
      // A missing or unreadable time leaves last_sync an empty string; it does not fail the check.
      if (e.newestCreatedAt)
        if (auto t = parseSQLiteTime(*e.newestCreatedAt)) lastSync = formatRFC3339Local(*t);
      const std::string_view rating = consistencyRating(rate, e.pending);
      (rating == "critical" ? critical : rating == "warning" ? warning : ok)++;
      entities.push_back({{"entity_type", e.entityType},
                          {"queue_total", e.total},
                          {"queue_pending", e.pending},
                          {"queue_completed", e.completed},
                          {"queue_errors", e.errors},
                          {"error_rate", rate},
                          {"last_sync", lastSync},
                          {"status", rating}});
    }
    // Taken before entities is moved into the answer, after which its size could not be relied on.
    const auto count = static_cast<std::int64_t>(entities.size());
    return http::Response::json(
        200, {{"status", "success"},
              {"data",
               {{"checked_at", checkedAt},
                {"integration_id", picked},
                {"entities", std::move(entities)},
                {"summary",
                 {{"total_entities", count}, {"entities_ok", ok}, {"entities_warning", warning}, {"entities_critical", critical}}}}}});
  });
}

}  // namespace livanto::admin
