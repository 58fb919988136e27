// The agent with one integration's ERP stuck: another program holds `pessoa`
// locked on ERP A (LOCK TABLES pessoa WRITE) while integration B runs on ERP B.
// The parts are the ones the Server assembles (store, registries, readers, poll
// loop, uploader, heartbeat, admin routes on a real listener) with the loops
// driven by hand: the poll loop by its tick(), the heartbeat by a manual ticker,
// the uploader by its tick(). The central service is the fake.
//
// How the real durations are bounded here: the poll sessions' lock bound is 60 s
// where the agent has 30 s in the first test (so ERP A stays stuck for the whole
// test, which unlocks it), and 1 s in the second, where a lock held over three
// poll passes and three heartbeats stands for one held five minutes. Answers are
// checked against a generous test bound of a few seconds; their real latency is
// measured by bench/health_during_load.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "admin/connection_routes.h"
#include "admin/health.h"
#include "admin/http_server.h"
#include "admin/sync_routes.h"
#include "capture/cdc_engine.h"
#include "capture/poll_changes.h"
#include "capture/poll_dispatcher.h"
#include "capture/readers/registry.h"
#include "central/heartbeat_dispatcher.h"
#include "central/http_client.h"
#include "central/worker_credentials.h"
#include "erp/erp_opener.h"
#include "platform/machine_identity.h"
#include "store/cipher.h"
#include "upload/initial_load_runs.h"
#include "upload/sync_logger.h"
#include "upload/sync_worker.h"
#include "support/central_fake.h"
#include "support/erp_bulk.h"
#include "support/http_test_client.h"
#include "support/log_wait.h"
#include "support/manual_ticker.h"
#include "support/mariadb_fixture.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;
using testing::CentralFake;
using testing::FakeReply;
using testsupport::MariaDBDatabase;

// What the test allows an answer that should take milliseconds.
constexpr auto kAnswerBound = 3s;

struct Site {
  std::unique_ptr<MariaDBDatabase> erp;
  std::string id;  // the integration
  std::int64_t worker = 0;
  std::string uploads() const { return "/api/workers/" + std::to_string(worker) + "/sync-data"; }
  std::string heartbeats() const { return "/api/workers/" + std::to_string(worker) + "/heartbeat"; }
};

