#pragma once
// POST /api/v1/integrations/:id/install-triggers: prepares an integration's ERP for
// change capture and answers {"success", "report", "multi_company"}. The handler
// blocks on the ERP; the HTTP frame runs it on its worker pool.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "admin/http.h"
#include "base/error.h"

namespace livanto {

class CDCEngine;
class Logger;
namespace erp {
class DB;
}

struct InstallTriggersDeps {
  // What the route needs of a stored integration.
  struct Integration {
    std::string connectionId;
    std::string database;  // as stored; "" when it uses the connection's
  };
  CDCEngine* engine = nullptr;
  Logger* logger = nullptr;
  std::function<std::optional<Integration>(const std::string& integrationId)> findIntegration;
  std::function<bool(const std::string& connectionId)> connectionExists;
  // Opens the integration's ERP (its database, else the connection's); closed by the route.
  std::function<Result<std::shared_ptr<erp::DB>>(const std::string& integrationId)> openERP;
};

// Registers the route under `prefix` (normally "/api/v1").
void registerInstallTriggersRoutes(http::Router& router, InstallTriggersDeps deps,
                                   const std::string& prefix = "/api/v1");

}  // namespace livanto
