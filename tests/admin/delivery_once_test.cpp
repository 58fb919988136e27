// Every version of an ERP row reaches the central service once, whichever paths
// read it: the real readers on a MariaDB ERP, the real queue, runs, poll loop,
// uploader and routes, and the central-service fake counting what it received
// per entity type and external id.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <sstream>
#include <thread>

#include "admin/connection_routes.h"
#include "admin/sync_routes.h"
#include "base/ticker.h"
#include "capture/cdc_engine.h"
#include "capture/entity_types.h"
#include "capture/erp_clock.h"
#include "capture/poll_changes.h"
#include "capture/poll_dispatcher.h"
#include "capture/readers/registry.h"
#include "capture/trigger_installer.h"
#include "central/http_client.h"
#include "central/update_state.h"
#include "erp/erp_opener.h"
#include "store/cipher.h"
#include "support/central_fake.h"
#include "support/erp_bulk.h"
#include "support/mariadb_fixture.h"
#include "support/temp_store.h"
#include "upload/initial_load_runs.h"
#include "upload/run_resumer.h"
#include "upload/run_state.h"
#include "upload/sync_logger.h"
#include "upload/sync_worker.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;
using testing::CentralFake;
using testing::FakeReply;

constexpr int kProducts = 200;
// A manual sync's bound on a lock wait here, where the agent has 30 s.
constexpr std::chrono::seconds kManualLockWait{3};
constexpr int kTitles = 40;
const char* kStampedTables[] = {"pessoa", "produto", "produto_estoque_empresa", "receber",
                                "orcamento", "nota_fiscal", "tabela_preco_item"};

// What one integration needs to be served by the rig.
struct Worker {
  int id;
  std::string route() const { return fmt::format("/api/workers/{}/sync-data", id); }
};

class DeliveredOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testsupport::MariaDBDatabase::Create("once");
    if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
    erp_ = std::move(*d);
    ASSERT_TRUE(erp_->runSQLFile(testsupport::erpSchemaPath()));
    ASSERT_TRUE(erp_->runSQLFile(testsupport::erpCaptureColumnsPath()));
    ASSERT_TRUE(testsupport::fillSimpleProducts(*erp_, kProducts));
    ASSERT_TRUE(erp_->runSQL(fmt::format(
        "INSERT INTO titulo (id, codigo_geral, descricao, tipo_titulo, tipo_recebimento) SELECT seq + 100, "
        "CONCAT('BT-', seq), CONCAT('TITULO ', seq), 'Dinheiro', 'AVista' FROM seq_1_to_{}",
        kTitles)));
    // The change columns were installed a minute ago: every row carries that stamp,
    // inside the poll's 120-second overlap.
    for (const char* t : kStampedTables)
      ASSERT_TRUE(erp_->runSQL(fmt::format("UPDATE {} SET sync_timestamp = NOW() - INTERVAL 60 SECOND", t)));

    cipher_ = std::make_unique<Cipher>(*Cipher::New(std::string(32, 'k')));
    connections_ = std::make_unique<ConnectionManager>(ts_.store(), ts_.logger(), *cipher_);
    integrations_ = std::make_unique<IntegrationManager>(ts_.store(), ts_.logger());
    Connection c = erp_->connection();
    ASSERT_TRUE(connections_->Create(c));
    connId_ = c.ID;
    id_ = addIntegration("http://central-a", 7);
    central_.always("POST", Worker{7}.route(), FakeReply::json(200, {{"success", true}}));
    build();
  }

  void TearDown() override { teardown(); }

  std::string addIntegration(const std::string& serverURL, int workerId) {
    Integration i;
    i.Name = "loja " + serverURL;
    i.ConnectionID = connId_;
    i.ServerURL = serverURL;
    EXPECT_TRUE(integrations_->Create(i));
    creds_[i.ID] = Credentials{.IntegrationID = i.ID, .WorkerID = workerId, .APIKey = "k",
                               .PairingCode = {}, .Status = "online", .WorkerName = {}, .AccountID = 0,
                               .CentralAPIURL = central_.baseURL()};
    return i.ID;
  }

  // The agent's components over the store, as the Server wires them.
  void build() {
    engine_ = std::make_unique<CDCEngine>(ts_.store(), ts_.logger());
    ASSERT_TRUE(engine_->SetupCDCTables());
    PollChecks checks{.prerequisite = {}, .deletionTriggerHealth = [](erp::DB&) -> Result<> { return {}; }};
    poller_ = std::make_unique<ChangePoller>(
        *engine_, ReaderEnv{ts_.store(), ts_.logger(), engine_->queue(), engine_->pictures()}, checks);
    registerReaders(*engine_, *poller_);
    // One ERP clock for the poll, the runs and every reader.
    poller_->env().erpClock = [this](erp::Querier& q) { return warpedClock(q); };
    syncLogger_ = std::make_unique<SyncLogger>(ts_.store(), ts_.logger());
    ASSERT_TRUE(syncLogger_->SetupLogTable());
    runs_ = std::make_unique<InitialLoadRuns>(ts_.logger(), *engine_, *integrations_);
    runs_->SetSyncLogger(syncLogger_.get());
    runs_->SetErpClock([this](erp::Querier& q) { return warpedClock(q); });
    makeWorker(500);
    polls_ = std::make_unique<PollDispatcher>(PollDispatcherDeps{
        .log = ts_.logger(),
        .updates = updates_,
        .poller = *poller_,
        .integrations = registryAccess(*integrations_, *connections_),
        .isRunQueueing = [this](std::string_view id) { return runs_->IsRunQueueing(id); },
        .erpClock = [this](erp::Querier& q) { return warpedClock(q); },
    });
    router_ = http::Router();
    admin::registerSyncRoutes(router_, admin::SyncRoutesDeps{.logger = ts_.logger(),
                                                              .integrations = *integrations_,
                                                              .connections = *connections_,
                                                              .cdc = *engine_,
                                                              .syncLogger = *syncLogger_,
                                                              .runs = runs_.get(),
                                                              .poller = poller_.get(),
                                                              .openErp = [this](const Connection& c, std::string_view db,
                                                                                const ErpOpenOptions& o) {
                                                                ErpOpenOptions bounded = o;
                                                                if (routeLockWait_ > 0s) bounded.lockWait = routeLockWait_;
                                                                return openClientConnection(c, db, bounded);
                                                              },
                                                              .erpLockWait = kManualLockWait,
                                                              .wakeUploader = [this] {
                                                                if (worker_) worker_->WakeNow();
                                                              }});
    admin::registerConnectionRoutes(router_, admin::ConnectionRoutesDeps{
                                                 .connections = *connections_,
                                                 .integrations = *integrations_,
                                                 .logger = ts_.logger(),
                                                 .abortRun = [this](const std::string& id) { runs_->AbortRun(id); },
                                                 .deleteCredentials = {},
                                                 .deleteWithQueue = [this](const std::string& id) -> Result<> {
                                                   if (auto n = engine_->queue().DeleteIntegration(*integrations_, id); !n)
                                                     return fail(n.error());
                                                   return {};
                                                 }});
  }

  // The uploader, taking `batchSize` rows of an integration a turn.
  void makeWorker(int batchSize) {
    worker_.reset();
    worker_ = std::make_unique<SyncWorker>(
        ts_.logger(), engine_->queue(), http_,
        [this](std::string_view id) -> Result<std::optional<Credentials>> {
          std::lock_guard lk(credsMu_);
          auto it = creds_.find(std::string(id));
          if (it == creds_.end()) return std::optional<Credentials>();
          return std::optional<Credentials>(it->second);
        },
        [this](std::string_view id) { return integrations_->UpdateLastSync(id); },
        UploadSettings{.batchSize = batchSize, .centralURL = {}});
    worker_->SetSleeper([](std::chrono::nanoseconds) {});
    worker_->SetMonotonicClock([this] { return mono_; });
    worker_->SetSyncLogger(syncLogger_.get());
    worker_->SetRunHook(runs_.get());
  }

  // The ERP's clock as the poll loop, the runs and the readers read it, `warp_`
  // seconds later than it is, the writer's transaction aged by the warp that
  // passed since it began: the minutes a long transaction stays open pass
  // without the test waiting them.
  // Only this suite's transactions count (the server is shared).
  Result<ErpClockReading> warpedClock(erp::Querier& q) {
    auto r = testsupport::ownTransactionsClock(*erp_)(q);
    if (!r) return r;
    r->now = shiftCivilTime(r->now, warp_).value();
    if (r->open)
      for (OpenTransaction& t : *r->open)
        if (t.threadId && *t.threadId == writerThread_) t.activeSeconds += warp_ - writerBegun_;
    return r;
  }

  // A session of its own that changes rows in one transaction and commits later,
  // stamping them with the warped clock (its pool is its own: the session's
  // clock setting must reach no other user).
  struct LateWriter {
    std::shared_ptr<erp::DB> pool;
    std::unique_ptr<erp::Tx> tx;
  };
  LateWriter beginLateWriter() {
    LateWriter w;
    w.pool = erp::DB::Open(erp_->params()).value();
    auto tx = w.pool->begin();
    EXPECT_TRUE(tx) << tx.error().message;
    w.tx = std::move(*tx);
    EXPECT_TRUE(w.tx->exec(fmt::format("SET timestamp = UNIX_TIMESTAMP() + {}", warp_.load())));
    writerThread_ = std::stoll(*w.tx->queryRow("SELECT CONNECTION_ID()").value()->text(0));
    writerBegun_ = warp_.load();
    return w;
  }

  void teardown() {
    resumer_.reset();
    polls_.reset();
    worker_.reset();
    runs_.reset();
    syncLogger_.reset();
    poller_.reset();
    engine_.reset();
  }

  // A stop of the agent and a start on the same files: nothing in memory survives.
  void restart() {
    teardown();
    ts_.reopen();
    connections_ = std::make_unique<ConnectionManager>(ts_.store(), ts_.logger(), *cipher_);
    integrations_ = std::make_unique<IntegrationManager>(ts_.store(), ts_.logger());
    build();
    resumer_ = std::make_unique<RunResumer>(RunResumerDeps{
        .log = ts_.logger(),
        .syncLogger = *syncLogger_,
        .runs = *runs_,
        .getIntegration = [this](std::string_view id) { return integrations_->GetByID(id); },
        .getConnection = [this](std::string_view id) { return connections_->GetByID(id); },
        .openErp = [](const Connection& c, std::string_view db) { return openClientConnection(c, db); },
    });
    resumer_->Start();
    resumer_->Stop();  // the resumed runs are queued
  }

  // A fresh start for each case: the integration without rows, runs or cursor,
  // the ERP's rows as seeded.
  void freshStart() {
    ASSERT_TRUE(engine_->queue().PurgeForIntegration(id_));
    {
      auto l = ts_.store().lease();
      l.db().exec("DELETE FROM sync_logs_detail; UPDATE integrations SET status = 'inactive', poll_cursor = NULL, "
                  "last_sync = NULL");
    }
    discard();
    delivered_.clear();
    central_.always("POST", Worker{7}.route(), FakeReply::json(200, {{"success", true}}));
    mono_ += 1h;
    ASSERT_TRUE(erp_->runSQL("UPDATE produto SET descricao = CONCAT('PRODUTO ', id - 100) WHERE id > 100;"
                             "UPDATE titulo SET descricao = CONCAT('TITULO ', id - 100) WHERE id > 100"));
    for (const char* t : kStampedTables)
      ASSERT_TRUE(erp_->runSQL(fmt::format("UPDATE {} SET sync_timestamp = NOW() - INTERVAL 60 SECOND", t)));
  }

  http::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.path = req.target = path;
    req.body = body;
    if (!body.empty()) req.headers["Content-Type"] = "application/json";
    return router_.dispatch(req);
  }
  std::string base(const std::string& id = {}) { return "/api/v1/integrations/" + (id.empty() ? id_ : id); }

  void poll() {
    polls_->tick();
    polls_->waitIdle();
  }
  // Ticks (ten seconds apart) until nothing sendable is left.
  void upload() {
    for (int t = 0; t < 20; ++t) {
      ASSERT_TRUE(worker_->tick());
      mono_ += 10s;
      if (local("SELECT COUNT(*) FROM sync_queue WHERE status IN ('pending', 'error') AND retry_count < 3") == 0)
        return;
    }
    FAIL() << "rows left unsent";
  }

  std::int64_t local(const std::string& sql) {
    auto l = ts_.store().lease();
    return l.db().execAndGet(sql).getInt64();
  }

  // Deliveries per "entity/external id" at the fake, for one worker.
  std::map<std::string, int> deliveries(int workerId = 7) {
    std::map<std::string, int> out;
    count(central_.requests("POST", Worker{workerId}.route()), out);
    return out;
  }
  static void count(const std::vector<testing::RecordedRequest>& requests, std::map<std::string, int>& out) {
    for (const auto& r : requests) {
      auto j = r.json();
      for (const auto& rec : j.at("data"))
        out[j.at("entity_type").get<std::string>() + "/" + rec.at("id").get<std::string>()]++;
    }
  }
  // Every record reached the fake once, but `twice`, which came again carrying
  // `text` in one request.
  void expectOnceButOneTwice(const std::string& twice, const std::string& text) {
    for (const auto& [key, n] : deliveries()) EXPECT_EQ(n, key == twice ? 2 : 1) << key;
    int carrying = 0;
    for (const auto& r : central_.requests("POST", Worker{7}.route()))
      carrying += r.body.find(text) != std::string::npos;
    EXPECT_EQ(carrying, 1) << text;
  }
  // Counts what the fake accepted so far and forgets it, before it answers 503.
  void collect() { count(central_.takeRequests(), delivered_); }
  // Forgets what the fake refused.
  void discard() { (void)central_.takeRequests(); }

  std::unique_ptr<testsupport::MariaDBDatabase> erp_;
  testsupport::TempStore ts_;
  CentralFake central_;
  HttpClient http_;
  UpdateState updates_;
  std::unique_ptr<Cipher> cipher_;
  std::unique_ptr<ConnectionManager> connections_;
  std::unique_ptr<IntegrationManager> integrations_;
  std::mutex credsMu_;
  std::map<std::string, Credentials> creds_;
  std::string connId_, id_;
  std::chrono::steady_clock::time_point mono_{1h};
  std::map<std::string, int> delivered_;
  std::atomic<std::int64_t> warp_{0}, writerThread_{-1}, writerBegun_{0};
  // The bound on lock waits of the routes' sessions; 0: their own (kManualLockWait).
  std::chrono::seconds routeLockWait_{0};

  std::unique_ptr<CDCEngine> engine_;
  std::unique_ptr<ChangePoller> poller_;
  std::unique_ptr<SyncLogger> syncLogger_;
  std::unique_ptr<InitialLoadRuns> runs_;
  std::unique_ptr<SyncWorker> worker_;
  std::unique_ptr<PollDispatcher> polls_;
  std::unique_ptr<RunResumer> resumer_;
  http::Router router_;
};

