#include "admin/reset_route.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "base/logger.h"
#include "store/integration_registry.h"

namespace livanto::admin {
namespace {

using http::Request;
using http::Response;

// Children before parents, so no foreign key is left pointing at a removed row;
// the integrations go through their registry between the two halves.
constexpr std::array<std::string_view, 5> kDeleteBefore = {"sync_logs_detail", "sync_logs", "sync_queue",
                                                           "sync_control", "worker_credentials"};
constexpr std::string_view kIntegrations = "integrations";
constexpr std::array<std::string_view, 2> kDeleteAfter = {"sync_profiles", "connections"};
constexpr std::array<std::string_view, 8> kReportOrder = {
    "worker_credentials", "connections", "integrations", "sync_profiles",
    "sync_queue",         "sync_control", "sync_logs",   "sync_logs_detail"};

// The emptied tables' automatic numbering starts again. A store without an
// AUTOINCREMENT table has no sqlite_sequence: that changes nothing, so the
// outcome is not looked at.
void resetNumbering(SQLite::Database& db) {
  try {
    db.exec(
        "DELETE FROM sqlite_sequence WHERE name IN ('sync_queue','sync_control','sync_logs','sync_logs_detail',"
        "'integrations','sync_profiles','connections','worker_credentials')");
  } catch (const std::exception&) {
  }
}

}  // namespace

Result<ResetReport> resetLocalState(IntegrationManager& integrations, Logger& logger) {
  std::map<std::string_view, std::int64_t> removed;
  std::vector<std::pair<std::string_view, std::string>> missing;
  auto empty = [&](std::span<const std::string_view> tables) {
    return [&, tables](SQLite::Database& db) -> Result<> {
      for (std::string_view table : tables) {
        try {
          removed[table] = db.exec("DELETE FROM " + std::string(table));
        } catch (const std::exception& e) {
          // A missing table has nothing to empty; anything else (a constraint, a
          // trigger, a full disk) must not leave the store half reset.
          const std::string why = e.what();
          if (!why.starts_with("no such table")) return fail(Error(why));
          missing.emplace_back(table, why);
          removed[table] = 0;
        }
      }
      return {};
    };
  };
  // One transaction, and the registry's counts follow it before it answers.
  auto after = [emptyAfter = empty(kDeleteAfter)](SQLite::Database& db) -> Result<> {
    if (auto r = emptyAfter(db); !r) return r;
    resetNumbering(db);
    return {};
  };
  auto n = integrations.DeleteAll(empty(kDeleteBefore), after);
  if (!n) return fail(wrap("reset falhou", n.error()));
  removed[kIntegrations] = *n;
  for (const auto& [table, why] : missing)
    logger.warn("[Reset] DELETE FROM {} falhou: {} (tabela pode não existir)", table, why);
  auto logRemoved = [&](std::string_view table) {
    if (std::none_of(missing.begin(), missing.end(), [&](const auto& m) { return m.first == table; }))
      logger.info("[Reset] {} — {} linhas removidas", table, removed[table]);
  };
  for (std::string_view table : kDeleteBefore) logRemoved(table);
  logRemoved(kIntegrations);
  for (std::string_view table : kDeleteAfter) logRemoved(table);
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
    // connection that the transaction would hold, and it stops the run's load,
    // which holds that connection while it writes, at its next block of rows.
    // The list is read on a read connection, so it never waits for that load.
    auto all = d.integrations.GetAll();
    if (!all) return Response::error(500, "reset falhou: " + all.error().message);
    if (d.abortRun)
      for (const auto& i : *all) d.abortRun(i.ID);

    auto report = resetLocalState(d.integrations, d.logger);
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
