#include "admin/reconcile_route.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "admin/admin_password.h"
#include "base/logger.h"
#include "capture/reconcile.h"

namespace livanto::admin {
namespace {

struct ReconcileRequest {
  std::string password;
  std::string type;
  std::optional<std::int64_t> bufferHours;
};

// A field absent or null keeps its zero value; any other type than the field's
// own refuses the body, as does a negative or fractional "buffer_hours".
std::optional<ReconcileRequest> readRequest(const nlohmann::json& j) {
  ReconcileRequest r;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("password", r.password) || !text("type", r.type)) return std::nullopt;
  if (auto it = j.find("buffer_hours"); it != j.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      r.bufferHours = static_cast<std::int64_t>(v);
    } else if (it->is_number_integer()) {
      r.bufferHours = it->get<std::int64_t>();
    } else {
      return std::nullopt;
    }
    if (*r.bufferHours < 0) return std::nullopt;
  }
  return r;
}

}  // namespace

void registerReconcileRoutes(http::Router& router, ReconcileRouteDeps deps, const std::string& prefix) {
  router.post(prefix + "/integrations/:id/reconcile", [deps](http::Request& req) -> http::Response {
    auto j = req.bindJSON();
    if (!j) return http::Response::error(400, "corpo inválido");
    auto body = readRequest(*j);
    if (!body) return http::Response::error(400, "corpo inválido");

    const std::string peer = peerIP(req.remoteAddr);
    switch (deps.password.check(body->password, peer)) {
      case PasswordVerdict::Throttled:
        deps.logger.warn("[reconcile] tentativa recusada: limite de tentativas (remote={})", peer);
        return http::Response::error(429, kTooManyAttempts);
      case PasswordVerdict::Wrong:
        deps.logger.warn("[reconcile] tentativa com senha incorreta (remote={})", peer);
        return http::Response::error(401, "Senha de administrador incorreta");
      case PasswordVerdict::Accepted:
        break;
    }

    auto r = deps.reconciler.runReconcileSnapshot(req.param("id"), body->type, body->bufferHours);
    if (!r) return http::Response::error(r.error().status, r.error().message);
    // Relayed as it came. A body that is not JSON (a proxy's HTML error page, a
    // text) goes out as plain text, and no browser may take it for a page of the
    // dashboard's origin.
    http::Response out =
        http::Response::text(r->status, std::move(r->body), r->json ? "application/json" : "text/plain; charset=utf-8");
    out.setHeader("X-Content-Type-Options", "nosniff");
    return out;
  });
}

}  // namespace livanto::admin
