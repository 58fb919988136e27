/*
 * Drives the dispatchers that start, restart and stop the background workers of each integration.
 * A reconcile() pass reads the integrations, their credentials and connections and the update
 * gate, and brings the running workers in line with them. Most tests change one of these inputs,
 * call reconcile() by hand and then judge the result by running(), the log lines and the requests
 * that reached the central fake. Workers run on their own threads, so their requests are waited
 * for, and their closing lines are counted only once something has joined them. One test runs the
 * dispatcher's own loop on a manual ticker instead.
 */
#include "inbound/inbound_dispatchers.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "store/cipher.h"
#include "base/logger.h"
#include "inbound/pending_invoices.h"
#include "support/central_fake.h"
#include "support/inbound_erp.h"
#include "support/manual_ticker.h"
#include "support/scratch_dir.h"

namespace livanto::inbound {
namespace {

using livanto::testing::CentralFake;
using livanto::testing::FakeReply;
using nlohmann::json;

// The agent's side of one site: a migrated store, the two registries, the
// credentials, the update gate, one integration over the suite's fresh ERP database
// and a central fake that has nothing pending.
class DispatcherTest : public testsupport::InboundErpTest {
 protected:
  void SetUp() override {
    InboundErpTest::SetUp();
    // A skip raised in the base SetUp ends only that function, so this one has to stop by itself
    // before it uses the ERP database.
    if (IsSkipped()) return;
    auto s = InitDatabase(dir_.file("merivo.db"), logger_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    creds_ = std::make_unique<WorkerCredentials>(*store_, cipher_, logger_);
    // The credentials table has to exist before enrol() stores into it.
    ASSERT_TRUE(creds_->SetupTable());
    connections_ = std::make_unique<ConnectionManager>(*store_, logger_, cipher_);
    integrations_ = std::make_unique<IntegrationManager>(*store_, logger_);

    conn_.Name = "ERP";
    conn_.Type = "mysql";
    conn_.Host = "127.0.0.1";
    conn_.Port = mdb().server().port;
    conn_.Username = mdb().server().user;
    conn_.Password = mdb().server().password;
    // Comes before addIntegration(), which reads conn_.ID.
    ASSERT_TRUE(connections_->Create(conn_));
    // Requests reach the fake through the CentralAPIURL that enrol() stores, not through this
    // server URL.
    id_ = addIntegration(mdb().name(), "http://central-a");
    enrol(id_, "key-1");

    // Standing replies rather than queued ones, because the workers pull in the background and the
    // number of pulls isn't fixed.
    for (const char* p : {"/api/workers/7/pending-sales", "/api/workers/7/pending-customers",
                          "/api/workers/7/pending-channels"})
      fake_.always("GET", p, FakeReply::json(200, {{"status", "ok"}, {"data", json::object()}}));
  }

  std::string addIntegration(const std::string& database, const std::string& serverURL) {
    Integration i;
    i.Name = "Loja";
    i.ConnectionID = conn_.ID;
    i.Database = database;
    i.ServerURL = serverURL;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string does not allow.
    EXPECT_TRUE(integrations_->Create(i));
    EXPECT_TRUE(integrations_->UpdateStatus(i.ID, "active"));
    return i.ID;
  }
  // Storing again for the same integration puts a new key in place of the old one, which the
  // restart tests rely on. The worker id is 7 for every integration, so their requests share the
  // same paths and differ only in the key header.
  void enrol(const std::string& id, const std::string& key) {
    Credentials c;
    c.IntegrationID = id;
    c.WorkerID = 7;
    c.APIKey = key;
    c.CentralAPIURL = fake_.baseURL();
    ASSERT_TRUE(creds_->Store(c));
  }
  InboundDeps deps() {
    // No ticker is set, as most tests call reconcile() themselves; the loop test puts in its own.
    return InboundDeps{*store_, logger_, *integrations_, *connections_, *creds_, updates_, {}, {}};
  }
  int count(const std::string& part) {
    int n = 0;
    // Counts entries, not occurrences within one. The level stands before the message, so a part
    // can pin it ("warn [SalesLoop] ...") or leave it open.
    for (const auto& e : logger_.Snapshot()) n += (e.level + " " + e.msg).find(part) != std::string::npos;
    return n;
  }
  // Position of the first log line holding `part` at or after `from`; -1 when none.
  int position(const std::string& part, int from = 0) {
    auto all = logger_.Snapshot();
    for (int i = from; i < static_cast<int>(all.size()); ++i)
      if ((all[i].level + " " + all[i].msg).find(part) != std::string::npos) return i;
    return -1;
  }
  void setBlocked(bool blocked) {
    UpdateState::Info info;
    info.Required = blocked;
    updates_.Set(info);
  }

  livanto::testing::ScratchDir dir_;
  std::ostringstream out_, err_;
  Logger logger_{"", 500, Logger::Options{Logger::kRotateBytes, &out_, &err_}};
  Cipher cipher_ = Cipher::New(std::string(32, 'k')).value();
  // Declared before the registries and credentials built on it, so it is destroyed after them. The
  // dispatchers are locals of the test bodies and end earlier still.
  std::unique_ptr<Store> store_;
  std::unique_ptr<WorkerCredentials> creds_;
  std::unique_ptr<ConnectionManager> connections_;
  std::unique_ptr<IntegrationManager> integrations_;
  UpdateState updates_;
  CentralFake fake_;
  Connection conn_;
  std::string id_;
};

TEST_F(DispatcherTest, AQualifyingIntegrationGetsEveryWorkerAndLosesThemWhenDeactivated) {
  // Held by pointer so that the test can end the dispatchers midway, with reset(), and then count
  // what their workers logged.
  auto sales = std::make_unique<SalesPullerDispatcher>(deps());
  auto customers = std::make_unique<CustomerPusherDispatcher>(deps());
  auto channels = std::make_unique<ChannelPusherDispatcher>(deps());
  sales->reconcile();
  customers->reconcile();
  channels->reconcile();

  const std::vector<std::string> just{id_};
  EXPECT_EQ(sales->running(), just);
  EXPECT_EQ(customers->running(), just);
  EXPECT_EQ(channels->running(), just);
  EXPECT_EQ(count("info [SalesLoop] " + id_ + ": salespuller iniciado (worker=7, adapter=norvixerp)"), 1);
  // One sales dispatcher starts two workers per integration, the order puller and the invoice
  // puller, so two start lines and later two closing lines are expected.
  EXPECT_EQ(count("info [SalesLoop] " + id_ + ": nf-puller iniciado"), 1);
  EXPECT_EQ(count("info [CustomerLoop] " + id_ + ": customerpusher iniciado (worker=7)"), 1);
  EXPECT_EQ(count("info [ChannelLoop] " + id_ + ": channelpusher iniciado (worker=7)"), 1);
  // The start line doesn't prove that a worker has pulled yet; the request comes from its own
  // thread and has to be waited for.
  ASSERT_TRUE(fake_.waitFor(1, "GET", "/api/workers/7/pending-sales"));
  ASSERT_TRUE(fake_.waitFor(1, "GET", "/api/workers/7/pending-customers"));
  ASSERT_TRUE(fake_.waitFor(1, "GET", "/api/workers/7/pending-channels"));
  EXPECT_EQ(fake_.requests("GET", "/api/workers/7/pending-customers")[0].header("X-Worker-Key"), "key-1");

  // A second pass changes nothing.
  sales->reconcile();
  customers->reconcile();
  EXPECT_EQ(count("salespuller iniciado"), 1);
  EXPECT_EQ(count("customerpusher iniciado"), 1);

  ASSERT_TRUE(integrations_->UpdateStatus(id_, "inactive"));
  sales->reconcile();
  customers->reconcile();
  channels->reconcile();
  // The integration leaves running() as soon as it is cancelled, even if its workers are still
  // finishing.
  EXPECT_TRUE(sales->running().empty());
  EXPECT_TRUE(customers->running().empty());
  EXPECT_TRUE(channels->running().empty());
  EXPECT_EQ(count("info [SalesLoop] " + id_ + ": encerrando puller (integração inativa/sem credencial)"), 1);
  EXPECT_EQ(count("info [CustomerLoop] " + id_ + ": encerrando pusher (integração inativa/sem credencial)"), 1);
  EXPECT_EQ(count("info [ChannelLoop] " + id_ + ": encerrando pusher (integração inativa/sem credencial)"), 1);

  // The cancelled workers end on their own (waited for at the latest by the dispatcher's end).
  sales.reset();
  customers.reset();
  channels.reset();
  EXPECT_EQ(count("info [SALESPULLER] encerrando"), 1);
  EXPECT_EQ(count("info [NF-PULLER] encerrando"), 1);
  EXPECT_EQ(count("info [CUSTOMERPUSHER] encerrando"), 1);
  EXPECT_EQ(count("info [CHANNELPUSHER] encerrando"), 1);
  // A cancelled worker ends normally and must not be reported as a failure.
  EXPECT_EQ(count("encerrou com erro"), 0);
}

TEST_F(DispatcherTest, DeletedCredentialsCancelOnlyThatIntegrationsWorkers) {
  // The second integration gets a database that exists, so its workers can connect and start.
  sql("CREATE DATABASE IF NOT EXISTS " + mdb().name() + "_2");
  const std::string other = addIntegration(mdb().name() + "_2", "http://central-b");
  enrol(other, "key-b");
  SalesPullerDispatcher sales(deps());
  CustomerPusherDispatcher customers(deps());
  sales.reconcile();
  customers.reconcile();
  EXPECT_EQ(sales.running().size(), 2u);
  EXPECT_EQ(customers.running().size(), 2u);

  ASSERT_TRUE(creds_->DeleteByIntegration(other));
  sales.reconcile();
  customers.reconcile();
  EXPECT_EQ(sales.running(), std::vector<std::string>{id_});
  EXPECT_EQ(customers.running(), std::vector<std::string>{id_});
  EXPECT_EQ(count("[SalesLoop] " + other + ": encerrando puller (integração inativa/sem credencial)"), 1);
  EXPECT_EQ(count("[CustomerLoop] " + other + ": encerrando pusher (integração inativa/sem credencial)"), 1);
  // The part matches both "encerrando puller" and "encerrando pusher". The two lines checked above
  // already make up the 2, so nothing was stopped for the first integration.
  EXPECT_EQ(count("encerrando p"), 2);
  sql("DROP DATABASE " + mdb().name() + "_2");
}

TEST_F(DispatcherTest, OnlyExactlyActiveIntegrationsWithAKeyQualify) {
  struct Case {
    std::string status;
    std::optional<std::string> key;  // none: not enrolled
  };
  // The four ways to miss: a status that differs only in case, another status, an empty key, and
  // no credentials at all.
  const std::vector<Case> cases = {{"Active", "k"}, {"inactive", "k"}, {"active", ""}, {"active", std::nullopt}};
  // Takes the fixture's own integration out, so that any worker or log line could come only from
  // the cases.
  ASSERT_TRUE(integrations_->UpdateStatus(id_, "inactive"));
  int n = 0;
  for (const auto& c : cases) {
    std::string id = addIntegration("db" + std::to_string(++n), "http://other");
    ASSERT_TRUE(integrations_->UpdateStatus(id, c.status));
    if (c.key) enrol(id, *c.key);
  }
  CustomerPusherDispatcher customers(deps());
  customers.reconcile();
  customers.reconcile();
  EXPECT_TRUE(customers.running().empty());
  // Stricter than an empty running(): an integration that qualified but failed to connect would
  // have left a warning here. The second pass adds no line either.
  EXPECT_EQ(count("[CustomerLoop]"), 0);
}

TEST_F(DispatcherTest, AMandatoryUpdateStopsEverythingSilentlyUntilItClears) {
  SalesPullerDispatcher sales(deps());
  ChannelPusherDispatcher channels(deps());
  sales.reconcile();
  channels.reconcile();
  ASSERT_EQ(sales.running().size(), 1u);

  setBlocked(true);
  // Marks the end of the log so far, so the search below ignores the start lines written before
  // the block.
  const int before = static_cast<int>(logger_.Snapshot().size());
  sales.reconcile();
  channels.reconcile();
  // A repeated pass under the block, with nothing left to stop, has to be just as silent.
  sales.reconcile();
  EXPECT_TRUE(sales.running().empty());
  EXPECT_TRUE(channels.running().empty());
  EXPECT_EQ(position("[SalesLoop]", before), -1);
  EXPECT_EQ(position("[ChannelLoop]", before), -1);

  setBlocked(false);
  sales.reconcile();
  channels.reconcile();
  EXPECT_EQ(sales.running().size(), 1u);
  EXPECT_EQ(channels.running().size(), 1u);
  // Two starts: the first pass and the one after the block cleared.
  EXPECT_EQ(count("salespuller iniciado"), 2);
  EXPECT_EQ(count("channelpusher iniciado"), 2);
}

TEST_F(DispatcherTest, AnUnreachableERPWarnsAtEveryPassUntilItAnswers) {
  Connection down = conn_;
  // A port where no ERP is expected to answer, with all other settings unchanged.
  down.Port = 1;
  ASSERT_TRUE(connections_->Update(down));
  SalesPullerDispatcher sales(deps());
  CustomerPusherDispatcher customers(deps());
  // Two passes give two warnings per dispatcher: a failed start is tried again and reported each
  // time.
  for (int pass = 0; pass < 2; ++pass) {
    sales.reconcile();
    customers.reconcile();
  }
  EXPECT_TRUE(sales.running().empty());
  EXPECT_EQ(count("warn [SalesLoop] " + id_ + ": falha ao iniciar puller: sem conexão com o ERP do cliente: "), 2);
  EXPECT_EQ(count("warn [CustomerLoop] " + id_ + ": falha ao iniciar pusher: sem conexão com o ERP do cliente: "),
            2);
  for (const auto& e : logger_.Snapshot()) {
    if (e.msg.find("falha ao iniciar") != std::string::npos) {
      // The driver's error text is passed on in the warning, so this makes sure that the
      // connection's password doesn't travel with it.
      EXPECT_EQ(e.msg.find(conn_.Password), std::string::npos) << e.msg;
    }
  }

  // Restoring the settings is enough; the next pass of the same dispatchers connects and starts
  // the workers.
  ASSERT_TRUE(connections_->Update(conn_));
  sales.reconcile();
  customers.reconcile();
  EXPECT_EQ(sales.running().size(), 1u);
  EXPECT_EQ(customers.running().size(), 1u);
}

TEST_F(DispatcherTest, LookupFailuresAreWrappedOnlyBySales) {
  // An integration without a database of its own on a connection without one.
  std::string bare = addIntegration("", "http://bare");
  enrol(bare, "k");
  SalesPullerDispatcher sales(deps());
  ChannelPusherDispatcher channels(deps());
  sales.reconcile();
  channels.reconcile();
  const std::string noDB = "integração sem banco configurado — informe o campo 'database' na integração";
  // Both warnings put the same connection prefix before the lookup's own text and differ only in
  // the loop's tag and in "puller" or "pusher".
  EXPECT_EQ(count("[SalesLoop] " + bare + ": falha ao iniciar puller: sem conexão com o ERP do cliente: " + noDB), 1);
  EXPECT_EQ(count("[ChannelLoop] " + bare + ": falha ao iniciar pusher: sem conexão com o ERP do cliente: " + noDB),
            1);
  // One integration that can't start doesn't keep the others in the same pass from running.
  EXPECT_EQ(sales.running(), std::vector<std::string>{id_});

  // The integration list unreadable: one error line, running workers untouched.
  {
    // The inner block gives the lease back before reconcile() needs the store.
    auto lease = store_->lease();
    lease.db().exec("ALTER TABLE integrations RENAME TO integrations_gone");
  }
  channels.reconcile();
  EXPECT_EQ(count("error [ChannelLoop] Falha ao listar integrações: "), 1);
  // A failed listing must not be taken for an empty one, which would stop every worker.
  EXPECT_EQ(channels.running(), std::vector<std::string>{id_});
}

TEST_F(DispatcherTest, ChangedCredentialsConnectionOrDatabaseRestartTheWorkersOneAfterTheOther) {
  CustomerPusherDispatcher customers(deps());
  customers.reconcile();
  ASSERT_TRUE(fake_.waitFor(1, "GET", "/api/workers/7/pending-customers"));

  // A new enrolment: the old pusher ends before the new one starts, with the new key.
  enrol(id_, "key-2");
  customers.reconcile();
  // Searching from the restart line on skips the first start line, which would otherwise be found
  // in place of the new one.
  const int restart = position("info [CustomerLoop] " + id_ + ": reiniciando pusher");
  ASSERT_GE(restart, 0);
  const int ended = position("info [CUSTOMERPUSHER] encerrando", restart);
  const int started = position("customerpusher iniciado", restart);
  ASSERT_GE(ended, 0);
  // The order in the log shows that the two pushers of one integration don't overlap. A start line
  // that was never written gives -1 and fails here too.
  EXPECT_LT(ended, started);
  ASSERT_TRUE(fake_.waitFor(2, "GET", "/api/workers/7/pending-customers"));
  EXPECT_EQ(fake_.requests("GET", "/api/workers/7/pending-customers").back().header("X-Worker-Key"), "key-2");

  // The connection's settings, then the integration's database.
  Connection moved = conn_;
  moved.Username = conn_.Username;  // same values: no restart
  // Restarts depend on the values, not on the fact that the connection was saved again.
  ASSERT_TRUE(connections_->Update(moved));
  customers.reconcile();
  EXPECT_EQ(count("reiniciando pusher"), 1);
  sql("CREATE DATABASE IF NOT EXISTS " + mdb().name() + "_b");
  Integration i = *integrations_->GetByID(id_);
  i.Database = mdb().name() + "_b";
  ASSERT_TRUE(integrations_->Update(i));
  customers.reconcile();
  // One restart for the new key and one for the new database.
  EXPECT_EQ(count("reiniciando pusher"), 2);
  EXPECT_EQ(customers.running(), std::vector<std::string>{id_});
  sql("DROP DATABASE " + mdb().name() + "_b");

  // A connection moved to where no ERP answers: the old pusher goes, the new one cannot start.
  moved.Port = 1;
  ASSERT_TRUE(connections_->Update(moved));
  customers.reconcile();
  EXPECT_EQ(count("reiniciando pusher"), 3);
  EXPECT_EQ(count("warn [CustomerLoop] " + id_ + ": falha ao iniciar pusher: sem conexão com o ERP do cliente"), 1);
  // No fallback to the old settings: the old pusher is already gone when the new connection fails,
  // and the integration stays without one.
  EXPECT_TRUE(customers.running().empty());
}

TEST_F(DispatcherTest, ARestartAbortsAPullWaitingForASlowCentralService) {
  FakeReply held = FakeReply::json(200, {{"data", json::object()}});
  // The fake holds this reply back until the gate named "slow" is opened.
  held.gate = "slow";
  fake_.enqueue("GET", "/api/workers/7/pending-channels", held);
  ChannelPusherDispatcher channels(deps());
  channels.reconcile();
  // Makes sure the pull is really under way, so that the restart has something to cut short.
  ASSERT_TRUE(fake_.waitForGateWaiters("slow", 1));
  enrol(id_, "key-2");
  channels.reconcile();  // waits for the old pusher, whose pull is cut short
  // Opened only after reconcile() has returned: the gate was still closed while the old pusher
  // ended, so the pull can't have finished by getting its reply.
  fake_.openGate("slow");
  EXPECT_EQ(count("error [CHANNELPUSHER] erro no primeiro ciclo: pull: Get \"" + fake_.baseURL() +
                  "/api/workers/7/pending-channels\": context canceled"),
            1);
  EXPECT_EQ(count("channelpusher iniciado"), 2);
}

// A dispatcher whose first worker set dies at once, as a worker that throws would.
class FlakyDispatcher : public ChannelPusherDispatcher {
 public:
  using ChannelPusherDispatcher::ChannelPusherDispatcher;
  int launches = 0;

