// The sync control routes end to end: a real listener with the WebSocket feed, the
// real store, registries, change-capture engine and uploader, a MariaDB ERP with
// the test schema, and the central-service fake taking the uploads.
#include "admin/sync_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "admin/admin_password.h"
#include "admin/connection_routes.h"
#include "admin/health.h"
#include "admin/http_server.h"
#include "admin/reset_route.h"
#include "admin/ws_hub.h"
#include "capture/cdc_engine.h"
#include "capture/readers/registry.h"
#include "capture/entity_types.h"
#include "capture/poll_changes.h"
#include "capture/poll_dispatcher.h"
#include "capture/reader_frame.h"
#include "capture/readers/products.h"
#include "store/cipher.h"
#include "central/http_client.h"
#include "upload/initial_load_runs.h"
#include "upload/sync_logger.h"
#include "upload/sync_worker.h"
#include "support/central_fake.h"
#include "support/erp_bulk.h"
#include "support/http_test_client.h"
#include "support/mariadb_fixture.h"
#include "support/temp_store.h"
#include "support/ws_test_client.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;
using testing::CentralFake;
using testing::FakeReply;
using testing::HttpTestClient;
using testing::WsTestClient;

constexpr const char* kUpload = "/api/workers/7/sync-data";
const testing::Headers kJson{{"Content-Type", "application/json"}};

class SyncFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testsupport::MariaDBDatabase::Create("sync");
    if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
    erpDb_ = std::move(*d);
    ASSERT_TRUE(erpDb_->runSQLFile(testsupport::erpSchemaPath()));
    {
      auto l = ts_.store().lease();
    }
    cipher_ = std::make_unique<Cipher>(*Cipher::New(std::string(32, 'k')));
    connections_ = std::make_unique<ConnectionManager>(ts_.store(), ts_.logger(), *cipher_);
    integrations_ = std::make_unique<IntegrationManager>(ts_.store(), ts_.logger());
    Connection c = testsupport::storedConnection(*erpDb_);
    ASSERT_TRUE(connections_->Create(c));
    Integration i;
    i.Name = "loja";
    i.ConnectionID = c.ID;
    i.ServerURL = central_.baseURL();
    ASSERT_TRUE(integrations_->Create(i));
    id_ = i.ID;

    engine_ = std::make_unique<CDCEngine>(ts_.store(), ts_.logger());
    ASSERT_TRUE(engine_->SetupCDCTables());
    poller_ = std::make_unique<ChangePoller>(
        *engine_, ReaderEnv{ts_.store(), ts_.logger(), engine_->queue(), engine_->pictures()}, PollChecks{});
    registerReaders(*engine_, *poller_, {"products"});
    // The readers of the other types are built elsewhere; each stand-in queues
    // one record per call, as a one-row ERP table would.
    for (std::string_view type : allEntityTypes())
      if (const std::string e(type); e != "products")
        engine_->loaders().Register(e, [this, e](erp::DB&, const std::string& id, const QueueContext& ctx) {
          return queueOne(e, id, ctx);
        });

    syncLogger_ = std::make_unique<SyncLogger>(ts_.store(), ts_.logger());
    ASSERT_TRUE(syncLogger_->SetupLogTable());
    runs_ = std::make_unique<InitialLoadRuns>(ts_.logger(), *engine_, *integrations_);
    runs_->SetSyncLogger(syncLogger_.get());
    worker_ = std::make_unique<SyncWorker>(
        ts_.logger(), engine_->queue(), http_,
        [this](std::string_view) -> Result<std::optional<Credentials>> {
          return std::optional<Credentials>(Credentials{.IntegrationID = id_, .WorkerID = 7, .APIKey = "k",
                                                        .PairingCode = {}, .Status = "online", .WorkerName = {},
                                                        .AccountID = 0, .CentralAPIURL = central_.baseURL()});
        },
        [this](std::string_view id) { return integrations_->UpdateLastSync(id); });
    worker_->SetSleeper([](std::chrono::nanoseconds) {});
    worker_->SetSyncLogger(syncLogger_.get());
    worker_->SetRunHook(runs_.get());
    hub_ = std::make_unique<admin::WsHub>(ts_.logger(), std::vector<std::string>{});
    hub_->StartBroadcaster();
    runs_->SetEventBroadcaster(hub_->broadcaster());
    worker_->SetEventBroadcaster(hub_->broadcaster());
    central_.always("POST", kUpload, FakeReply::json(200, {{"success", true}}));

    admin::registerSyncRoutes(router_, admin::SyncRoutesDeps{.logger = ts_.logger(),
                                                              .integrations = *integrations_,
                                                              .connections = *connections_,
                                                              .cdc = *engine_,
                                                              .syncLogger = *syncLogger_,
                                                              .runs = runs_.get(),
                                                              .poller = poller_.get(),
                                                              .openErp = {}});
    admin::registerWebSocketRoutes(router_, *hub_);
    connDeps_ = std::make_unique<admin::ConnectionRoutesDeps>(admin::ConnectionRoutesDeps{
        .connections = *connections_,
        .integrations = *integrations_,
        .logger = ts_.logger(),
        .abortRun = [this](const std::string& id) { runs_->AbortRun(id); },
        .deleteCredentials = {},
        .deleteWithQueue = [this](const std::string& id) -> Result<> {
          if (auto n = engine_->queue().DeleteIntegration(*integrations_, id); !n) return fail(n.error());
          return {};
        }});
    admin::registerConnectionRoutes(router_, *connDeps_);
    admin::registerHealthRoutes(
        router_, admin::HealthDeps{.sources = {std::make_shared<admin::IntegrationCounts>(*integrations_)}});
    guard_ = std::make_unique<admin::AdminPasswordGuard>("segredo");
    admin::registerResetRoute(router_, admin::ResetRouteDeps{
                                           .integrations = *integrations_,
                                           .logger = ts_.logger(),
                                           .guard = *guard_,
                                           .abortRun = [this](const std::string& id) {
                                             runs_->AbortRun(id, AbortCause::Reset);
                                           }});
    server_ = std::make_unique<http::HttpServer>(ts_.logger(), [this](http::Request& r) { return router_.dispatch(r); });
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(std::chrono::seconds(2));
      if (serving_.joinable()) serving_.join();
    }
  }

  // Through the queue's writer, as a reader would: deduped, and replacing when asked.
  Result<> queueOne(const std::string& entity, const std::string& integrationId, const QueueContext& ctx = {}) {
    ReaderEnv env = poller_->env();
    env.ctx = ctx;
    auto w = QueueWriter::Begin(env, integrationId, entity, "INSERT", std::nullopt);
    if (!w) return fail(w.error());
    (void)w->put(entity + "-1", "{\"ok\":true}", "ck", "", true, "", "");
    return w->commit();
  }

  // In place of the cities stand-in: a reader of an ERP table of the test's own
  // through the real stream frame, so a LOCK TABLES on that table holds the run
  // inside its second step (the install never touches the table) for as long as
  // the test needs.
  void citiesFromAHeldTable() {
    ASSERT_TRUE(erpDb_->runSQL("CREATE TABLE carga_presa (id INT PRIMARY KEY)"));
    ASSERT_TRUE(erpDb_->runSQL("INSERT INTO carga_presa VALUES (1), (2), (3)"));
    engine_->loaders().Register("cities", [this](erp::DB& erp, const std::string& id,
                                                 const QueueContext& ctx) -> Result<> {
      ReaderEnv env = poller_->env();
      env.ctx = ctx;
      auto stats = runStreamLoad(env, erp, id,
                                 dedupedStreamSpec("cities", "SELECT id FROM carga_presa", "carga_presa"),
                                 [](const erp::Row& row) {
                                   RowReader r(row);
                                   RowResult out;
                                   out.externalId = "city-" + r.id();
                                   out.record.set("id", out.externalId);
                                   out.checksum = out.externalId;
                                   return out;
                                 });
      if (!stats) return fail(stats.error());
      return {};
    });
  }

  // True once the store's write transaction has stayed open across several
  // probes 20 ms apart: a load is writing (no short write lasts that long).
  bool waitForALongWrite(std::chrono::seconds limit) {
    SQLite::Database probe(ts_.store().path(), SQLite::OPEN_READWRITE);
    const auto end = std::chrono::steady_clock::now() + limit;
    int held = 0;
    while (std::chrono::steady_clock::now() < end) {
      try {
        probe.exec("BEGIN IMMEDIATE");
        probe.exec("ROLLBACK");
        held = 0;
      } catch (const std::exception&) {
        if (++held >= 5) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The sync events still on the feed after `runId` ended (read until the feed
  // has been quiet for half a second).
  static std::vector<nlohmann::json> eventsAfterTheEnd(WsTestClient& ws) {
    std::vector<nlohmann::json> later;
    while (auto m = ws.readJson(500ms))
      if ((*m)["type"].get<std::string>().starts_with("sync:")) later.push_back(*m);
    return later;
  }

  // The activation with the load, for a thread of its own (a failed request is
  // an answer with status 0 and the failure as its body).
  testing::ClientResponse activate() {
    try {
      return post(base() + "/activate", R"({"trigger_initial_load":true})");
    } catch (const std::exception& e) {
      testing::ClientResponse failed;
      failed.body = e.what();
      return failed;
    }
  }

  std::int64_t local(const std::string& sql) {
    auto l = ts_.store().lease();
    return l.db().execAndGet(sql).getInt64();
  }

  testing::ClientResponse post(const std::string& path, const std::string& body = "") {
    HttpTestClient c(server_->port());
    return c.send("POST", path, body.empty() ? testing::Headers{} : kJson, body);
  }
  testing::ClientResponse get(const std::string& path) { return HttpTestClient(server_->port()).get(path); }
  std::string base() const { return "/api/v1/integrations/" + id_; }

  void connectFeed(WsTestClient& ws) {
    ASSERT_EQ(ws.connect(server_->port()), "");
    auto hello = ws.readJson();
    ASSERT_TRUE(hello);
    ASSERT_EQ((*hello)["type"], "connected");
  }

  std::unique_ptr<testsupport::MariaDBDatabase> erpDb_;
  testsupport::TempStore ts_;
  CentralFake central_;
  HttpClient http_;
  std::unique_ptr<Cipher> cipher_;
  std::unique_ptr<ConnectionManager> connections_;
  std::unique_ptr<IntegrationManager> integrations_;
  std::unique_ptr<CDCEngine> engine_;
  std::unique_ptr<ChangePoller> poller_;
  std::unique_ptr<SyncLogger> syncLogger_;
  std::unique_ptr<InitialLoadRuns> runs_;
  std::unique_ptr<SyncWorker> worker_;
  std::unique_ptr<admin::WsHub> hub_;
  std::unique_ptr<admin::ConnectionRoutesDeps> connDeps_;
  std::unique_ptr<admin::AdminPasswordGuard> guard_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
  std::string id_;
};

TEST_F(SyncFlow, ActivationQueuesEveryTypeStreamsTheRunAndTheUploaderFinishesIt) {
  WsTestClient ws;
  connectFeed(ws);
  auto res = post(base() + "/activate", R"({"trigger_initial_load":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = res.json();
  EXPECT_EQ(body["initial_load_triggered"], true);
  EXPECT_EQ(body["warnings"], nlohmann::json::array());
  EXPECT_EQ(integrations_->GetByID(id_)->Status, "active");
  // The install put its triggers into the ERP.
  auto trig = erpDb_->db()->queryRow("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()");
  ASSERT_TRUE(trig && *trig);
  EXPECT_GT(std::stoi((*trig)->text(0).value_or("0")), 0);
  // The ERP clock read at the start is the next poll's cursor.
  EXPECT_EQ(local("SELECT COUNT(*) FROM integrations WHERE poll_cursor IS NOT NULL AND poll_cursor != ''"), 1);

  const std::int64_t queued = local("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending'");
  EXPECT_GT(queued, 26);  // 25 stand-ins and the seeded products
  ASSERT_TRUE(runs_->IsRunActive(id_));
  ASSERT_TRUE(worker_->tick());
  EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue WHERE status != 'completed'"), 0);

  auto msgs = ws.readUntilType("sync:run_completed");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front()["type"], "sync:run_started");
  EXPECT_EQ(msgs.front()["payload"]["entities"].size(), 26u);
  const std::string runId = msgs.front()["payload"]["run_id"];
  std::map<std::string, int> counts;
  std::vector<std::string> startedOrder;
  for (const auto& m : msgs) {
    counts[m["type"]]++;
    EXPECT_EQ(m["payload"]["integration_id"], id_);
    if (m["type"] == "sync:entity_started") startedOrder.push_back(m["payload"]["entity_type"]);
  }
  EXPECT_EQ(counts["sync:entity_started"], 26);
  EXPECT_EQ(counts["sync:entity_completed"], 26);
  EXPECT_EQ(counts["sync:error"], 0);
  const auto steps = entityTypeNames(EntityOrder::InitialLoad);
  EXPECT_EQ(startedOrder, std::vector<std::string>(steps.begin(), steps.end()));
  const auto& done = msgs.back()["payload"];
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["run_id"], runId);
  EXPECT_EQ(done["total_entities"], 26);
  EXPECT_EQ(done["total_records"], queued);
  EXPECT_EQ(done["errors"], 0);
  EXPECT_FALSE(runs_->IsRunActive(id_));

  auto history = get(base() + "/runs");
  ASSERT_EQ(history.status, 200);
  auto runsList = history.json();
  ASSERT_EQ(runsList.size(), 1u) << history.body;
  EXPECT_EQ(runsList[0]["sync_id"], runId);
  EXPECT_EQ(runsList[0]["status"], "success");
  EXPECT_EQ(runsList[0]["total_records"], queued);
  auto details = get("/api/v1/sync/runs/" + runId);
  ASSERT_EQ(details.status, 200);
  EXPECT_GT(details.json().size(), 26u);

  auto stats = get(base() + "/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  auto s = stats.json();
  EXPECT_EQ(s["status"], "active");
  EXPECT_EQ(s["stats"]["entities"].size(), 25u);
  EXPECT_EQ(s["initial_load_done"], true);
  EXPECT_TRUE(s.contains("last_sync_at"));
}

TEST_F(SyncFlow, ARunInProgressRefusesResyncsAndDeactivationAbortsIt) {
  WsTestClient ws;
  connectFeed(ws);
  ASSERT_EQ(post(base() + "/activate", R"({"trigger_initial_load":true})").status, 200);
  ASSERT_TRUE(runs_->IsRunActive(id_));
  const std::int64_t before = local("SELECT COUNT(*) FROM sync_queue");

  auto again = post(base() + "/sync");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"], "Já existe uma sincronização em andamento para esta integração. Aguarde a conclusão.");
  auto manual = post(base() + "/manual-sync", R"({"entity_type":"all"})");
  EXPECT_EQ(manual.status, 409);
  auto forced = post(base() + "/sync-entity", R"({"entity_type":"products","force":true})");
  EXPECT_EQ(forced.status, 409);
  EXPECT_EQ(forced.json()["error"], manual.json()["error"]);
  auto activateAgain = post(base() + "/activate", R"({"trigger_initial_load":true})");
  EXPECT_EQ(activateAgain.status, 409);
  EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue"), before);  // nothing cleared or re-queued
  // The re-read without force runs beside the run.
  auto reread = post(base() + "/sync-entity", R"({"entity_type":"cities"})");
  ASSERT_EQ(reread.status, 200) << reread.body;
  // Unchanged, so nothing new: the one pending row of the run stands for it.
  EXPECT_EQ(reread.json()["queued_count"], 1);

  ASSERT_EQ(post(base() + "/deactivate").status, 200);
  EXPECT_FALSE(runs_->IsRunActive(id_));
  auto msgs = ws.readUntilType("sync:run_completed");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back()["type"], "sync:run_completed");
  EXPECT_EQ(msgs.back()["payload"]["status"], "aborted");
  auto runsList = get(base() + "/runs").json();
  ASSERT_EQ(runsList.size(), 1u);
  EXPECT_EQ(runsList[0]["status"], "aborted");
  EXPECT_EQ(integrations_->GetByID(id_)->Status, "inactive");

  // An inactive integration is not resynced: its run could never finish.
  auto inactive = post(base() + "/sync");
  EXPECT_EQ(inactive.status, 409);
  EXPECT_EQ(inactive.json()["error"], "Integração inativa — ative a integração antes de sincronizar.");
  EXPECT_FALSE(runs_->IsRunActive(id_));
}

TEST_F(SyncFlow, DeletingTheIntegrationAbortsItsRun) {
  ASSERT_EQ(post(base() + "/activate", R"({"trigger_initial_load":true})").status, 200);
  ASSERT_TRUE(runs_->IsRunActive(id_));
  HttpTestClient c(server_->port());
  auto res = c.send("DELETE", base());
  EXPECT_EQ(res.status, 204) << res.body;
  EXPECT_FALSE(runs_->IsRunActive(id_));
}

// The activation's run is held inside its second step by a locked ERP table while
// the integration is deactivated, then deleted: the stop answers at once, the
// run ends "aborted" once, the held load never commits, and once the table is
// free the activation answers as a failed one and leaves the integration as the
// stop left it.
TEST_F(SyncFlow, ADeactivationOrADeletionDuringTheActivationsLoadWinsOverIt) {
  citiesFromAHeldTable();
  struct Case {
    const char* name;
    bool deletes;
  } cases[] = {{"deactivation", false}, {"deletion", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestClient ws;
    connectFeed(ws);
    auto lock = testsupport::TableLock::Take(*erpDb_, "carga_presa WRITE");
    ASSERT_TRUE(lock) << lock.error().message;
    testing::ClientResponse activation;
    std::atomic<bool> answered{false};
    std::thread activating([&] {
      activation = activate();
      answered = true;
    });
    const bool held = testsupport::waitForLockWaiter(*erpDb_, "carga_presa", std::chrono::seconds(120),
                                                     [&] { return answered.load(); });
    EXPECT_TRUE(held) << (answered ? "the activation answered before it read the held table: " +
                                         std::to_string(activation.status) + " " + activation.body
                                   : std::string("the activation has not read the held table yet"));
    EXPECT_TRUE(runs_->IsRunActive(id_));

    const auto asked = std::chrono::steady_clock::now();
    auto stop = c.deletes ? HttpTestClient(server_->port()).send("DELETE", base()) : post(base() + "/deactivate");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(stop.status, c.deletes ? 204 : 200) << stop.body;
    EXPECT_FALSE(runs_->IsRunActive(id_));
    (*lock)->unlock();
    activating.join();
    if (!held) return;

    EXPECT_EQ(activation.status, 500) << activation.body;
    EXPECT_TRUE(activation.json()["error"].get<std::string>().starts_with(
        "Failed to trigger initial load: a integração foi desativada durante a carga inicial"))
        << activation.body;
    auto integ = integrations_->GetByID(id_);
    if (c.deletes) {
      EXPECT_TRUE(!integ && integ.error().is(kNotFound));
    } else {
      ASSERT_TRUE(integ);
      EXPECT_EQ(integ->Status, "inactive");
      EXPECT_EQ(integrations_->Counts().active, 0);
      // The held step's rows were rolled back, not committed once the table was free.
      EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'cities'"), 0);
    }

    auto msgs = ws.readUntilType("sync:run_completed");
    ASSERT_FALSE(msgs.empty());
    ASSERT_EQ(msgs.back()["type"], "sync:run_completed");
    EXPECT_EQ(msgs.back()["payload"]["status"], "aborted");
    const std::string runId = msgs.back()["payload"]["run_id"];
    // The activation has answered, so everything it emitted is on the feed: no
    // second end, no entity started after the abort.
    EXPECT_EQ(eventsAfterTheEnd(ws), std::vector<nlohmann::json>{});

    // The upload log outlives a deleted integration: its history still tells.
    std::string shown;
    for (const auto& r : get(base() + "/runs").json())
      if (r["sync_id"] == runId) shown = r["status"];
    EXPECT_EQ(shown, "aborted");
  }
}

// A reset while the products load of an activation writes 300,000 rows: the load
// lets the store go at its next block, so the reset answers within 2 seconds, the
// run ends once, and health counts no integration right after.
TEST_F(SyncFlow, AResetDuringALargeLoadAnswersPromptlyAndEndsTheRunOnce) {
  ASSERT_TRUE(erpDb_->runSQLFile(testsupport::erpCaptureColumnsPath()));
  ASSERT_TRUE(testsupport::fillSimpleProducts(*erpDb_, 300000));
  EXPECT_EQ(get("/api/v1/health").json()["integrations_total"], 1);
  WsTestClient ws;
  connectFeed(ws);
  testing::ClientResponse activation;
  std::thread activating([&] { activation = activate(); });
  const bool writing = waitForALongWrite(120s);
  EXPECT_TRUE(writing) << "the products load never held the store";

  const auto asked = std::chrono::steady_clock::now();
  auto reset = post("/api/v1/admin/reset", R"({"password":"segredo"})");
  const auto took = std::chrono::steady_clock::now() - asked;
  auto health = get("/api/v1/health").json();
  activating.join();
  ASSERT_TRUE(writing);

  EXPECT_EQ(reset.status, 200) << reset.body;
  // The limit asked of a reset; a load that ran to its end would take several times that.
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(health["integrations_total"], 0);
  EXPECT_EQ(health["integrations_active"], 0);
  EXPECT_EQ(activation.status, 500) << activation.body;
  EXPECT_NE(activation.body.find("desativada durante a carga inicial (reset do agente)"), std::string::npos)
      << activation.body;

  auto msgs = ws.readUntilType("sync:run_completed");
  ASSERT_FALSE(msgs.empty());
  ASSERT_EQ(msgs.back()["type"], "sync:run_completed");
  EXPECT_EQ(msgs.back()["payload"]["status"], "aborted");
  EXPECT_EQ(eventsAfterTheEnd(ws), std::vector<nlohmann::json>{});
  EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue"), 0);
}

// A re-read of products while another program holds `produto`: the read waits
// out the bound on lock waits (30 s) and the route answers with the ERP's own
// error then, not when the lock ends. 40 s is a bound on that answer, not a
// measure of its speed.
TEST_F(SyncFlow, ASyncEntityUnderAHeldLockAnswersWithTheErpsErrorWithinItsBound) {
  ASSERT_TRUE(erpDb_->runSQLFile(testsupport::erpCaptureColumnsPath()));
  auto lock = testsupport::TableLock::Take(*erpDb_, "produto WRITE");
  ASSERT_TRUE(lock) << lock.error().message;
  const auto started = std::chrono::steady_clock::now();
  auto r = post(base() + "/sync-entity", R"({"entity_type":"products"})");
  const auto took = std::chrono::steady_clock::now() - started;
  (*lock)->unlock();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.json().value("error", "").find("Error 1205 (HY000): Lock wait timeout exceeded"), std::string::npos)
      << r.body;
  EXPECT_LT(took, 40s);
  // Once the lock is gone the same request goes through.
  auto after = post(base() + "/sync-entity", R"({"entity_type":"products"})");
  EXPECT_EQ(after.status, 200) << after.body;
}

TEST_F(SyncFlow, BadInputGetsItsAnswerAndRegistersNoRun) {
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/v1/integrations/nope/activate", "{}", 404, "Integration not found"},
      {base() + "/activate", "{not json", 400, "Invalid request body"},
      {base() + "/activate", R"({"trigger_initial_load":"yes"})", 400, "Invalid request body"},
      {"/api/v1/integrations/nope/sync", "", 404, "Integration not found"},
      {base() + "/sync-entity", "{}", 400, "entity_type é obrigatório"},
      {base() + "/sync-entity", R"({"entity_type":"orders"})", 400, "entity_type inválido: orders"},
      {base() + "/sync-entity", R"({"entity_type":"Products"})", 400, "entity_type inválido: Products"},
      {"/api/v1/integrations/nope/sync-entity", R"({"entity_type":"products"})", 404, "Integration not found"},
      {base() + "/manual-sync", R"({"entity_type":"orders"})", 400, "entity_type inválido: orders"},
      {base() + "/manual-sync", R"({"record_ids":"x"})", 400, "Invalid request body"},
      {base() + "/sync", "", 409, "Integração inativa — ative a integração antes de sincronizar."},
  };
  for (const auto& c : cases) {
    auto res = post(c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body << " -> " << res.body;
    EXPECT_EQ(res.json()["error"], c.error) << c.path << " " << c.body;
  }
  EXPECT_FALSE(runs_->IsRunActive(id_));
  EXPECT_EQ(integrations_->GetByID(id_)->Status, "inactive");

  // Read views of unknown ids: an empty answer, not an error.
  EXPECT_EQ(get("/api/v1/integrations/nope/logs").body, "null");
  EXPECT_EQ(get("/api/v1/integrations/nope/runs").body, "[]");
  EXPECT_EQ(get("/api/v1/integrations/nope/stats").status, 404);
}

TEST_F(SyncFlow, ActivationWithoutTheLoadOnlyChangesTheStatus) {
  auto res = post(base() + "/activate");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["initial_load_triggered"], false);
  EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue"), 0);
  EXPECT_EQ(integrations_->GetByID(id_)->Status, "active");
  // An active integration's full resync purges and re-queues.
  ASSERT_TRUE(queueOne("cities", id_));
  // The products reader needs the capture columns the install adds.
  ASSERT_TRUE(erpDb_->runSQLFile(testsupport::erpCaptureColumnsPath()));
  auto sync = post(base() + "/sync");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(local("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'cities'"), 1);
  EXPECT_TRUE(runs_->IsRunActive(id_));
}

TEST_F(SyncFlow, AFailedPrerequisiteStopsTheActivation) {
  ASSERT_TRUE(erpDb_->runSQL("DELETE FROM produto_estoque_empresa"));
  auto res = post(base() + "/activate", R"({"trigger_initial_load":true})");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.json()["error"].get<std::string>().find("PRE_REQ_FALHOU:"), std::string::npos) << res.body;
  EXPECT_EQ(integrations_->GetByID(id_)->Status, "inactive");
  EXPECT_FALSE(runs_->IsRunActive(id_));
}

