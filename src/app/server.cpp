/*
 * Builds the agent's parts one after another and joins them by references, raw pointers and
 * lambdas over `this`, so a step can only use members that earlier steps have filled. The steps
 * that can fail return a Result, and New gives up at the first error, leaving the half-built
 * object to the destructor. Once it is running, a request goes from the listener through handle
 * and the middleware pipeline to the router, whose handlers share the store, the registries and
 * the capture queue with the background loops. Teardown goes the other way: whatever calls into a
 * part is stopped before that part.
 */
#include "app/server.h"

#include <iostream>
#include <optional>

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
#include "inbound/entity_sync_recorder.h"
#include "inbound/inbound_dispatchers.h"
#include "central/central_api.h"
#include "store/cipher.h"
#include "store/connection_registry.h"
#include "erp/erp_opener.h"
#include "central/heartbeat_dispatcher.h"
#include "central/http_client.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/timer_queue.h"
#include "store/store.h"
#include "central/update_state.h"
#include "central/updater.h"
#include "central/worker_credentials.h"
#include "platform/machine_identity.h"
#include "platform/sockets.h"
#include "upload/image_upload_config.h"
#include "upload/image_uploader.h"
#include "upload/initial_load_runs.h"
#include "upload/run_resumer.h"
#include "upload/sync_logger.h"
#include "upload/sync_worker.h"

