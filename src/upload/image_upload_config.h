#pragma once
// What a picture job needs of its integration: the worker identity that uploads
// it and the ERP settings that say where the picture is read from.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace livanto {

class ConnectionManager;
class IntegrationManager;
class WorkerCredentials;

struct ImageUploadConfig {
  std::string WorkerID;    // decimal
  std::string WorkerKey;   // plain text; never logged or answered
  std::string APIBaseURL;  // the central URL stored with the credentials
  std::string DatabaseName;
  std::string NorvixImagePath;
  std::string NorvixImageURL;
};

// Integration id to its configuration; nullopt when there is none.
using ImageUploadResolver = std::function<std::optional<ImageUploadConfig>(std::string_view integrationID)>;

// None for an empty id, for credentials that cannot be read, are missing, have no
// key or worker id 0, and for an integration or connection that cannot be read.
// DatabaseName is the integration's database, else the connection's; the picture
// folder and URL are the connection's.
std::optional<ImageUploadConfig> resolveImageUploadConfig(WorkerCredentials& credentials,
                                                          IntegrationManager& integrations,
                                                          ConnectionManager& connections,
                                                          std::string_view integrationID);

}  // namespace livanto