enum class Step {
  Activate,        // with the initial load
  ActivateOnly,    // status only
  Resync,          // POST /sync
  CutLoad,         // a run that a stop cuts after products, then the restart
  Poll,
  Upload,
  UploadDown,      // one tick against a central service answering 503
  OutageTenMinutes,  // polls and ticks for ten minutes of 503
  Change,          // one row of the case's entity changes in the ERP
};

struct Case {
  const char* name;
  const char* entity;   // the entity type whose row changes
  const char* changed;  // its external id
  std::vector<Step> steps;
};

TEST_F(DeliveredOnce, EveryUnchangedRowArrivesOnceAndAChangedOneTwice) {
  using S = Step;
  const Case cases[] = {
      {"load, then a poll inside the overlap", "products", "BP-7",
       {S::Activate, S::Poll, S::Upload, S::Change, S::Poll, S::Upload, S::Poll, S::Upload}},
      {"restart in the middle of a load, then a poll", "products", "BP-7",
       {S::ActivateOnly, S::CutLoad, S::Poll, S::Upload, S::Change, S::Poll, S::Upload}},
      {"transient failure, then a poll inside the overlap", "products", "BP-7",
       {S::Activate, S::UploadDown, S::Poll, S::Upload, S::Change, S::Poll, S::Upload}},
      {"activation without the load, then /sync", "products", "BP-7",
       {S::ActivateOnly, S::Poll, S::Resync, S::Poll, S::Upload, S::Change, S::Poll, S::Upload}},
      {"a full-pull entity during ten minutes of central 503", "payment_titles", "BT-7",
       {S::Activate, S::Upload, S::Change, S::OutageTenMinutes, S::Upload}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshStart();
    for (Step s : c.steps) {
      switch (s) {
        case S::Activate: {
          auto r = call("POST", base() + "/activate", R"({"trigger_initial_load":true})");
          ASSERT_EQ(r.status, 200) << r.body;
          break;
        }
        case S::ActivateOnly:
          ASSERT_EQ(call("POST", base() + "/activate").status, 200);
          break;
        case S::Resync: {
          auto r = call("POST", base() + "/sync");
          ASSERT_EQ(r.status, 200) << r.body;
          break;
        }
        case S::CutLoad: {
          // What a stop during the run leaves: its start row and the entities its
          // first five steps had committed, nothing of the run in memory.
          ASSERT_TRUE(syncLogger_->LogInfo(id_, "Run started", "cut-run", "cut-run"));
          auto db = erp_->db();
          for (std::string_view e : entityTypeNames(EntityOrder::InitialLoad).first(5))
            ASSERT_TRUE(engine_->loaders().QueueInitialLoad(id_, *db, std::string(e), ""));
          restart();
          auto runs = call("GET", base() + "/runs");
          ASSERT_EQ(runs.status, 200);
          bool interrupted = false;
          for (const auto& r : nlohmann::json::parse(runs.body))
            interrupted |= r["sync_id"] == "cut-run" && r["status"] == "interrupted";
          EXPECT_TRUE(interrupted) << runs.body;
          break;
        }
        case S::Poll:
          poll();
          break;
        case S::Upload:
          upload();
          break;
        case S::UploadDown:
          collect();
          central_.always("POST", Worker{7}.route(), FakeReply::json(503, {}));
          ASSERT_TRUE(worker_->tick());
          mono_ += 10min;  // the outage is over by the next step
          central_.always("POST", Worker{7}.route(), FakeReply::json(200, {{"success", true}}));
          discard();  // nothing was accepted
          break;
        case S::OutageTenMinutes: {
          collect();
          central_.always("POST", Worker{7}.route(), FakeReply::json(503, {}));
          std::int64_t titleRows = -1;
          for (int t = 0; t < 60; ++t) {
            if (t % 3 == 0) poll();
            if (t == 0) titleRows = local("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'payment_titles'");
            ASSERT_TRUE(worker_->tick());
            mono_ += 10s;
          }
          // The re-reads found every title already queued, the changed one waiting
          // out the outage in "error": the queue did not grow.
          EXPECT_GT(local("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'payment_titles' AND status = 'error' "
                          "AND retry_count = 0"),
                    0);
          EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'payment_titles'"), titleRows);
          central_.always("POST", Worker{7}.route(), FakeReply::json(200, {{"success", true}}));
          discard();
          mono_ += 10min;
          break;
        }
        case S::Change:
          if (std::string(c.entity) == "products")
            ASSERT_TRUE(erp_->runSQL("UPDATE produto SET descricao = 'PRODUTO SETE' WHERE codigo_geral = 'BP-7'"));
          else
            ASSERT_TRUE(erp_->runSQL("UPDATE titulo SET descricao = 'TITULO SETE' WHERE codigo_geral = 'BT-7'"));
          break;
      }
    }
    EXPECT_FALSE(runs_->IsRunActive(id_));
    collect();
    const auto& got = delivered_;
    ASSERT_FALSE(got.empty());
    const std::string changed = std::string(c.entity) + "/" + c.changed;
    for (const auto& [key, n] : got) EXPECT_EQ(n, key == changed ? 2 : 1) << key;
    EXPECT_EQ(got.count(changed), 1u);
    int products = 0;
    for (const auto& [key, n] : got) products += key.starts_with("products/BP-");
    EXPECT_EQ(products, kProducts);
    EXPECT_TRUE(got.count("product_groups/1"));
  }
}

// The uploader serves active integrations only, and an activation sets its
// integration active after the load has queued every row: on the real ticker,
// its next firing an hour away, and woken as the agent wires it, the run's rows
// still all go out at once.
TEST_F(DeliveredOnce, AnActivationsRowsGoOutWithoutWaitingForTheUploadersNextFiring) {
  runs_->SetQueuedHook([this](std::string_view) { worker_->WakeNow(); });
  worker_->SetTicker(std::make_shared<PeriodicTicker>(std::chrono::hours(1)));
  worker_->Start();
  ASSERT_EQ(call("POST", base() + "/activate", R"({"trigger_initial_load":true})").status, 200);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (runs_->IsRunActive(id_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(runs_->IsRunActive(id_)) << "the run's rows wait for the next firing";
  worker_->Stop();
  EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue WHERE integration_id = '" + id_ + "' AND status != 'completed'"), 0);
}

TEST_F(DeliveredOnce, AnIntegrationWithoutCredentialsNeverHoldsAnother) {
  const std::string other = addIntegration("http://central-b", 8);
  central_.always("POST", Worker{8}.route(), FakeReply::json(200, {{"success", true}}));
  {
    std::lock_guard lk(credsMu_);
    creds_.erase(id_);  // not enrolled yet
  }
  ASSERT_EQ(call("POST", base() + "/activate", R"({"trigger_initial_load":true})").status, 200);
  ASSERT_EQ(call("POST", base(other) + "/activate", R"({"trigger_initial_load":true})").status, 200);
  ASSERT_TRUE(runs_->IsRunActive(id_));
  ASSERT_TRUE(runs_->IsRunActive(other));

  // The next tick sends the enrolled one's rows and its run completes.
  ASSERT_TRUE(worker_->tick());
  EXPECT_EQ(deliveries(8).size(), static_cast<std::size_t>(local(
      "SELECT COUNT(*) FROM sync_queue WHERE integration_id = '" + other + "'")));
  EXPECT_FALSE(runs_->IsRunActive(other));
  auto runs = nlohmann::json::parse(call("GET", base(other) + "/runs").body);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "success");
  // The other's rows were not even taken.
  EXPECT_EQ(central_.count("POST", Worker{7}.route()), 0u);
  EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue WHERE integration_id = '" + id_ + "' AND status != 'pending'"), 0);
  EXPECT_TRUE(runs_->IsRunActive(id_));

  {
    std::lock_guard lk(credsMu_);
    creds_[id_] = creds_[other];
    creds_[id_].IntegrationID = id_;
    creds_[id_].WorkerID = 7;
  }
  ASSERT_TRUE(worker_->tick());
  EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue WHERE integration_id = '" + id_ + "' AND status != 'completed'"), 0);
  EXPECT_GT(deliveries(7).size(), static_cast<std::size_t>(kProducts));
  EXPECT_FALSE(runs_->IsRunActive(id_));
}

TEST_F(DeliveredOnce, DeletingAnIntegrationRacingItsReReadLeavesNoOrphanRows) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string doomed = addIntegration(fmt::format("http://gone-{}", round), 100 + round);
    std::barrier start(2);
    http::Response reread, removed;
    std::thread a([&] {
      start.arrive_and_wait();
      reread = call("POST", base(doomed) + "/sync-entity", R"({"entity_type":"products"})");
    });
    std::thread b([&] {
      start.arrive_and_wait();
      // Half the rounds let the re-read begin first.
      if (round % 2) std::this_thread::yield();
      removed = call("DELETE", base(doomed));
    });
    a.join();
    b.join();
    EXPECT_EQ(removed.status, 204) << removed.body;
    EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue WHERE integration_id NOT IN (SELECT id FROM integrations)"), 0)
        << "re-read answered " << reread.status << " " << reread.body;
  }
  EXPECT_EQ(local("SELECT COUNT(*) FROM sync_control WHERE integration_id NOT IN (SELECT id FROM integrations)"), 0);
}

