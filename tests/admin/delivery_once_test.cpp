// Every version of an ERP row reaches the central service once, whichever paths
// read it: the real readers on a MariaDB ERP, the real queue, runs, poll loop,
// uploader and routes, and the central-service fake counting what it received
// per entity type and external id.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <thread>

#include "admin/connection_routes.h"
#include "admin/sync_routes.h"
#include "capture/cdc_engine.h"
#include "capture/poll_changes.h"
#include "capture/poll_dispatcher.h"
#include "capture/readers/registry.h"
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
#include "upload/sync_logger.h"
#include "upload/sync_worker.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;
using testing::CentralFake;
using testing::FakeReply;

constexpr int kProducts = 200;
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
    hooks_ = std::make_unique<EngineQueueHooks>(*engine_);
    PollChecks checks{.prerequisite = {}, .deletionTriggerHealth = [](erp::DB&) -> Result<> { return {}; }};
    poller_ = std::make_unique<ChangePoller>(*engine_, ReaderEnv{ts_.store(), ts_.logger(), *hooks_}, checks);
    registerReaders(*engine_, *poller_);
    syncLogger_ = std::make_unique<SyncLogger>(ts_.store(), ts_.logger());
    ASSERT_TRUE(syncLogger_->SetupLogTable());
    runs_ = std::make_unique<InitialLoadRuns>(ts_.logger(), *engine_, *integrations_);
    runs_->SetSyncLogger(syncLogger_.get());
    worker_ = std::make_unique<SyncWorker>(
        ts_.logger(), engine_->queue(), http_,
        [this](std::string_view id) -> Result<std::optional<Credentials>> {
          std::lock_guard lk(credsMu_);
          auto it = creds_.find(std::string(id));
          if (it == creds_.end()) return std::optional<Credentials>();
          return std::optional<Credentials>(it->second);
        },
        [this](std::string_view id) { return integrations_->UpdateLastSync(id); });
    worker_->SetSleeper([](std::chrono::nanoseconds) {});
    worker_->SetMonotonicClock([this] { return mono_; });
    worker_->SetSyncLogger(syncLogger_.get());
    worker_->SetRunHook(runs_.get());
    polls_ = std::make_unique<PollDispatcher>(PollDispatcherDeps{
        .log = ts_.logger(),
        .updates = updates_,
        .poller = *poller_,
        .integrations = registryAccess(*integrations_, *connections_),
        .isRunActive = [this](std::string_view id) { return runs_->IsRunActive(id); },
    });
    router_ = http::Router();
    admin::registerSyncRoutes(router_, admin::SyncRoutesDeps{.logger = ts_.logger(),
                                                              .integrations = *integrations_,
                                                              .connections = *connections_,
                                                              .cdc = *engine_,
                                                              .syncLogger = *syncLogger_,
                                                              .runs = runs_.get(),
                                                              .poller = poller_.get(),
                                                              .openErp = {}});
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

  void teardown() {
    resumer_.reset();
    polls_.reset();
    worker_.reset();
    runs_.reset();
    syncLogger_.reset();
    poller_.reset();
    hooks_.reset();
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

  std::unique_ptr<CDCEngine> engine_;
  std::unique_ptr<EngineQueueHooks> hooks_;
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
    // A fresh start for each case: the integration without rows, runs or cursor.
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
          // What a stop during the run leaves: its start row and the entities it
          // had committed, nothing of the run in memory.
          ASSERT_TRUE(syncLogger_->LogInfo(id_, "Run started", "cut-run", "cut-run"));
          auto db = erp_->db();
          for (const char* e : {"companies", "cities", "product_groups", "customers", "products"})
            ASSERT_TRUE(engine_->loaders().QueueInitialLoad(id_, *db, e, ""));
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

}  // namespace
}  // namespace livanto
