#include "app/server.h"

#include <iostream>

#include "admin/admin_password.h"
#include "admin/connection_routes.h"
#include "admin/dashboard_files.h"
#include "admin/health.h"
#include "admin/image_upload_routes.h"
#include "admin/http_server.h"
#include "admin/log_stream.h"
#include "admin/status_routes.h"
#include "admin/sync_routes.h"
#include "admin/ws_hub.h"
#include "admin/metrics_routes.h"
#include "admin/profile_routes.h"
#include "admin/queue_routes.h"
#include "admin/reconcile_route.h"
#include "admin/reset_route.h"
#include "admin/sync_log_routes.h"
#include "admin/update_health.h"
#include "admin/worker_routes.h"
#include "capture/cdc_engine.h"
#include "capture/nightly_resync.h"
#include "capture/poll_changes.h"
#include "capture/poll_dispatcher.h"
#include "capture/purge_dispatcher.h"
#include "capture/reader_frame.h"
#include "capture/readers/registry.h"
#include "capture/reconcile.h"
#include "inbound/inbound_dispatchers.h"
#include "inbound/pending_invoices.h"
#include "central/central_api.h"
#include "store/cipher.h"
#include "store/connection_registry.h"
#include "erp/erp_opener.h"
#include "central/heartbeat_dispatcher.h"
#include "central/http_client.h"
#include "store/integration_registry.h"
#include "base/logger.h"
#include "base/timer_queue.h"
#include "store/store.h"
#include "central/update_state.h"
#include "central/updater.h"
#include "central/worker_credentials.h"
#include "platform/machine_identity.h"
#include "upload/image_upload_config.h"
#include "upload/image_uploader.h"
#include "upload/initial_load_runs.h"
#include "upload/run_resumer.h"
#include "upload/sync_logger.h"
#include "upload/sync_worker.h"