// Duplicate rule 4 end to end: a version the central service refuses (422) on
// each of its three tries has been handled: neither the change polls inside
// their overlap, nor the full pull of every tick, nor the deletion drain's next
// pass send it again, and the queue holds one row for it however long the
// refusals last. A change of its ERP row is a new version, and that one is sent.
TEST_F(DeliveredOnce, AVersionRefusedOnEachTryIsSentThreeTimesAndAgainOnlyOnceItsRowChanges) {
  struct Refused {
    const char* name;
    const char* key;         // entity type / external id at the fake
    const char* change;      // the ERP statements that make the refused version
    const char* changeBack;  // and the version after it
    const char* newData;     // a text of the new version's record
  };
  const Refused cases[] = {
      {"a cursor entity", "products/BP-7", "UPDATE produto SET descricao = 'RECUSADO' WHERE codigo_geral = 'BP-7'",
       "UPDATE produto SET descricao = 'ACEITO' WHERE codigo_geral = 'BP-7'", "ACEITO"},
      {"a full-pull entity", "movement_types/TM-COMPRA",
       "UPDATE tipo_movimentacao SET descricao = 'COMPRA RECUSADA' WHERE id = 2",
       "UPDATE tipo_movimentacao SET descricao = 'COMPRA ACEITA' WHERE id = 2", "COMPRA ACEITA"},
      {"a tombstone", "products/BP-9", "DELETE FROM produto WHERE codigo_geral = 'BP-9'",
       "INSERT INTO produto (id, codigo_geral, codigo_barra, descricao, unidade_id, grupo_id, tributo_id, estoque, "
       "valor_venda) VALUES (109, 'BP-9', '7777777777779', 'DE VOLTA', 1, 2, 1, 9, 11.5)",
       "DE VOLTA"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    freshStart();
    ASSERT_TRUE(erp_->runSQL("UPDATE tipo_movimentacao SET descricao = 'COMPRA' WHERE id = 2"));
    ASSERT_EQ(call("POST", base() + "/activate", R"({"trigger_initial_load":true})").status, 200);
    upload();
    discard();

    central_.always("POST", Worker{7}.route(), FakeReply::json(422, {{"error", "registro inválido"}}));
    ASSERT_TRUE(erp_->runSQL(c.change));
    // Five minutes of ticks: a poll every 30 seconds, an upload every 10.
    for (int t = 0; t < 30; ++t) {
      if (t % 3 == 0) poll();
      ASSERT_TRUE(worker_->tick());
      mono_ += 10s;
    }
    std::map<std::string, int> refused;
    count(central_.takeRequests(), refused);
    EXPECT_EQ(refused[c.key], 3);
    const auto [entity, external] = [&] {
      const std::string k = c.key;
      return std::pair{k.substr(0, k.find('/')), k.substr(k.find('/') + 1)};
    }();
    const std::string rowsOfKey = fmt::format(
        "SELECT COUNT(*) FROM sync_queue WHERE entity_type = '{}' AND external_id = '{}'", entity, external);
    const std::int64_t held = local(rowsOfKey);

    // The central service accepts again: the refused version stays handled.
    central_.always("POST", Worker{7}.route(), FakeReply::json(200, {{"success", true}}));
    for (int t = 0; t < 12; ++t) {
      if (t % 3 == 0) poll();
      ASSERT_TRUE(worker_->tick());
      mono_ += 10s;
    }
    EXPECT_EQ(deliveries().count(c.key), 0u);
    EXPECT_EQ(local(rowsOfKey), held);

    ASSERT_TRUE(erp_->runSQL(c.changeBack));
    poll();
    upload();
    std::map<std::string, int> after;
    const auto requests = central_.takeRequests();
    count(requests, after);
    EXPECT_EQ(after[c.key], 1);
    bool sentNew = false;
    for (const auto& r : requests) sentNew |= r.body.find(c.newData) != std::string::npos;
    EXPECT_TRUE(sentNew);
    for (const auto& [key, n] : after) EXPECT_EQ(key, c.key) << "sent again: " << key;
  }
}

// A change that commits minutes after its statement stamped the row is still
// read: while the transaction is open the poll cursor stays before its start.
// The clock the loop reads is moved on by hand (warp_), the transaction aged with
// it, so the ticks come every 30 seconds of ERP time without the test waiting.
TEST_F(DeliveredOnce, AChangeCommittedMinutesAfterItsStatementIsDeliveredOnce) {
  for (const int hold : {60, 130, 300}) {
    SCOPED_TRACE(fmt::format("held open {} s", hold));
    freshStart();
    ASSERT_EQ(call("POST", base() + "/activate", R"({"trigger_initial_load":true})").status, 200);
    poll();
    upload();
    collect();

    const std::string code = fmt::format("BP-{}", hold % 97);
    LateWriter late = beginLateWriter();
    ASSERT_TRUE(late.tx->exec(fmt::format("UPDATE produto SET descricao = 'TARDE {}' WHERE codigo_geral = '{}'",
                                          hold, code)));
    const std::int64_t begun = warp_;
    bool committed = false;
    // Ticks 5 s into each half minute after the statement: the tick after a
    // commit at 130 s comes at 155 s, and its cursor (the tick before's clock, 120 s
    // back) lies past the statement's stamp.
    for (int t = 5; t <= hold + 155; t += 30) {
      if (!committed && t >= hold) {
        warp_ = begun + hold;
        ASSERT_TRUE(late.tx->commit());
        committed = true;
      }
      warp_ = begun + t;
      poll();
      upload();
    }
    collect();
    std::map<std::string, int> expected{{"products/" + code, 2}};
    for (const auto& [key, n] : delivered_) EXPECT_EQ(n, expected.count(key) ? expected[key] : 1) << key;
    EXPECT_EQ(delivered_.count("products/" + code), 1u);
    EXPECT_EQ(local(fmt::format("SELECT COUNT(*) FROM sync_queue WHERE external_id = '{}' AND data LIKE '%TARDE {}%'",
                                code, hold)),
              1);
  }

  // Open longer than a day, a transaction no longer holds the cursor: the
  // warning names it, and the cursor is the clock.
  LateWriter stale = beginLateWriter();
  ASSERT_TRUE(stale.tx->exec("UPDATE produto SET descricao = 'ESQUECIDO' WHERE codigo_geral = 'BP-3'"));
  const std::string trx =
      stale.tx->queryRow("SELECT trx_id FROM information_schema.innodb_trx WHERE trx_mysql_thread_id = CONNECTION_ID()")
          .value()
          ->text(0)
          .value();
  warp_ += 25 * 3600;
  poll();
  poll();
  const std::string warned = fmt::format("transação {} do ERP aberta há", trx);
  const std::string logs = ts_.logText();
  int times = 0;
  for (auto at = logs.find(warned); at != std::string::npos; at = logs.find(warned, at + 1)) ++times;
  EXPECT_EQ(times, 1) << logs;
  auto clock = erp_->db()->queryRow("SELECT NOW()").value()->text(0).value();
  auto cursor = integrations_->PollCursor(id_);
  ASSERT_TRUE(cursor && *cursor);
  EXPECT_GE(**cursor, shiftCivilTime(clock, warp_ - 3600).value());
  stale.tx->rollback();
}

// A manual sync of every change while another program holds `produto`: the first
// step that reads it waits out the bound, and every later step that reads it
// fails at once with the same error, so the request answers after one wait, not
// one for each of those steps. The steps that read other tables still run.
TEST_F(DeliveredOnce, AManualSyncWaitsForALockedTableOnce) {
  ASSERT_EQ(call("POST", base() + "/activate", R"({"trigger_initial_load":true})").status, 200);
  upload();
  ASSERT_TRUE(erp_->runSQL("UPDATE titulo SET descricao = 'TITULO NOVO' WHERE codigo_geral = 'BT-3'"));
  auto lock = testsupport::TableLock::Take(*erp_, "produto WRITE");
  ASSERT_TRUE(lock) << lock.error().message;

  const auto started = std::chrono::steady_clock::now();
  auto r = call("POST", base() + "/manual-sync", R"({"entity_type":"all"})");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 200) << r.body;
  (*lock)->unlock();

  int waited = 0, refused = 0;
  std::istringstream lines(ts_.logText());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("erro ao pollar") == std::string::npos || line.find("Lock wait timeout") == std::string::npos)
      continue;
    ++(line.find("(tabela produto travada; já esperada nesta passada)") == std::string::npos ? waited : refused);
  }
  EXPECT_EQ(waited, 1) << ts_.logText();
  EXPECT_GE(refused, 3) << ts_.logText();  // stocks, price table items, promotion items, orders
  EXPECT_LT(took, kManualLockWait * (waited + refused));
  // The title's change was read all the same.
  EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue WHERE external_id = 'BT-3' AND data LIKE '%TITULO NOVO%'"), 1);
}

