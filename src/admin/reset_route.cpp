#include "admin/reset_route.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "base/logger.h"
#include "store/store.h"

namespace livanto::admin {
namespace {

using http::Request;
using http::Response;

// Children before parents, so no foreign key is left pointing at a removed row.
constexpr std::array<std::string_view, 8> kDeleteOrder = {
    "sync_logs_detail", "sync_logs", "sync_queue", "sync_control", "worker_credentials", "integrations",
    "sync_profiles",    "connections"};
constexpr std::array<std::string_view, 8> kReportOrder = {
    "worker_credentials", "connections", "integrations", "sync_profiles",
    "sync_queue",         "sync_control", "sync_logs",   "sync_logs_detail"};

Result<std::vector<std::string>> integrationIDs(Store& store) {
  auto lease = store.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), "SELECT id FROM integrations");
    std::vector<std::string> ids;
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    return ids;
  });
}

}  // namespace

Result<ResetReport> resetLocalState(Store& store, Logger& logger) {
  std::map<std::string_view, std::int64_t> removed;
  std::vector<std::pair<std::string_view, std::string>> missing;
  {
    auto tx = store.begin();
    if (!tx) return fail(wrap("reset falhou", tx.error()));
    for (std::string_view table : kDeleteOrder) {
      try {
        removed[table] = tx->db().exec("DELETE FROM " + std::string(table));
      } catch (const std::exception& e) {
        // A missing table has nothing to empty; anything else (a constraint, a
        // trigger, a full disk) must not leave the store half reset.
        const std::string why = e.what();
        if (!why.starts_with("no such table")) return fail(errorf("reset falhou: {}", why));
        missing.emplace_back(table, why);
        removed[table] = 0;
      }
    }
    if (auto r = tx->commit(); !r) return fail(wrap("reset falhou", r.error()));
  }
  for (const auto& [table, why] : missing)
    logger.warn("[Reset] DELETE FROM {} falhou: {} (tabela pode não existir)", table, why);
  for (std::string_view table : kDeleteOrder)
    if (std::none_of(missing.begin(), missing.end(), [&](const auto& m) { return m.first == table; }))
      logger.info("[Reset] {} — {} linhas removidas", table, removed[table]);
  ResetReport report;
  for (std::string_view table : kReportOrder) report.emplace_back(std::string(table), removed[table]);
  return report;
}

void registerResetRoute(http::Router& router, ResetRouteDeps deps) {
  router.post("/api/v1/admin/reset", [d = std::move(deps)](Request& req) {
    auto body = req.bindJSON();
    if (!body) return Response::error(400, "Corpo da requisição inválido");
    std::string password;
    if (auto it = body->find("password"); it != body->end() && !it->is_null()) {
      if (!it->is_string()) return Response::error(400, "Corpo da requisição inválido");
      password = it->get<std::string>();
    }
    const std::string peer = peerIP(req.remoteAddr);
    switch (d.guard.check(password, peer)) {
      case PasswordVerdict::Throttled:
        d.logger.warn("[Reset] tentativa recusada: limite de tentativas (remote={})", peer);
        return Response::error(429, kTooManyAttempts);
      case PasswordVerdict::Wrong:
        d.logger.warn("[Reset] tentativa com senha incorreta (remote={})", peer);
        return Response::error(401, "Senha de administrador incorreta");
      case PasswordVerdict::Accepted:
        break;
    }
    // The runs first: an abort writes to the upload log, which needs the store's
    // connection that the transaction would hold.
    auto ids = integrationIDs(d.store);
    if (!ids) return Response::error(500, "reset falhou: " + ids.error().message);
    if (d.abortRun)
      for (const auto& id : *ids) d.abortRun(id);

    auto report = resetLocalState(d.store, d.logger);
    if (!report) {
      d.logger.error("[Reset] {}", report.error());
      return Response::error(500, report.error().message);
    }
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    for (const auto& [table, n] : *report) counts[table] = n;
    d.logger.info("[Reset] Reset completo (autorizado, remote={})", peer);
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["report"] = std::move(counts);
    answer["success"] = true;
    return Response::orderedJson(200, answer);
  });
}

}  // namespace livanto::admin
