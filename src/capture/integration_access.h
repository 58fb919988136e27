#pragma once
// What the scheduled jobs of change capture reach of the registries and the ERP
// opener, handed in by the Server (tests hand in their own). Each function is
// safe to call from the jobs' threads.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "erp/erp.h"
#include "erp/erp_opener.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"

namespace livanto {

struct IntegrationAccess {
  std::function<Result<std::vector<Integration>>()> listIntegrations;  // newest created first
  std::function<Result<Integration>(std::string_view id)> getIntegration;
  std::function<Result<Connection>(std::string_view id)> getConnection;
  // The change polls' cursor of an integration (IntegrationManager::PollCursor
  // and SavePollCursor); only the poll loop asks for them.
  std::function<Result<std::optional<std::string>>(std::string_view id)> pollCursor = {};
  std::function<Result<>(std::string_view id, std::string_view erpTime)> savePollCursor = {};
  // Opens the named database, else the connection's own, with the options of the
  // job that asks (openClientConnection); the caller closes it.
  std::function<Result<std::shared_ptr<erp::DB>>(const Connection&, std::string_view database,
                                                 const ErpOpenOptions&)>
      openErp;
};

// The access the agent runs with: the stored registries and openClientConnection.
inline IntegrationAccess registryAccess(IntegrationManager& integrations, ConnectionManager& connections) {
  return IntegrationAccess{
      .listIntegrations = [&integrations] { return integrations.GetAll(); },
      .getIntegration = [&integrations](std::string_view id) { return integrations.GetByID(id); },
      .getConnection = [&connections](std::string_view id) { return connections.GetByID(id); },
      .pollCursor = [&integrations](std::string_view id) { return integrations.PollCursor(id); },
      .savePollCursor = [&integrations](std::string_view id,
                                        std::string_view erpTime) { return integrations.SavePollCursor(id, erpTime); },
      .openErp = openClientConnection,
  };
}

}  // namespace livanto