// Change capture goes on while a run's rows are uploaded: an edit committed after
// the load queued everything, between two of the run's batches, is polled and
// goes out in a batch of the run, before the run ends. The poll queues none of
// the load's rows again, and every version arrives once.
TEST_F(DeliveredOnce, AnEditDuringTheRunsUploadIsDeliveredBeforeTheRunEnds) {
  ASSERT_EQ(call("POST", base() + "/activate", R"({"trigger_initial_load":true})").status, 200);
  ASSERT_EQ(runs_->runState(id_), RunState::Uploading);
  const std::string runId = runs_->activeRunID(id_);
  const std::int64_t loaded = local("SELECT COUNT(*) FROM sync_queue");
  const std::int64_t loadedLast = local("SELECT MAX(id) FROM sync_queue");
  const std::int64_t loadedProducts = local("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'products'");
  // One batch now, and the run's last five rows left for the next.
  makeWorker(static_cast<int>(loaded) - 5);
  ASSERT_TRUE(worker_->tick());
  ASSERT_EQ(local("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending'"), 5);

  ASSERT_TRUE(erp_->runSQL("UPDATE produto SET descricao = 'EDITADO NO UPLOAD' WHERE codigo_geral = 'BP-7'"));
  poll();
  // Of the records the load queued, only the edited one is queued again.
  EXPECT_EQ(local(fmt::format("SELECT COUNT(*) FROM sync_queue p WHERE p.id > {} AND EXISTS (SELECT 1 FROM "
                              "sync_queue l WHERE l.id <= {} AND l.entity_type = p.entity_type AND l.external_id = "
                              "p.external_id)",
                              loadedLast, loadedLast)),
            1);
  EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue WHERE external_id = 'BP-7' AND data LIKE '%EDITADO NO UPLOAD%' "
                  "AND status = 'pending'"),
            1);
  ASSERT_TRUE(runs_->IsRunActive(id_));
  upload();
  EXPECT_FALSE(runs_->IsRunActive(id_));

  // The run's batches of products carried the load's products and the edit, all
  // written before the row that ended the run.
  const std::string ofRun = "FROM sync_logs_detail WHERE sync_id = '" + runId + "' ";
  const std::string productBatches = ofRun + "AND entity_type = 'products' AND message = 'Batch sent successfully'";
  EXPECT_EQ(local("SELECT SUM(record_count) " + productBatches), loadedProducts + 1);
  EXPECT_LT(local("SELECT MAX(id) " + productBatches), local("SELECT id " + ofRun + "AND run_state = 'success'"));
  expectOnceButOneTwice("products/BP-7", "EDITADO NO UPLOAD");
}