namespace livanto {

// mode_ reads cfg_, not the parameter, which has been moved from by then; this relies on cfg_
// being declared before mode_. The no-op broadcaster keeps broadcaster_ non-null, so the uploader
// and the runs can be handed one before the WebSocket hub exists.
Server::Server(Logger& logger, Config cfg)
    : logger_(logger), cfg_(std::move(cfg)), mode_(cfg_.Mode), broadcaster_(std::make_shared<NoopBroadcaster>()) {}

// Also runs on a partly built Server, when New returns an error. After a failed openStore, for
// example, runs_, syncWorker_ and wsHub_ are still null and dispatchers_ is empty, hence the check
// on runs_; reset on a null unique_ptr does nothing.
Server::~Server() {
  // Nothing may run while the parts it uses go: the members are destroyed in the
  // reverse of their declaration only after this has stopped every thread.
  // A run waiting for the store to take its load gives up, so its request ends.
  if (runs_) runs_->Stop();
  // The route handlers hold references and raw pointers to nearly everything below, so requests
  // have to end before the first of those parts goes.
  http_.reset();
  while (!dispatchers_.empty()) dispatchers_.pop_back();
  // Its resolver and integrationExists lambdas read the registries and credentials, which are
  // still alive here because they go only with the members.
  imageUploader_.reset();
  // Goes after the listener and the loops, because the sync routes and the queued hook of runs_
  // keep a raw pointer to it and call WakeNow. In the other direction it holds raw pointers to
  // runs_ and syncLogger_, which outlive it.
  syncWorker_.reset();
  // The profile runs that complete here may still need the store, which closes later, with the
  // members.
  profileTimer_.reset();
  // Stopped after the uploader, which sends events into the broadcaster this hub supplied.
  wsHub_.reset();
  // The HTTP client it refers to is declared before it and so is still valid while the updater
  // winds down.
  updater_.reset();
}

// The object is held by a unique_ptr from the start, so an early return runs ~Server and stops
// whatever was already started, such as the uploader of step 10. The caller gets either a fully
// wired Server or the error of the step that failed.
Result<std::unique_ptr<Server>> Server::New(Logger& logger, const Config& cfg) {
  // Plain new, because make_unique cannot reach the private constructor. The config is copied, so
  // the caller's copy need not outlive this call.
  std::unique_ptr<Server> s(new Server(logger, cfg));
  s->buildFrame();                                                  // 1-3
  if (auto r = s->openStore(); !r) return fail(r.error());          // 4-6
  if (auto r = s->buildCapture(); !r) return fail(r.error());       // 7
  if (auto r = s->startUploader(); !r) return fail(r.error());      // 8-10
  // Must follow startUploader: the loops bind references to runs_, syncLogger_ and credentials_,
  // and dereferencing them while null would be undefined.
  s->startLoops();                                                  // 11
  s->startPictures();                                               // 12
  // The uploader is already running by now, so events it sends before this step go to the no-op
  // broadcaster and are dropped.
  s->startLiveFeed();                                               // 13
  // 14. Routes, with what only they use.
  s->profileTimer_ = std::make_unique<TimerQueue>(logger, "[ExecuteSync]");
  // setupRoutes dereferences both this and profileTimer_, so the two have to exist before the
  // call. One guard instance is shared by the reset and reconcile routes.
  s->passwordGuard_ = std::make_unique<admin::AdminPasswordGuard>(s->cfg_.AdminPassword);
  // Comes last because the handlers capture parts from all the earlier steps. No request can
  // arrive meanwhile, since the listener binds only in Listen.
  s->setupRoutes();
  return s;
}

// The handler given to the listener captures `this` and looks up pipeline_ and router_ per
// request, which is why the listener can be made before either is filled.
void Server::buildFrame() {
  // 1. HTTP frame: the listener is made now and binds only in Start.
  http_ = std::make_unique<http::HttpServer>(
      logger_, [this](http::Request& r) { return handle(r); },
      http::HttpServer::Options{.runInline = admin::isHealthCheck});

  // Process-wide helpers the later steps share.
  httpClient_ = std::make_unique<HttpClient>();
  machine_ = std::make_unique<platform::MachineIdentity>();
  updateState_ = std::make_unique<UpdateState>();
  // Keeps references to the logger and the HTTP client, so httpClient_ has to be made first. It
  // also has to exist before the confirmation below, which runs before the store is opened.
  updater_ = std::make_unique<Updater>(UpdaterDeps{
      .logger = logger_, .http = *httpClient_, .executablePath = {}, .startDetached = {}, .buildVersion = {}, .now = {}});

  // 2. Confirmation of a just-applied self-update.
  confirmAppliedAtStart(*updater_, logger_, std::string(kBuildVersion));

  // 3. Middleware, in the order every request passes it.
  pipeline_ = http::AdminPipeline(logger_, cfg_, requestLog_);
}

// Order matters here: the registries take references to the store and the cipher, and sealing
// works through the connection registry. A failure leaves the later members null and ends
// assembly.
Result<> Server::openStore() {
  // 4. Field cipher.
  auto cipher = Cipher::New(cfg_.EncryptionKey);
  if (!cipher) return fail(wrap("inicializar cipher", cipher.error()));
  // Moved to the heap so its address stays fixed; connManager_ and credentials_ both keep a
  // reference to this one cipher.
  cipher_ = std::make_unique<Cipher>(std::move(*cipher));

  // 5. The store and its schema.
  auto store = InitDatabase(cfg_.DBPath, logger_);
  if (!store) return fail(store.error());
  store_ = std::move(*store);

  // 6. Connection and integration registries, then the sealing of plain-text secrets.
  connManager_ = std::make_unique<ConnectionManager>(*store_, logger_, *cipher_);
  integrationManager_ = std::make_unique<IntegrationManager>(*store_, logger_);
  // Runs before any loop or route can read a connection. It returns nothing that is checked here,
  // so its outcome does not stop assembly.
  sealLegacySecretsAtStart(*connManager_, logger_);
  return {};
}

// Needs the store from openStore. The capture queue made here is what the uploader takes its rows
// from in the next step.
Result<> Server::buildCapture() {
  // 7. CDCEngine and its local tables.
  cdcEngine_ = std::make_unique<CDCEngine>(*store_, logger_);
  // The tables are set up before the poller and the readers are attached to the engine, and a
  // failure here stops the start.
  if (auto r = cdcEngine_->SetupCDCTables(); !r) return fail(r.error());
  // The poller gets the engine's own queue and picture store through ReaderEnv, so what the
  // readers find and what the uploader sends meet in the same objects.
  poller_ = std::make_unique<ChangePoller>(
      *cdcEngine_, ReaderEnv{*store_, logger_, cdcEngine_->queue(), cdcEngine_->pictures()}, PollChecks{});
  registerReaders(*cdcEngine_, *poller_);
  return {};
}

// Builds the log, the credentials, the uploader and the runs, ties them together, and starts the
// uploader's thread only at the end. Each table is set up before anything that uses it can run.
Result<> Server::startUploader() {
  // 8. The upload log and its table.
  syncLogger_ = std::make_unique<SyncLogger>(*store_, logger_);
  // Done before syncLogger_ is handed to the runs and the uploader below, so neither can log to a
  // table that is not there yet.
  if (auto r = syncLogger_->SetupLogTable(); !r) return fail(r.error());

  // 9. Worker credentials table.
  credentials_ = std::make_unique<WorkerCredentials>(*store_, *cipher_, logger_);
  if (auto r = credentials_->SetupTable(); !r) return fail(r.error());
  logger_.info("[CONFIG] Multi-integration mode: each Integration uses its own worker credentials");

  // 10. The uploader, started at once (its first tick comes after 10 s).
  syncWorker_ = std::make_unique<SyncWorker>(
      logger_, cdcEngine_->queue(), *httpClient_,
      [this](std::string_view id) { return credentials_->LoadByIntegration(std::string(id)); },
      [this](std::string_view id) { return integrationManager_->UpdateLastSync(id); },
      UploadSettings{.batchSize = cfg_.BatchSize, .centralURL = cfg_.CentralAPIURL});
  // The initial-load runs ride on the uploader's batches.
  runs_ = std::make_unique<InitialLoadRuns>(logger_, *cdcEngine_, *integrationManager_);
  runs_->SetSyncLogger(syncLogger_.get());
  // Points into poller_, which is declared before runs_ and therefore destroyed after it.
  runs_->SetStoreFaultLog(&poller_->storeFaults());
  runs_->SetEventBroadcaster(broadcaster_);
  syncWorker_->SetEventBroadcaster(broadcaster_);
  syncWorker_->SetSyncLogger(syncLogger_.get());
  // The uploader and the runs refer to each other: the uploader reports to runs_ through this
  // hook, and runs_ wakes the uploader through the queued hook below. Both are raw pointers, valid
  // because the Server owns both sides.
  syncWorker_->SetRunHook(runs_.get());
  // A run's rows go out as soon as they are all queued, not at the next firing.
  runs_->SetQueuedHook([w = syncWorker_.get()](std::string_view) { w->WakeNow(); });
  // Kept after all the setters, so the uploader's thread never sees a missing logger, broadcaster
  // or hook.
  syncWorker_->Start();
  return {};
}

// 11. Dispatchers into dispatchers_, each Start()ed in order: the resumption of
//     runs a stop cut (first, so the poll finds their integrations taken), poll,
//     heartbeat, sales, customer, channel, purge, reconcile, nightly resync.
void Server::startLoops() {
  // Puts the run resumer and the poll at the front of dispatchers_; their place in the vector
  // decides when they start.
  addCaptureLoops();
  dispatchers_.push_back(std::make_unique<HeartbeatDispatcher>(HeartbeatDeps{
      .store = *store_,
      .logger = logger_,
      .credentials = *credentials_,
      .machine = *machine_,
      .updates = *updateState_,
      .http = *httpClient_,
      .maybeAutoUpdate = [this](const UpdateState::Info& info) { maybeAutoUpdate(*updater_, info); },
      .ticker = {},
      .startedAt = admin::processStartTime()}));
  // The ERP opener and the ticker keep their defaults (openClientConnection, every
  // period of each dispatcher).
  const inbound::InboundDeps inboundDeps{.store = *store_,
                                         .logger = logger_,
                                         .integrations = *integrationManager_,
                                         .connections = *connManager_,
                                         .credentials = *credentials_,
                                         .updates = *updateState_,
                                         .openERP = {},
                                         .ticker = {}};
  // The three inbound dispatchers are built from the same dependencies, so they share one set of
  // registries, credentials and update state.
  dispatchers_.push_back(std::make_unique<inbound::SalesPullerDispatcher>(inboundDeps));
  dispatchers_.push_back(std::make_unique<inbound::CustomerPusherDispatcher>(inboundDeps));
  dispatchers_.push_back(std::make_unique<inbound::ChannelPusherDispatcher>(inboundDeps));
  addScheduledJobs();
  // Starting in a separate pass means all the dispatchers and reconciler_ exist before the first
  // loop runs. Since vector order is start order, the pop_back loop in the destructor stops them
  // last to first.
  for (auto& d : dispatchers_) d->Start();
}

// The resumer reaches integrations and connections through lambdas rather than the registries
// themselves, and opens the ERP database through openClientConnection.
void Server::addCaptureLoops() {
  dispatchers_.push_back(std::make_unique<RunResumer>(RunResumerDeps{
      .log = logger_,
      .syncLogger = *syncLogger_,
      .runs = *runs_,
      .getIntegration = [this](std::string_view id) { return integrationManager_->GetByID(id); },
      .getConnection = [this](std::string_view id) { return connManager_->GetByID(id); },
      .openErp = [](const Connection& c, std::string_view db) { return openClientConnection(c, db); },
  }));
  // isRunQueueing lets the poll ask, per integration, whether an initial load is still queueing
  // rows. The nightly resync asks the different question IsRunActive, so the two checks are not
  // interchangeable.
  dispatchers_.push_back(std::make_unique<PollDispatcher>(PollDispatcherDeps{
      .log = logger_,
      .updates = *updateState_,
      .poller = *poller_,
      .integrations = registryAccess(*integrationManager_, *connManager_),
      .isRunQueueing = [this](std::string_view id) { return runs_->IsRunQueueing(id); },
  }));
}

// The purge, the automatic reconciliation and the nightly resync.
void Server::addScheduledJobs() {
  // An empty Settings function in the config is replaced by a reader over an empty fixed set, so
  // the jobs below have something they can call. Both the reconcile and the nightly dispatcher get
  // this same reader.
  const SettingsReader settings = cfg_.Settings ? cfg_.Settings : fixedSettings({});
  dispatchers_.push_back(
      std::make_unique<PurgeDispatcher>(PurgeDeps{.log = logger_, .store = *store_, .cdc = *cdcEngine_, .ticker = {}}));
  // Owned by the Server rather than by its dispatcher, because the reconcile route uses the same
  // instance. It is declared before dispatchers_, so it outlives the loop that refers to it.
  reconciler_ = std::make_unique<Reconciler>(ReconcilerDeps{
      .log = logger_,
      .http = *httpClient_,
      .integrations = registryAccess(*integrationManager_, *connManager_),
      .loadCredentials = [this](std::string_view id) { return credentials_->LoadByIntegration(id); },
      .timeout = std::chrono::seconds(60),
  });
  dispatchers_.push_back(std::make_unique<ReconcileDispatcher>(ReconcileDispatcherDeps{
      .log = logger_, .reconciler = *reconciler_, .settings = settings, .firstDelay = {}, .ticker = {}}));
  // The two log lambdas discard the result on purpose with a void cast: a failed log write does
  // not reach the resync as an error.
  dispatchers_.push_back(std::make_unique<NightlyResyncDispatcher>(NightlyResyncDeps{
      .log = logger_,
      .store = *store_,
      .cdc = *cdcEngine_,
      .updates = *updateState_,
      .integrations = registryAccess(*integrationManager_, *connManager_),
      .settings = settings,
      .isRunActive = [this](std::string_view id) { return runs_->IsRunActive(id); },
      .countQueued = [this](std::string_view id, std::string_view entity) {
        // Counts by integration and entity together, so rows queued for one entity do not count
        // towards another entity of the same integration.
        return runs_->CountQueuedForIntegrationAndEntity(id, entity);
      },
      .logInfo = [this](std::string_view id, std::string_view msg) { (void)syncLogger_->LogInfo(id, msg); },
      .logError = [this](std::string_view id, std::string_view msg) { (void)syncLogger_->LogError(id, msg); },
      .now = {},
      .firstDelay = {},
      .ticker = {},
  }));
}

// Follows openStore and startUploader, since the resolver reads the credentials and both
// registries.
void Server::startPictures() {
  // 12. ImageUploader, started.
  imageUploader_ = std::make_unique<ImageUploader>(ImageUploaderDeps{
      .store = *store_,
      .logger = logger_,
      .http = *httpClient_,
      .resolver = [this](std::string_view id) { return resolveImageUploadConfig(id); },
      .integrationExists =
          [this](std::string_view id) {
            auto i = integrationManager_->GetByID(id);
            // False only when the registry says not found. A read that fails for another reason,
            // such as a store error, counts as existing, so a passing fault is not mistaken for a
            // deleted integration.
            return i.has_value() || !i.error().is(kNotFound);
          },
      .ticker = {},
      .now = {}});
  imageUploader_->Start();
}

void Server::startLiveFeed() {
  // 13. WebSocket broadcaster: replaces broadcaster_ and starts its fan-out.
  wsHub_ = std::make_unique<admin::WsHub>(logger_, http::AllowedOrigins(cfg_));
  // From here events() returns the hub's feed. Parts that were given the earlier pointer keep it
  // until they are told, which is why the next two calls are needed.
  broadcaster_ = wsHub_->broadcaster();
  syncWorker_->SetEventBroadcaster(broadcaster_);
  runs_->SetEventBroadcaster(broadcaster_);
  // Started after the uploader and the runs have been switched over, so both already send to the
  // hub when the fan-out begins.
  wsHub_->StartBroadcaster();
}

// Fills router_ once, before the listener can bind; handle only reads it afterwards. The order of
// the calls matters at the end, where the dashboard fallback has to come after the explicit
// routes.
void Server::setupRoutes() {
  admin::HealthDeps health{.mode = mode_,
                           .dbPath = cfg_.DBPath,
                           .startedAt = admin::processStartTime(),
                           .sources = {std::make_shared<admin::IntegrationCounts>(*integrationManager_),
                                       std::make_shared<admin::UpdateHealth>(*updateState_, *updater_)}};
  admin::registerHealthRoutes(router_, std::move(health));

  // The address is taken once, here, and points to what the uploader's GetMetrics returns; the
  // listener is therefore stopped before syncWorker_.
  admin::registerMetricsRoutes(router_, admin::MetricsRouteDeps{.metrics = &syncWorker_->GetMetrics(), .now = {}});

  addConnectionRoutes();

  // The sync control routes include the install-triggers route.
  admin::registerSyncRoutes(router_, admin::SyncRoutesDeps{.logger = logger_,
                                                           .integrations = *integrationManager_,
                                                           .connections = *connManager_,
                                                           .cdc = *cdcEngine_,
                                                           .syncLogger = *syncLogger_,
                                                           .runs = runs_.get(),
                                                           .poller = poller_.get(),
                                                           .openErp = {},
                                                           .wakeUploader = [w = syncWorker_.get()] {
                                                             // Wakes the uploader so that work a sync route has
                                                             // queued need not wait for its next tick.
                                                             if (w) w->WakeNow();
                                                           }});
  admin::registerWebSocketRoutes(router_, *wsHub_);
  admin::registerLogStreamRoutes(router_, admin::LogStreamDeps{.logger = logger_});
  admin::registerStatusRoutes(router_, admin::StatusRoutesDeps{
                                           .views = cdcEngine_->views(),
                                           .updates = *updateState_,
                                           .triggerUpdate = [this](const UpdateSpec& u) { updater_->TriggerAsync(u); },
                                           .now = {}});

  admin::registerReconcileRoutes(
      router_, admin::ReconcileRouteDeps{.logger = logger_, .password = *passwordGuard_, .reconciler = *reconciler_});
  admin::registerImageUploadRoutes(
      router_, admin::ImageUploadRoutesDeps{
                   .uploader = imageUploader_.get(),
                   .pictures = cdcEngine_->pictures(),
                   .resolver = [this](std::string_view id) { return resolveImageUploadConfig(id); }});
  admin::registerResetRoute(router_, admin::ResetRouteDeps{
                                         .integrations = *integrationManager_,
                                         .logger = logger_,
                                         .guard = *passwordGuard_,
                                         .abortRun = [this](const std::string& id) {
                                           // The cause tells runs_ why the run ended; deleting an
                                           // integration passes AbortCause::Deleted instead.
                                           runs_->AbortRun(id, AbortCause::Reset);
                                         }});
  admin::registerQueueRoutes(router_, admin::QueueRoutesDeps{.views = cdcEngine_->views(),
                                                             .integrations = *integrationManager_,
                                                             .connections = *connManager_,
                                                             .openErp = {}});
  // The results page's retry forgets the row through its one writer, the recorder.
  auto removeResult = [this](const std::string& integrationID, const std::string& entityType,
                             const std::string& entityID, const std::string& status,
                             const std::optional<std::string>& syncedAt) {
    // The status and syncedAt the caller saw are passed along as the condition for removal. If the
    // row was, say, "error" when the page was loaded and has changed since, the newer result is
    // not to be discarded. syncedAt is optional because a row may have none.
    return inbound::EntitySyncRecorder(*store_).RemoveIfUnchanged({integrationID, entityType, entityID}, status,
                                                                   syncedAt);
  };
  admin::registerSyncLogRoutes(router_, admin::SyncLogRoutesDeps{.store = *store_,
                                                                 .credentials = *credentials_,
                                                                 .http = *httpClient_,
                                                                 .removeResult = std::move(removeResult)});
  admin::registerProfileRoutes(router_,
                               admin::ProfileRoutesDeps{.store = *store_, .logger = logger_, .timer = *profileTimer_});

  addWorkerRoutes();

  // Routes 46-47, then, in mode "desktop" only, the dashboard's files after the table.
  admin::registerDashboardRoutes(router_);
  // In other modes no fallback is registered, so a path that matches no route is left to the
  // router.
  if (mode_ == "desktop") {
    admin::registerDashboardFallback(router_, admin::chooseDashboardFiles(logger_, admin::embeddedDashboardFiles()));
  }
}

// Connections and integrations: deleting an integration also ends its run and
// forgets its worker credentials and its queue rows.
void Server::addConnectionRoutes() {
  // Hands the routes three separate actions for a deletion; this function only supplies them, and
  // the routes decide when each is called.
  admin::registerConnectionRoutes(
      router_, admin::ConnectionRoutesDeps{
                   .connections = *connManager_,
                   .integrations = *integrationManager_,
                   .logger = logger_,
                   .abortRun = [this](const std::string& id) { runs_->AbortRun(id, AbortCause::Deleted); },
                   .deleteCredentials = [this](const std::string& id) { return credentials_->DeleteByIntegration(id); },
                   .deleteWithQueue = [this](const std::string& id) -> Result<> {
                     // The queue is given the integration registry, so one call covers both the
                     // queue rows and the integration. Its count is dropped, because the route
                     // only needs success or failure.
                     if (auto n = cdcEngine_->queue().DeleteIntegration(*integrationManager_, id); !n)
                       return fail(n.error());
                     return {};
                   },
               });
}

// Enrolment reads an integration and its connection through the registries.
void Server::addWorkerRoutes() {
  // The two loaders copy just the fields that enrolment uses into small structs, so the worker
  // routes do not depend on the registries' own types.
  registerWorkerRoutes(router_, WorkerRouteDeps{
                                    .logger = logger_,
                                    .credentials = *credentials_,
                                    .machine = *machine_,
                                    .http = *httpClient_,
                                    .loadIntegration = [this](const std::string& id) -> Result<WorkerIntegration> {
                                      auto i = integrationManager_->GetByID(id);
                                      // The error goes on unwrapped, keeping its kind, so a caller
                                      // can still recognise kNotFound through Error::is.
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
}

std::optional<ImageUploadConfig> Server::resolveImageUploadConfig(std::string_view integrationID) {
  // The namespace qualifier is required: without it the name would find this member, which takes
  // one argument, and the call would not compile.
  return livanto::resolveImageUploadConfig(*credentials_, *integrationManager_, *connManager_, integrationID);
}

// Entry point for each request the listener passes on. The pipeline runs its middleware around the
// lambda, which is the final step and hands the request to the route table.
http::Response Server::handle(http::Request& req) const {
  // What the dashboard reads waits behind what the loops read (the upload
  // selection first) when both want one of the store's read connections.
  std::optional<YieldingReads> yielding;
  // The guard lives until the response is returned, so it covers the middleware and the handler
  // alike. Other methods, such as POST, leave it empty and do not yield.
  if (req.method == "GET") yielding.emplace();
  return pipeline_.run(req, [this](http::Request& r) { return router_.dispatch(r); });
}

// Checks the host before binding, so a refused address never has an open port. Called on its own,
// it makes port() usable before Serve, for example after asking for port 0.
Result<> Server::Listen(const std::string& addr) {
  // Without a token, a listener reachable from the network would hand the whole
  // admin API to anyone who can reach the port.
  std::string host = addr.substr(0, addr.rfind(':'));
  // Cutting at the last colon turns "localhost:8080" into "localhost", and an IPv6 host keeps its
  // inner colons but also its brackets, which are removed here for the loopback test. The size
  // check keeps front and back off an empty string and size() - 2 from wrapping.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A token made only of blanks counts as not set, so it does not open a non-loopback bind.
  const bool tokenSet = !trimBlanks(cfg_.LocalToken).empty();
  if (!platform::isLoopbackHost(host) && !tokenSet) {
    logger_.error(
        "[security] SYNC_BIND_HOST={} não é loopback e SYNC_LOCAL_TOKEN não está configurado — API local não "
        "iniciada",
        host);
    return fail(errorf("bind host {} refused: not loopback and SYNC_LOCAL_TOKEN is not set", host));
  }
  // The listener gets the full address, port included; the stripped host served only for the
  // check.
  return http_->Listen(addr);
}

Result<> Server::Serve() { return http_->Serve(); }

unsigned short Server::port() const { return http_->port(); }

// A refused or failed Listen is returned as it is and Serve is not entered. Otherwise the result
// is that of Serve.
Result<> Server::Start(const std::string& addr) {
  if (auto r = Listen(addr); !r) return r;
  return Serve();
}

Result<> Server::Shutdown(std::chrono::milliseconds limit) {
  // A run waiting for the store to take its load gives up: its request is not
  // held to the limit.
  if (runs_) runs_->Stop();
  // Ends only the listener. The loops and uploaders keep running until the Server is destroyed.
  return http_->Shutdown(limit);
}

}  // namespace livanto