 protected:
  std::unique_ptr<WorkerSet> launch(const std::string& id, const Credentials& c,
                                    std::shared_ptr<erp::DB> erp) override {
    // Only the first launch fails; later ones go to the real dispatcher.
    if (++launches > 1) return ChannelPusherDispatcher::launch(id, c, std::move(erp));
    auto set = std::make_unique<WorkerSet>(d_.logger, "[ChannelLoop] " + id + ":");
    // The exception must not leave the worker's thread; its text is expected in the warning as the
    // reason for the end.
    set->spawn("pusher", [](std::stop_token) -> Result<> { throw std::runtime_error("pane no worker"); });
    // Waits for the worker to die before the set is handed over, so both the warning and the next
    // pass's finding are certain, not a matter of timing.
    set->join();
    return set;
  }
};

TEST_F(DispatcherTest, AWorkerThatDiesIsLoggedAndStartedAgainAtTheNextPass) {
  FlakyDispatcher channels(deps());
  channels.reconcile();
  EXPECT_EQ(count("warn [ChannelLoop] " + id_ + ": pusher encerrou com erro: pane no worker"), 1);
  EXPECT_EQ(channels.running(), std::vector<std::string>{id_});  // kept until a pass sees it
  channels.reconcile();
  EXPECT_EQ(channels.launches, 2);
  // One start line for two launches, since the failing set never reaches the real pusher.
  EXPECT_EQ(count("channelpusher iniciado"), 1);
  ASSERT_TRUE(fake_.waitFor(1, "GET", "/api/workers/7/pending-channels"));
}

TEST_F(DispatcherTest, TheLoopPassesAtOnceAndAtEveryTick) {
  auto ticker = std::make_shared<livanto::testing::ManualTicker>();
  InboundDeps d = deps();
  d.ticker = ticker;
  ChannelPusherDispatcher channels(d);
  channels.Start();
  // The loop waits on the ticker only after its first pass, so this makes it certain that
  // running() is read after that pass.
  ASSERT_TRUE(ticker->waitForWaits(1));
  EXPECT_EQ(channels.running(), std::vector<std::string>{id_});
  ASSERT_TRUE(integrations_->UpdateStatus(id_, "inactive"));
  ticker->fire();
  // A second wait means that the pass set off by fire() is complete.
  ASSERT_TRUE(ticker->waitForWaits(2));
  EXPECT_TRUE(channels.running().empty());
  channels.Stop();
}

TEST(WorkerBaseURL, AnEmptyStoredURLMeansTheLocalCentralService) {
  Credentials c;
  EXPECT_EQ(workerBaseURL(c), "http://127.0.0.1:3090");
  c.CentralAPIURL = "https://central.example";
  EXPECT_EQ(workerBaseURL(c), "https://central.example");
}

}  // namespace
}  // namespace livanto::inbound