// A transaction that wrote 150 s before the activation is still open while the
// load reads: the load sends the version before it, and the cursor the run
// leaves lies before the transaction's start, so what it commits right after
// the load is read by the next poll and delivered once.
TEST_F(DeliveredOnce, ATransactionOpenSinceBeforeTheActivationIsDeliveredAfterTheLoad) {
  // The triggers are in place already: the activation waits on no lock the writer holds.
  auto erp = erp_->db();
  ASSERT_TRUE(engine_->SetupCDCTablesOnClient(*erp));
  ASSERT_TRUE(engine_->InstallTriggersOnClient(*erp));
  LateWriter late = beginLateWriter();
  auto changed = late.tx->exec("UPDATE produto SET descricao = 'ABERTA HA MUITO' WHERE codigo_geral = 'BP-5'");
  ASSERT_TRUE(changed) << changed.error().message;
  const std::string began = late.tx->queryRow("SELECT NOW()").value()->text(0).value();
  warp_ += 150;
  // The install's repairs of `produto` wait for the writer's row: a second each,
  // not the server's minute, before the activation goes on without them.
  routeLockWait_ = 1s;
  ASSERT_EQ(call("POST", base() + "/activate", R"({"trigger_initial_load":true})").status, 200);
  ASSERT_TRUE(late.tx->commit());
  auto cursor = integrations_->PollCursor(id_);
  ASSERT_TRUE(cursor && *cursor);
  EXPECT_LT(**cursor, began);

  upload();
  poll();
  upload();
  EXPECT_FALSE(runs_->IsRunActive(id_));
  expectOnceButOneTwice("products/BP-5", "ABERTA HA MUITO");
}

}  // namespace
}  // namespace livanto
