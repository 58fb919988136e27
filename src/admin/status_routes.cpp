#include "admin/status_routes.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/store.h"
#include "upload/sync_logger.h"

namespace livanto::admin {

std::string_view consistencyRating(double errorRate, std::int64_t pending) {
  if (errorRate > 10) return "critical";
  if (errorRate > 5 || pending > 100) return "warning";
  return "ok";
}

void registerStatusRoutes(http::Router& router, StatusRoutesDeps deps) {
  if (!deps.now) deps.now = [] { return std::chrono::system_clock::now(); };

  router.post("/api/v1/update/apply", [deps](http::Request&) {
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
    auto lease = deps.store.read();
    auto picked = sqliteTry([&]() -> std::optional<std::string> {
      SQLite::Statement q(lease.db(), "SELECT id FROM integrations WHERE status = 'active' LIMIT 1");
      if (!q.executeStep()) return std::nullopt;
      return q.getColumn(0).getString();
    });
    if (!picked)
      return http::Response::json(500, {{"status", "error"}, {"error", "Erro ao buscar integração: " + picked.error().message}});
    if (!*picked) {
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
    nlohmann::json entities = nlohmann::json::array();
    int ok = 0, warning = 0, critical = 0;
    auto grouped = sqliteTry([&] {
      SQLite::Statement q(lease.db(),
                          "SELECT entity_type, COUNT(*) as total, COUNT(CASE WHEN status = 'pending' THEN 1 END) as "
                          "pending, COUNT(CASE WHEN status = 'completed' THEN 1 END) as completed, COUNT(CASE WHEN "
                          "status = 'error' THEN 1 END) as errors, MAX(created_at) as last_sync FROM sync_queue WHERE "
                          "integration_id = ? GROUP BY entity_type");
      q.bind(1, **picked);
      while (q.executeStep()) {
        const std::int64_t total = q.getColumn(1).getInt64();
        const std::int64_t pending = q.getColumn(2).getInt64();
        const std::int64_t errors = q.getColumn(4).getInt64();
        const double rate = total > 0 ? static_cast<double>(errors) / static_cast<double>(total) * 100 : 0.0;
        std::string lastSync;
        if (!q.getColumn(5).isNull())
          if (auto t = parseSQLiteTime(q.getColumn(5).getString())) lastSync = formatRFC3339Local(*t);
        const std::string_view rating = consistencyRating(rate, pending);
        (rating == "critical" ? critical : rating == "warning" ? warning : ok)++;
        entities.push_back({{"entity_type", q.getColumn(0).getString()},
                            {"queue_total", total},
                            {"queue_pending", pending},
                            {"queue_completed", q.getColumn(3).getInt64()},
                            {"queue_errors", errors},
                            {"error_rate", rate},
                            {"last_sync", lastSync},
                            {"status", rating}});
      }
    });
    if (!grouped)
      return http::Response::json(500, {{"status", "error"}, {"error", "Erro ao consultar fila: " + grouped.error().message}});
    const auto count = static_cast<std::int64_t>(entities.size());
    return http::Response::json(
        200, {{"status", "success"},
              {"data",
               {{"checked_at", checkedAt},
                {"integration_id", **picked},
                {"entities", std::move(entities)},
                {"summary",
                 {{"total_entities", count}, {"entities_ok", ok}, {"entities_warning", warning}, {"entities_critical", critical}}}}}});
  });
}

}  // namespace livanto::admin