namespace livanto {

Server::Server(Logger& logger, Config cfg)
    : logger_(logger), cfg_(std::move(cfg)), mode_(cfg_.Mode), broadcaster_(std::make_shared<NoopBroadcaster>()) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(Logger& logger, const Config& cfg) {
  std::unique_ptr<Server> s(new Server(logger, cfg));

  // 1. HTTP frame: the listener is made now and binds only in Start.
  s->http_ = std::make_unique<http::HttpServer>(
      logger, [srv = s.get()](http::Request& r) { return srv->handle(r); },
      http::HttpServer::Options{.runInline = admin::isHealthCheck});

  // Process-wide helpers the later steps share.
  s->httpClient_ = std::make_unique<HttpClient>();
  s->machine_ = std::make_unique<platform::MachineIdentity>();
  s->updateState_ = std::make_unique<UpdateState>();
  s->updater_ = std::make_unique<Updater>(UpdaterDeps{
      .logger = logger, .http = *s->httpClient_, .executablePath = {}, .startDetached = {}, .buildVersion = {}, .now = {}});

  // 2. Confirmation of a just-applied self-update.
  confirmAppliedAtStart(*s->updater_, logger, std::string(kBuildVersion));

  // 3. Middleware, in the order every request passes it.
  s->pipeline_ = http::AdminPipeline(logger, s->cfg_, std::cout, s->requestLogMu_);

  // 4. Field cipher.
  auto cipher = Cipher::New(s->cfg_.EncryptionKey);
  if (!cipher) return fail(wrap("inicializar cipher", cipher.error()));
  s->cipher_ = std::make_unique<Cipher>(std::move(*cipher));

  // 5. The store and its schema.
  auto store = InitDatabase(s->cfg_.DBPath, logger);
  if (!store) return fail(store.error());
  s->store_ = std::move(*store);
  {
    Lease l = s->store_->lease();
    if (auto r = inbound::migratePendingInvoices(l.db()); !r) return fail(r.error());
  }

  // 6. Connection and integration registries, then the sealing of plain-text secrets.
  s->connManager_ = std::make_unique<ConnectionManager>(*s->store_, logger, *s->cipher_);
  s->integrationManager_ = std::make_unique<IntegrationManager>(*s->store_, logger);
  sealLegacySecretsAtStart(*s->connManager_, logger);

  // 7. CDCEngine and its local tables.
  s->cdcEngine_ = std::make_unique<CDCEngine>(*s->store_, logger);
  if (auto r = s->cdcEngine_->SetupCDCTables(); !r) return fail(r.error());
  s->queueHooks_ = std::make_unique<EngineQueueHooks>(*s->cdcEngine_);
  s->poller_ = std::make_unique<ChangePoller>(*s->cdcEngine_, ReaderEnv{*s->store_, logger, *s->queueHooks_},
                                              PollChecks{});
  registerReaders(*s->cdcEngine_, *s->poller_);

  // 8. The upload log and its table.
  s->syncLogger_ = std::make_unique<SyncLogger>(*s->store_, logger);
  if (auto r = s->syncLogger_->SetupLogTable(); !r) return fail(r.error());

  // 9. Worker credentials table.
  s->credentials_ = std::make_unique<WorkerCredentials>(*s->store_, *s->cipher_, logger);
  if (auto r = s->credentials_->SetupTable(); !r) return fail(r.error());
  logger.info("[CONFIG] Multi-integration mode: each Integration uses its own worker credentials");
  // 10. The uploader, started at once (its first tick comes after 10 s).
  {
    Server* self = s.get();
    s->syncWorker_ = std::make_unique<SyncWorker>(
        logger, s->cdcEngine_->queue(), *s->httpClient_,
        [self](std::string_view id) { return self->credentials_->LoadByIntegration(std::string(id)); },
        [self](std::string_view id) { return self->integrationManager_->UpdateLastSync(id); });
    // The initial-load runs ride on the uploader's batches.
    s->runs_ = std::make_unique<InitialLoadRuns>(logger, *s->cdcEngine_, *s->store_);
    s->runs_->SetSyncLogger(s->syncLogger_.get());
    s->runs_->SetEventBroadcaster(s->broadcaster_);
    s->syncWorker_->SetEventBroadcaster(s->broadcaster_);
    s->syncWorker_->SetSyncLogger(s->syncLogger_.get());
    s->syncWorker_->SetRunHook(s->runs_.get());
    s->syncWorker_->Start();
  }
  // 11. Dispatchers into dispatchers_, each Start()ed in order: the resumption of
  //     runs a stop cut (first, so the poll finds their integrations taken), poll,
  //     heartbeat, sales, customer, channel, purge, reconcile, nightly resync.
  Server* srv = s.get();
  const IntegrationAccess access{
      .listIntegrations = [srv] { return srv->integrationManager_->GetAll(); },
      .getIntegration = [srv](std::string_view id) { return srv->integrationManager_->GetByID(id); },
      .getConnection = [srv](std::string_view id) { return srv->connManager_->GetByID(id); },
      .openErp = openClientConnection,
  };
  s->dispatchers_.push_back(std::make_unique<RunResumer>(RunResumerDeps{
      .log = logger,
      .syncLogger = *s->syncLogger_,
      .runs = *s->runs_,
      .getIntegration = [srv](std::string_view id) { return srv->integrationManager_->GetByID(id); },
      .getConnection = [srv](std::string_view id) { return srv->connManager_->GetByID(id); },
      .openErp = [](const Connection& c, std::string_view db) { return openClientConnection(c, db); },
  }));
  s->dispatchers_.push_back(std::make_unique<PollDispatcher>(PollDispatcherDeps{
      .log = logger,
      .store = *s->store_,
      .updates = *s->updateState_,
      .poller = *s->poller_,
      .integrations = access,
      .isRunActive = [srv](std::string_view id) { return srv->runs_->IsRunActive(id); },
  }));
  s->dispatchers_.push_back(std::make_unique<HeartbeatDispatcher>(HeartbeatDeps{
      .store = *s->store_,
      .logger = logger,
      .credentials = *s->credentials_,
      .machine = *s->machine_,
      .updates = *s->updateState_,
      .http = *s->httpClient_,
      .maybeAutoUpdate = [srv](const UpdateState::Info& info) { maybeAutoUpdate(*srv->updater_, info); },
      .ticker = {},
      .startedAt = admin::processStartTime()}));
  inbound::InboundDeps inboundDeps{*s->store_,       logger, *s->integrationManager_, *s->connManager_,
                                   *s->credentials_, *s->updateState_, {}, {}};
  s->dispatchers_.push_back(std::make_unique<inbound::SalesPullerDispatcher>(inboundDeps));
  s->dispatchers_.push_back(std::make_unique<inbound::CustomerPusherDispatcher>(inboundDeps));
  s->dispatchers_.push_back(std::make_unique<inbound::ChannelPusherDispatcher>(inboundDeps));
  {
    const SettingsReader settings = s->cfg_.Settings ? s->cfg_.Settings : processEnvironment();
    s->dispatchers_.push_back(std::make_unique<PurgeDispatcher>(
        PurgeDeps{.log = logger, .store = *s->store_, .cdc = *s->cdcEngine_, .ticker = {}}));
    s->reconciler_ = std::make_unique<Reconciler>(ReconcilerDeps{
        .log = logger,
        .http = *s->httpClient_,
        .integrations = access,
        .loadCredentials = [srv](std::string_view id) { return srv->credentials_->LoadByIntegration(id); },
        .timeout = std::chrono::seconds(60),
    });
    s->dispatchers_.push_back(std::make_unique<ReconcileDispatcher>(ReconcileDispatcherDeps{
        .log = logger, .reconciler = *s->reconciler_, .settings = settings, .firstDelay = {}, .ticker = {}}));
    s->dispatchers_.push_back(std::make_unique<NightlyResyncDispatcher>(NightlyResyncDeps{
        .log = logger,
        .store = *s->store_,
        .cdc = *s->cdcEngine_,
        .updates = *s->updateState_,
        .integrations = access,
        .settings = settings,
        .isRunActive = [srv](std::string_view id) { return srv->runs_->IsRunActive(id); },
        .countQueued = [srv](std::string_view id, std::string_view entity) {
          return srv->runs_->CountQueuedForIntegrationAndEntity(id, entity);
        },
        .logInfo = [srv](std::string_view id, std::string_view msg) { (void)srv->syncLogger_->LogInfo(id, msg); },
        .logError = [srv](std::string_view id, std::string_view msg) { (void)srv->syncLogger_->LogError(id, msg); },
        .now = {},
        .firstDelay = {},
        .ticker = {},
    }));
  }
  for (auto& d : s->dispatchers_) d->Start();
  // 12. ImageUploader, started.
  s->imageUploader_ = std::make_unique<ImageUploader>(ImageUploaderDeps{
      .store = *s->store_,
      .logger = logger,
      .http = *s->httpClient_,
      .resolver = [srv](std::string_view id) { return srv->resolveImageUploadConfig(id); },
      .integrationExists =
          [srv](std::string_view id) {
            auto i = srv->integrationManager_->GetByID(id);
            return i.has_value() || !i.error().is(kNotFound);
          },
      .ticker = {},
      .now = {}});
  s->imageUploader_->Start();
  // 13. WebSocket broadcaster: replaces broadcaster_ and starts its fan-out.
  s->wsHub_ = std::make_unique<admin::WsHub>(logger, http::AllowedOrigins(s->cfg_));
  s->broadcaster_ = s->wsHub_->broadcaster();
  s->syncWorker_->SetEventBroadcaster(s->broadcaster_);
  s->runs_->SetEventBroadcaster(s->broadcaster_);
  s->wsHub_->StartBroadcaster();

  // 14. Routes, with what only they use.
  s->profileTimer_ = std::make_unique<TimerQueue>(logger, "[ExecuteSync]");
  s->passwordGuard_ = std::make_unique<admin::AdminPasswordGuard>(s->cfg_.AdminPassword);
  s->setupRoutes();
  return s;
}

void Server::setupRoutes() {
  admin::HealthDeps health{.mode = mode_,
                           .dbPath = cfg_.DBPath,
                           .startedAt = admin::processStartTime(),
                           .sources = {std::make_shared<admin::IntegrationCounts>(*integrationManager_),
                                       std::make_shared<admin::UpdateHealth>(*updateState_, *updater_)}};
  admin::registerHealthRoutes(router_, std::move(health));

  admin::registerMetricsRoutes(router_, admin::MetricsRouteDeps{.metrics = &syncWorker_->GetMetrics(), .now = {}});

  admin::registerConnectionRoutes(
      router_, admin::ConnectionRoutesDeps{
                   .connections = *connManager_,
                   .integrations = *integrationManager_,
                   .logger = logger_,
                   .abortRun = [this](const std::string& id) { runs_->AbortRun(id); },
                   .deleteCredentials = [this](const std::string& id) { return credentials_->DeleteByIntegration(id); },
                   .deleteWithQueue = [this](const std::string& id) -> Result<> {
                     if (auto n = cdcEngine_->queue().DeleteIntegration(id); !n) return fail(n.error());
                     return {};
                   },
               });

  // The sync control routes include the install-triggers route.
  admin::registerSyncRoutes(router_, admin::SyncRoutesDeps{.logger = logger_,
                                                           .integrations = *integrationManager_,
                                                           .connections = *connManager_,
                                                           .cdc = *cdcEngine_,
                                                           .syncLogger = *syncLogger_,
                                                           .runs = runs_.get(),
                                                           .poller = poller_.get(),
                                                           .openErp = {}});
  admin::registerWebSocketRoutes(router_, *wsHub_);
  admin::registerLogStreamRoutes(router_, admin::LogStreamDeps{.logger = logger_});
  admin::registerStatusRoutes(router_, admin::StatusRoutesDeps{
                                           .queue = cdcEngine_->queue(),
                                           .updates = *updateState_,
                                           .triggerUpdate = [this](const UpdateSpec& u) { updater_->TriggerAsync(u); },
                                           .now = {}});

  admin::registerReconcileRoutes(
      router_, admin::ReconcileRouteDeps{.logger = logger_, .password = *passwordGuard_, .reconciler = *reconciler_});
  admin::registerImageUploadRoutes(
      router_, admin::ImageUploadRoutesDeps{
                   .uploader = imageUploader_.get(),
                   .store = *store_,
                   .resolver = [this](std::string_view id) { return resolveImageUploadConfig(id); }});
  admin::registerResetRoute(router_, admin::ResetRouteDeps{
                                         .store = *store_,
                                         .logger = logger_,
                                         .guard = *passwordGuard_,
                                         .abortRun = [this](const std::string& id) { runs_->AbortRun(id); }});
  admin::registerQueueRoutes(router_, admin::QueueRoutesDeps{.cdc = *cdcEngine_,
                                                             .integrations = *integrationManager_,
                                                             .connections = *connManager_,
                                                             .openErp = {}});
  admin::registerSyncLogRoutes(router_,
                               admin::SyncLogRoutesDeps{.store = *store_, .credentials = *credentials_, .http = *httpClient_});
  admin::registerProfileRoutes(router_,
                               admin::ProfileRoutesDeps{.store = *store_, .logger = logger_, .timer = *profileTimer_});

  registerWorkerRoutes(router_, WorkerRouteDeps{
                                    .logger = logger_,
                                    .credentials = *credentials_,
                                    .machine = *machine_,
                                    .http = *httpClient_,
                                    .loadIntegration = [this](const std::string& id) -> Result<WorkerIntegration> {
                                      auto i = integrationManager_->GetByID(id);
                                      if (!i) return fail(i.error());
                                      return WorkerIntegration{i->ID, i->Name, i->Database, i->ServerURL,
                                                               i->ConnectionID};
                                    },
                                    .loadConnection = [this](const std::string& id) -> Result<WorkerConnection> {
                                      auto c = connManager_->GetByID(id);
                                      if (!c) return fail(c.error());
                                      return WorkerConnection{c->Type, c->Host, c->Port, c->APIURL};
                                    },
                                });

  // Routes 46-47, then, in mode "desktop" only, the dashboard's files after the table.
  admin::registerDashboardRoutes(router_);
  if (mode_ == "desktop") {
    admin::registerDashboardFallback(router_, admin::chooseDashboardFiles(logger_, admin::embeddedDashboardFiles()));
  }
}

std::optional<ImageUploadConfig> Server::resolveImageUploadConfig(std::string_view integrationID) {
  return livanto::resolveImageUploadConfig(*credentials_, *integrationManager_, *connManager_, integrationID);
}

http::Response Server::handle(http::Request& req) const {
  return pipeline_.run(req, [this](http::Request& r) { return router_.dispatch(r); });
}

Result<> Server::Listen(const std::string& addr) {
  // Without a token, a listener reachable from the network would hand the whole
  // admin API to anyone who can reach the port.
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  bool tokenSet = cfg_.LocalToken.find_first_not_of(" \t\r\n") != std::string::npos;
  if (!http::isLoopbackHost(host) && !tokenSet) {
    logger_.error(
        "[security] SYNC_BIND_HOST={} não é loopback e SYNC_LOCAL_TOKEN não está configurado — API local não "
        "iniciada",
        host);
    return fail(errorf("bind host {} refused: not loopback and SYNC_LOCAL_TOKEN is not set", host));
  }
  return http_->Listen(addr);
}

Result<> Server::Serve() { return http_->Serve(); }

unsigned short Server::port() const { return http_->port(); }

Result<> Server::Start(const std::string& addr) {
  if (auto r = Listen(addr); !r) return r;
  return Serve();
}

Result<> Server::Shutdown(std::chrono::milliseconds limit) { return http_->Shutdown(limit); }

}  // namespace livanto
