#pragma once
// POST /api/v1/integrations/:id/reconcile: the operator's deleted-orders
// reconciliation. The body {"password", "type"?, "buffer_hours"?} must carry the
// admin password (no built-in value: while none is configured every call is
// refused); a wrong one is logged with the caller's socket address and counts
// towards that peer's limit. The snapshot's failures answer their status with
// {"error"}; otherwise the central service's status and body are relayed as they
// came: a JSON body as application/json, any other (text, HTML, nothing) as
// text/plain, always with nosniff. The handler blocks on the ERP and the central
// service; the HTTP frame runs it on its worker pool.
#include <string>

#include "admin/http.h"

namespace livanto {

class Logger;
class Reconciler;

namespace admin {

class AdminPasswordGuard;

struct ReconcileRouteDeps {
  Logger& logger;
  AdminPasswordGuard& password;
  Reconciler& reconciler;
};

void registerReconcileRoutes(http::Router& router, ReconcileRouteDeps deps, const std::string& prefix = "/api/v1");

}  // namespace admin
}  // namespace livanto
