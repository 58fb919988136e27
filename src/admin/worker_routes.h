#pragma once
// The worker routes of the admin API: enrol an integration at the central service
// with an install token, show its worker, and forget it locally.
//
//   POST   /api/v1/integrations/:id/register-worker
//   GET    /api/v1/integrations/:id/worker
//   DELETE /api/v1/integrations/:id/worker
//
// Enrolment calls the central service synchronously (up to 30 s), so the
// listener must run these handlers off its I/O threads. The install token goes to
// the central service only; the issued API key is stored sealed and appears in no
// answer and no log line.
#include <chrono>
#include <functional>
#include <string>

#include "admin/http.h"
#include "base/error.h"

namespace livanto {

class HttpClient;
class Logger;
class WorkerCredentials;
namespace platform {
class MachineIdentity;
}

// What enrolment reads of an integration and its ERP connection; the Server
// adapts its registries to these.
struct WorkerIntegration {
  std::string ID;
  std::string Name;
  std::string Database;
  std::string ServerURL;
  std::string ConnectionID;
};

struct WorkerConnection {
  std::string Type;
  std::string Host;
  int Port = 0;
  std::string APIURL;
};

struct WorkerRouteDeps {
  Logger& logger;
  WorkerCredentials& credentials;
  platform::MachineIdentity& machine;
  const HttpClient& http;
  std::function<Result<WorkerIntegration>(const std::string& id)> loadIntegration;
  std::function<Result<WorkerConnection>(const std::string& id)> loadConnection;
  std::chrono::milliseconds enrolmentTimeout = std::chrono::seconds(30);
};

void registerWorkerRoutes(http::Router& router, WorkerRouteDeps deps);

// A central reply body as it may be logged: cut to its first 200 bytes, then
// every value of a key or token field in them masked.
std::string LoggableCentralBody(std::string_view body);

}  // namespace livanto