class StuckErp : public ::testing::Test {
 protected:
  // Builds the agent; `lockWait` is the poll sessions' bound on ERP lock waits.
  void assemble(std::chrono::seconds lockWait) {
    for (auto* s : {&a_, &b_}) {
      auto d = MariaDBDatabase::Create("stuck");
      if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
      s->erp = std::move(*d);
      ASSERT_TRUE(s->erp->runSQLFile(testsupport::erpSchemaPath()));
      ASSERT_TRUE(s->erp->runSQLFile(testsupport::erpCaptureColumnsPath()));
    }
    Logger& log = ts_.logger();
    Store& store = ts_.store();
    logs_ = log.Subscribe();
    connections_ = std::make_unique<ConnectionManager>(store, log, cipher_);
    integrations_ = std::make_unique<IntegrationManager>(store, log);
    credentials_ = std::make_unique<WorkerCredentials>(store, cipher_, log);
    ASSERT_TRUE(credentials_->SetupTable());
    engine_ = std::make_unique<CDCEngine>(store, log);
    ASSERT_TRUE(engine_->SetupCDCTables());
    poller_ = std::make_unique<ChangePoller>(
        *engine_, ReaderEnv{store, log, engine_->queue(), engine_->pictures()}, PollChecks{});
    registerReaders(*engine_, *poller_);
    syncLogger_ = std::make_unique<SyncLogger>(store, log);
    ASSERT_TRUE(syncLogger_->SetupLogTable());
    runs_ = std::make_unique<InitialLoadRuns>(log, *engine_, *integrations_);

    std::int64_t worker = 7;
    for (auto* s : {&a_, &b_}) {
      Connection c = testsupport::storedConnection(*s->erp, s->erp->name());
      ASSERT_TRUE(connections_->Create(c));
      Integration i;
      i.Name = s->erp->name();
      i.ConnectionID = c.ID;
      i.ServerURL = central_.baseURL();
      ASSERT_TRUE(integrations_->Create(i));
      ASSERT_TRUE(integrations_->UpdateStatus(i.ID, "active"));
      s->id = i.ID;
      s->worker = worker++;
      ASSERT_TRUE(credentials_->Store(Credentials{.IntegrationID = s->id, .WorkerID = s->worker, .APIKey = "key",
                                                  .PairingCode = {}, .Status = "online", .WorkerName = {},
                                                  .AccountID = 1, .CentralAPIURL = central_.baseURL()}));
      central_.always("POST", s->uploads(), FakeReply::json(200, {{"success", true}}));
      central_.always("POST", s->heartbeats(), FakeReply::json(200, {{"data", {{"worker", {{"status", "online"}}}}}}));
    }

    uploader_ = std::make_unique<SyncWorker>(
        log, engine_->queue(), http_,
        [this](std::string_view id) { return credentials_->LoadByIntegration(std::string(id)); },
        [this](std::string_view id) { return integrations_->UpdateLastSync(id); });
    uploader_->SetSleeper([](std::chrono::nanoseconds) {});
    uploader_->SetSyncLogger(syncLogger_.get());
    uploader_->SetRunHook(runs_.get());

    platform::MachineSources src;
    src.machineIDFiles = {};
    src.hostname = [] { return std::string("pdv-01"); };
    src.interfaces = [] { return std::vector<platform::NetInterface>{{"eth0", false, "52:54:00:00:00:01"}}; };
    machine_ = std::make_unique<platform::MachineIdentity>(src);
    heartbeat_ = std::make_unique<HeartbeatDispatcher>(HeartbeatDeps{.store = store,
                                                                      .logger = log,
                                                                      .credentials = *credentials_,
                                                                      .machine = *machine_,
                                                                      .updates = updates_,
                                                                      .http = http_,
                                                                      .maybeAutoUpdate = {},
                                                                      .ticker = beats_});

    poll_ = std::make_unique<PollDispatcher>(PollDispatcherDeps{
        .log = log,
        .updates = updates_,
        .poller = *poller_,
        .integrations = registryAccess(*integrations_, *connections_),
        .isRunQueueing = [this](std::string_view id) { return runs_->IsRunQueueing(id); },
        .erpLockWait = lockWait,
    });

    admin::registerHealthRoutes(router_, admin::HealthDeps{.mode = "server",
                                                           .dbPath = ts_.path(),
                                                           .sources = {std::make_shared<admin::IntegrationCounts>(*integrations_)}});
    admin::registerConnectionRoutes(router_, admin::ConnectionRoutesDeps{.connections = *connections_,
                                                                         .integrations = *integrations_,
                                                                         .logger = log,
                                                                         .abortRun = {},
                                                                         .deleteCredentials = {},
                                                                         .deleteWithQueue = {}});
    admin::registerSyncRoutes(router_, admin::SyncRoutesDeps{.logger = log,
                                                             .integrations = *integrations_,
                                                             .connections = *connections_,
                                                             .cdc = *engine_,
                                                             .syncLogger = *syncLogger_,
                                                             .runs = runs_.get(),
                                                             .poller = poller_.get(),
                                                             .openErp = {}});
    http_server_ = std::make_unique<http::HttpServer>(log, [this](http::Request& r) { return router_.dispatch(r); });
    ASSERT_TRUE(http_server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)http_server_->Serve(); });
    heartbeat_->Start();
    ASSERT_TRUE(central_.waitFor(1, "POST", a_.heartbeats()));
  }

  void TearDown() override {
    // Whatever failed, nothing may stay waiting on a lock the test holds.
    lock_.reset();
    if (heartbeat_) heartbeat_->Stop();
    if (poll_) poll_->Stop();
    for (auto& f : pending_) f.wait();
    if (heartbeat_) heartbeat_->waitIdle();
    if (http_server_) {
      (void)http_server_->Shutdown(2s);
      if (serving_.joinable()) serving_.join();
    }
  }

  // A first pass over both integrations and its uploads, so what follows sees
  // only the changes made after it.
  void settle() {
    poll_->tick();
    poll_->waitIdle();
    upload();
    central_.clearRequests();
    drainLogs();
  }
  void upload() {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(uploader_->tick());
  }

  // True when GET `target` answered 200 within the test bound. A request that
  // did not answer in time stays pending until TearDown has freed the ERP.
  bool answersInTime(const std::string& target) {
    auto port = http_server_->port();
    auto f = std::async(std::launch::async, [port, target] {
      testing::HttpTestClient c(port);
      return c.get(target).status;
    }).share();
    pending_.push_back(f);
    return f.wait_for(kAnswerBound) == std::future_status::ready && f.get() == 200;
  }

  // True when one more heartbeat of each worker arrives after one fire of the ticker.
  bool beatArrives() {
    const auto a = central_.count("POST", a_.heartbeats()), b = central_.count("POST", b_.heartbeats());
    beats_->fire();
    return central_.waitFor(a + 1, "POST", a_.heartbeats(), 10s) && central_.waitFor(b + 1, "POST", b_.heartbeats(), 10s);
  }

  bool uploaded(const Site& s, const std::string& text) {
    for (const auto& r : central_.requests("POST", s.uploads()))
      if (r.body.find(text) != std::string::npos) return true;
    return false;
  }

  // The subscriber queue holds 64 lines: drained before each awaited event.
  void drainLogs() {
    while (logs_->pop(0ms)) {
    }
  }
  bool logLater(const std::string& part, std::chrono::milliseconds limit = 20s) {
    return testing::waitForLog(*logs_, part, limit);
  }
  // Uploader passes until `site`'s uploads carry `text` (its poll task runs on
  // a thread of its own); each pass is itself held to a bound.
  bool uploadArrives(const Site& site, const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      auto pass = std::async(std::launch::async, [this] { return uploader_->tick().has_value(); });
      if (pass.wait_for(10s) != std::future_status::ready || !pass.get()) return false;
      if (uploaded(site, text)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string customersFailed(const Site& s) {
    return "[PollChanges] " + s.id +
           ": erro ao pollar customers: failed to poll customers (iter=0): Error 1205 (HY000): Lock wait timeout "
           "exceeded";
  }
  std::string skipped(const Site& s) {
    return "[PollLoop] Poll anterior da integração " + s.id + " ainda em execução — pulando este tick";
  }

  testsupport::TempStore ts_;
  Cipher cipher_ = Cipher::New(std::string(32, 'k')).value();
  CentralFake central_;
  HttpClient http_;
  UpdateState updates_;
  Site a_, b_;
  std::shared_ptr<LogQueue> logs_;
  std::unique_ptr<ConnectionManager> connections_;
  std::unique_ptr<IntegrationManager> integrations_;
  std::unique_ptr<WorkerCredentials> credentials_;
  std::unique_ptr<CDCEngine> engine_;
  std::unique_ptr<ChangePoller> poller_;
  std::unique_ptr<SyncLogger> syncLogger_;
  std::unique_ptr<InitialLoadRuns> runs_;
  std::unique_ptr<SyncWorker> uploader_;
  std::unique_ptr<platform::MachineIdentity> machine_;
  std::shared_ptr<testing::ManualTicker> beats_ = std::make_shared<testing::ManualTicker>();
  std::unique_ptr<HeartbeatDispatcher> heartbeat_;
  std::unique_ptr<PollDispatcher> poll_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> http_server_;
  std::thread serving_;
  std::unique_ptr<testsupport::TableLock> lock_;
  std::vector<std::shared_future<int>> pending_;
};

// ERP A stays stuck on its first step (its lock bound is far away) while the
// rest of the agent goes on: the admin routes answer, heartbeats keep their
// pace, ERP B is polled and uploaded, and A's tick is passed over with a
// warning. Once A is free its change arrives.
TEST_F(StuckErp, AStuckErpHoldsUpOnlyItsOwnIntegration) {
  assemble(60s);
  if (IsSkipped() || HasFatalFailure()) return;
  settle();

  auto locked = testsupport::TableLock::Take(*a_.erp, "pessoa WRITE");
  ASSERT_TRUE(locked) << locked.error().message;
  lock_ = std::move(*locked);
  ASSERT_TRUE(lock_->exec("UPDATE pessoa SET razao_social = 'MARIA SOB LOCK' WHERE codigo_geral = 'C-MARIA'"));
  ASSERT_TRUE(b_.erp->runSQL("UPDATE produto SET valor_venda = 7.25 WHERE codigo_geral = 'P-AGUA'"));

  poll_->tick();
  ASSERT_TRUE(testsupport::waitForLockWaiter(*a_.erp, "pessoa"));

  EXPECT_TRUE(answersInTime("/api/v1/health"));
  EXPECT_TRUE(answersInTime("/api/v1/integrations"));
  EXPECT_TRUE(answersInTime("/api/v1/integrations/" + a_.id + "/stats"));
  EXPECT_TRUE(answersInTime("/api/v1/integrations/" + b_.id + "/stats"));
  EXPECT_TRUE(beatArrives());
  EXPECT_TRUE(beatArrives());
  EXPECT_TRUE(uploadArrives(b_, "\"price\":7.25"));

  drainLogs();
  poll_->tick();
  EXPECT_TRUE(logLater(skipped(a_), 2s));
  // A waited on its ERP the whole time.
  EXPECT_EQ(testsupport::lockWaiters(*a_.erp), 1);
  EXPECT_FALSE(uploaded(a_, "MARIA SOB LOCK"));

  lock_->unlock();
  poll_->waitIdle();
  upload();
  EXPECT_TRUE(uploaded(a_, "MARIA SOB LOCK"));
}

// The lock outlasts the poll sessions' bound over several passes: each pass
// fails A's steps on `pessoa` with the server's lock error within the bound and
// goes on with the others, A's next pass is passed over while one runs,
// heartbeats keep coming, B goes on; the pass after the unlock reads A's change.
TEST_F(StuckErp, ALockLongerThanTheBoundFailsItsStepsEachPassUntilTheUnlock) {
  assemble(1s);
  if (IsSkipped() || HasFatalFailure()) return;
  settle();
  auto cursor = integrations_->PollCursor(a_.id);
  ASSERT_TRUE(cursor && *cursor);

  auto locked = testsupport::TableLock::Take(*a_.erp, "pessoa WRITE");
  ASSERT_TRUE(locked) << locked.error().message;
  lock_ = std::move(*locked);
  ASSERT_TRUE(lock_->exec("UPDATE pessoa SET razao_social = 'MARIA SOB LOCK' WHERE codigo_geral = 'C-MARIA'"));

  for (int pass = 0; pass < 3; ++pass) {
    const std::string price = "7." + std::to_string(pass + 1);
    ASSERT_TRUE(b_.erp->runSQL("UPDATE produto SET valor_venda = " + price + " WHERE codigo_geral = 'P-AGUA'"));
    drainLogs();
    poll_->tick();
    EXPECT_TRUE(logLater(customersFailed(a_))) << "pass " << pass;
    // A's pass is still on its later steps on `pessoa`: the next tick passes it over.
    drainLogs();
    poll_->tick();
    EXPECT_TRUE(logLater(skipped(a_), 2s)) << "pass " << pass;
    EXPECT_TRUE(beatArrives()) << "pass " << pass;
    EXPECT_TRUE(answersInTime("/api/v1/health"));
    poll_->waitIdle();
    upload();
    EXPECT_TRUE(uploaded(b_, "\"price\":" + price)) << "pass " << pass;
    EXPECT_EQ(*integrations_->PollCursor(a_.id), *cursor) << "a failed cursor step keeps the cursor";
  }
  EXPECT_FALSE(uploaded(a_, "MARIA SOB LOCK"));

  lock_->unlock();
  poll_->tick();
  poll_->waitIdle();
  upload();
  EXPECT_TRUE(uploaded(a_, "MARIA SOB LOCK"));
}

// An outside probe of the store file: true while some connection holds its
// write lock (the load's transaction), without waiting for it.
bool writerBusy(const std::string& path) {
  SQLite::Database probe(path, SQLite::OPEN_READWRITE);
  try {
    probe.exec("BEGIN IMMEDIATE");
    probe.exec("ROLLBACK");
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

// The products initial load of 200,000 rows writes in one transaction for its
// whole length; health and the integrations list keep answering meanwhile.
TEST_F(StuckErp, HealthAndTheIntegrationsAnswerDuringALargeInitialLoad) {
  assemble(30s);
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr long kRows = 200000;
  ASSERT_TRUE(testsupport::fillBulkProducts(*a_.erp, kRows));
  auto erp = a_.erp->db();
  auto load = std::async(std::launch::async,
                         [&] { return engine_->loaders().QueueInitialLoad(a_.id, *erp, "products", "produto").has_value(); });
  int duringTheLoad = 0, answers = 0;
  while (load.wait_for(0s) != std::future_status::ready) {
    const bool before = writerBusy(ts_.path());
    const bool health = answersInTime("/api/v1/health");
    const bool list = answersInTime("/api/v1/integrations");
    EXPECT_TRUE(health && list);
    if (!health || !list) break;
    ++answers;
    if (before && writerBusy(ts_.path())) ++duringTheLoad;
  }
  ASSERT_TRUE(load.get());
  EXPECT_GE(duringTheLoad, 1) << answers << " answers, none inside the load's transaction";
  auto r = ts_.store().read();
  SQLite::Statement q(r.db(), "SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'products'");
  q.executeStep();
  EXPECT_GE(q.getColumn(0).getInt64(), kRows);
}

}  // namespace
}  // namespace livanto
