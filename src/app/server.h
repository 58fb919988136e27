#pragma once
// The composition root: builds every component of the agent in its order, owns
// them for the life of the process and wires them together. Every member is set
// inside New, before any loop or request can read it, and only read afterwards.
//
// Assembly order (a step whose component is not part of this build is absent; its
// place is marked in New):
//   1. HTTP frame (route table, listener)      2. confirm a just-applied update
//   3. middleware chain                        4. field cipher
//   5. SQLite store and its schema statements  6. connection and integration
//      registries, sealing of plain-text secrets
//   7. CDCEngine tables                        8. upload log table
//   9. worker credentials table               10. SyncWorker, started
//  11. poll, heartbeat, sales, customer, channel, purge, reconcile and nightly
//      dispatchers, each started in this order
//  12. ImageUploader, started                 13. WebSocket broadcaster
//  14. route table
// Any failure returns at once: nothing after it is built or started.
//
// Destroying a Server stops everything it started and joins every thread of it:
// the listener first (waiting for handlers still running), then the loops of
// step 11 in reverse order, the picture and record uploaders, the profile timer
// (completing the runs that wait on it), the WebSocket fan-out and a running
// self-update. The service host destroys it within its stop limit, or ends the
// process instead when that limit passes, so a stuck handler cannot hold the
// exit.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <optional>

#include "admin/http.h"
#include "admin/middleware.h"
#include "host/agent_server.h"
#include "host/config.h"
#include "base/dispatcher.h"
#include "base/error.h"
#include "base/event_broadcaster.h"
#include "base/line_writer.h"
#include "upload/image_upload_config.h"

namespace livanto {

class Logger;
class Store;
class Cipher;
class ConnectionManager;
class IntegrationManager;
class CDCEngine;
class ChangePoller;
class SyncLogger;
class SyncWorker;
class InitialLoadRuns;
class Reconciler;
class TimerQueue;
class ImageUploader;
namespace admin {
class AdminPasswordGuard;
class WsHub;
}
class WorkerCredentials;
class UpdateState;
class HttpClient;
class Updater;
namespace platform {
class MachineIdentity;
}
namespace http {
class HttpServer;
}
namespace erp {
class DB;
}

class Server : public AgentServer {
 public:
  // Assembles the agent; any failure stops assembly before the loops start.
  static Result<std::unique_ptr<Server>> New(Logger& logger, const Config& cfg);
  ~Server() override;

  // Listen then serve on "host:port" until Shutdown. A bind host that is not a
  // loopback address is refused (logged, no listener) unless a local token is set.
  Result<> Start(const std::string& addr) override;
  Result<> Shutdown(std::chrono::milliseconds limit) override;

  // Start in two halves, for callers that need the bound port (port 0) first.
  Result<> Listen(const std::string& addr);
  Result<> Serve();
  unsigned short port() const;

  Store& store() { return *store_; }
  IntegrationManager& integrations() { return *integrationManager_; }
  // Where the loops' progress and error events go: the WebSocket hub's feed.
  std::shared_ptr<EventBroadcaster> events() const { return broadcaster_; }

 private:
  Server(Logger& logger, Config cfg);
  // The assembly steps of New, in their order (numbered as above).
  void buildFrame();         // 1-3
  Result<> openStore();      // 4-6
  Result<> buildCapture();   // 7
  Result<> startUploader();  // 8-10
  void startLoops();         // 11: addCaptureLoops, heartbeat, inbound, addScheduledJobs
  void addCaptureLoops();
  void addScheduledJobs();
  void startPictures();      // 12
  void startLiveFeed();      // 13
  void setupRoutes();        // 14
  void addConnectionRoutes();
  void addWorkerRoutes();
  http::Response handle(http::Request& req) const;
  // The picture uploader's view of an integration (upload/image_upload_config.h).
  std::optional<ImageUploadConfig> resolveImageUploadConfig(std::string_view integrationID);

  Logger& logger_;
  Config cfg_;
  std::string mode_;
  http::Router router_;
  http::Pipeline pipeline_;
  // The admin listener's request lines, to standard output.
  LineWriter requestLog_{std::cout};
  std::unique_ptr<HttpClient> httpClient_;
  std::unique_ptr<platform::MachineIdentity> machine_;
  std::unique_ptr<UpdateState> updateState_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<Cipher> cipher_;
  std::unique_ptr<Store> store_;
  // The completions of profile runs wait here. Declared after the store so it is
  // stopped (completing the runs still waiting) before the store closes.
  std::unique_ptr<TimerQueue> profileTimer_;
  // The admin password of the reset and the reconciliation, and its guess limit.
  std::unique_ptr<admin::AdminPasswordGuard> passwordGuard_;
  std::unique_ptr<ConnectionManager> connManager_;
  std::unique_ptr<IntegrationManager> integrationManager_;
  std::unique_ptr<CDCEngine> cdcEngine_;
  std::unique_ptr<ChangePoller> poller_;
  std::unique_ptr<SyncLogger> syncLogger_;
  std::unique_ptr<WorkerCredentials> credentials_;
  std::unique_ptr<InitialLoadRuns> runs_;
  std::unique_ptr<admin::WsHub> wsHub_;
  std::unique_ptr<SyncWorker> syncWorker_;
  // After the registries and credentials its resolver reads, so it stops first.
  std::unique_ptr<ImageUploader> imageUploader_;
  // The uploader's events go here until the WebSocket hub replaces it (step 13).
  std::shared_ptr<EventBroadcaster> broadcaster_;
  std::unique_ptr<Reconciler> reconciler_;
  // Started loops of step 11, in their order.
  std::vector<std::unique_ptr<Dispatcher>> dispatchers_;
  std::unique_ptr<http::HttpServer> http_;
};

}  // namespace livanto
