/*
 * Chains three lookups, credentials, then the integration, then the connection that integration
 * names, into one flat configuration, stopping at the first that yields nothing.
 */
#include "upload/image_upload_config.h"

#include "central/worker_credentials.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"

namespace livanto {

std::optional<ImageUploadConfig> resolveImageUploadConfig(WorkerCredentials& credentials,
                                                          IntegrationManager& integrations,
                                                          ConnectionManager& connections,
                                                          std::string_view integrationID) {
  if (integrationID.empty()) return std::nullopt;
  auto creds = credentials.LoadByIntegration(integrationID);
  // The outer test catches a failed load, the inner one a load that found no credentials.
  if (!creds || !*creds || (*creds)->APIKey.empty() || (*creds)->WorkerID == 0) return std::nullopt;
  auto integration = integrations.GetByID(integrationID);
  if (!integration) return std::nullopt;
  auto connection = connections.GetByID(integration->ConnectionID);
  if (!connection) return std::nullopt;
  return ImageUploadConfig{
      .WorkerID = std::to_string((*creds)->WorkerID),
      .WorkerKey = (*creds)->APIKey,
      .APIBaseURL = (*creds)->CentralAPIURL,
      .DatabaseName = integration->Database.empty() ? connection->Database : integration->Database,
      .NorvixImagePath = connection->NorvixImagePath,
      .NorvixImageURL = connection->NorvixImageURL,
  };
}

}  // namespace livanto