TEST_F(SyncFlow, NoLimitValueReadsEveryRow) {
  for (int k = 0; k < 510; ++k) ASSERT_TRUE(syncLogger_->LogInfo(id_, "linha " + std::to_string(k)));
  struct Case {
    std::string limit;
    std::size_t rows;
  } cases[] = {{"", 100},  {"-1", 100},  {"0", 100},     {"12a", 100}, {"abc", 100},
               {"%2B7", 100}, {"%207", 100}, {"7", 7},       {"500", 500}, {"501", 500},
               {"99999999999999999999", 500}};
  for (const auto& c : cases) {
    auto r = get("/api/v1/sync/logs?limit=" + c.limit);
    ASSERT_EQ(r.status, 200) << c.limit;
    EXPECT_EQ(r.json().size(), c.rows) << "limit=" << c.limit;
  }
  EXPECT_EQ(get(base() + "/logs?limit=-1").json().size(), 100u);
  EXPECT_EQ(get(base() + "/logs?limit=1000").json().size(), 500u);
}

TEST(SyncRoutes, EntityTypesAndTheirTables) {
  EXPECT_EQ(validEntityTypeNames().size(), 25u);
  EXPECT_TRUE(validEntityTypes("price_table_payment_plans"));
  EXPECT_FALSE(validEntityTypes("orders"));
  EXPECT_FALSE(validEntityTypes(" customers"));
  EXPECT_EQ(getTableNameForEntity("external_employees"), "pessoa");
  EXPECT_EQ(getTableNameForEntity("tax_rule_movements"), "tributo_tipo_mov_sai");
  EXPECT_EQ(getTableNameForEntity("orders"), "");
}

}  // namespace
}  // namespace livanto
