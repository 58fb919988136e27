#include "capture/poll_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/cdc_engine.h"
#include "capture/readers/products.h"
#include "capture/readers/registry.h"
#include "erp/erp_opener.h"
#include "base/logger.h"
#include "support/manual_ticker.h"
#include "support/mariadb_fixture.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;

TEST(PollCursor, StartsFromTheStoredErpTimeMovedBackElseLastSyncElseZero) {
  EXPECT_EQ(pollCursorFor(std::string("2026-03-01 10:01:00"), std::nullopt).text, "2026-03-01 09:59:00");
  EXPECT_EQ(pollCursorFor(std::string("2026-03-01 00:00:30"), SysTime{}).text, "2026-02-28 23:58:30");
  auto t = std::chrono::system_clock::now();
  EXPECT_EQ(pollCursorFor(std::nullopt, t).text, Since::FromLocal(t).text);
  EXPECT_EQ(pollCursorFor(std::string("garbage"), t).text, Since::FromLocal(t).text);
  EXPECT_TRUE(pollCursorFor(std::nullopt, std::nullopt).zero());
}

// The real store with its start-up schema plus the cursor column, the real
// registries, the real ERP opener on a MariaDB database with the ERP schema.
class PollLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testsupport::MariaDBDatabase::Create("poll");
    if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
    erpDb_ = std::move(*d);
    ASSERT_TRUE(erpDb_->runSQLFile(testsupport::erpSchemaPath()));
    ASSERT_TRUE(erpDb_->runSQLFile(testsupport::erpCaptureColumnsPath()));
    {
      auto l = ts_.store().lease();
      // The stored row only anchors the integration; the test hands the loop the
      // connection itself, so the password never needs sealing here.
      l.db().exec("INSERT INTO connections (id, name, type) VALUES ('conn-1', 'erp', 'mysql')");
    }
    engine_ = std::make_unique<CDCEngine>(ts_.store(), ts_.logger());
    ASSERT_TRUE(engine_->SetupCDCTables());
    poller_ = std::make_unique<ChangePoller>(
        *engine_, ReaderEnv{ts_.store(), ts_.logger(), engine_->queue(), engine_->pictures()}, PollChecks{});
    registerReaders(*engine_, *poller_, {"products"});
    integrations_ = std::make_unique<IntegrationManager>(ts_.store(), ts_.logger());

    conn_ = testsupport::storedConnection(*erpDb_);
    conn_.ID = "conn-1";
    integ_.Name = "loja";
    integ_.ConnectionID = conn_.ID;
    integ_.ServerURL = "http://127.0.0.1:3090";
    auto created = integrations_->Create(integ_);
    ASSERT_TRUE(created) << created.error().message;
    ASSERT_TRUE(integrations_->UpdateStatus(integ_.ID, "active"));

    dispatcher_ = std::make_unique<PollDispatcher>(PollDispatcherDeps{
        .log = ts_.logger(),
        .updates = updates_,
        .poller = *poller_,
        .integrations =
            IntegrationAccess{
                .listIntegrations = [this] { return integrations_->GetAll(); },
                .getIntegration = [this](std::string_view id) { return integrations_->GetByID(id); },
                .getConnection = [this](std::string_view id) -> Result<Connection> {
                  if (id != conn_.ID || connectionGone_)
                    return fail(Error("connection not found", std::string(kNotFound)));
                  return conn_;
                },
                .pollCursor = [this](std::string_view id) { return integrations_->PollCursor(id); },
                .savePollCursor = [this](std::string_view id, std::string_view t) {
                  return integrations_->SavePollCursor(id, t);
                },
                .openErp = openClientConnection,
            },
        .isRunQueueing = [this](std::string_view) { return runActive_; },
        // A short bound, so a locked table costs the test one second per step.
        .erpLockWait = 1s,
        .ticker = ticker_,
        .erpClock = testsupport::ownTransactionsClock(*erpDb_),
    });
  }
  void TearDown() override {
    if (dispatcher_) dispatcher_->Stop();
  }
  void pass() {
    dispatcher_->tick();
    dispatcher_->waitIdle();
  }
  std::int64_t count(const std::string& sql) {
    auto l = ts_.store().lease();
    SQLite::Statement q(l.db(), sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }
  std::int64_t queuedProducts() { return count("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'products'"); }

  testsupport::TempStore ts_;
  std::unique_ptr<testsupport::MariaDBDatabase> erpDb_;
  std::unique_ptr<CDCEngine> engine_;
  std::unique_ptr<ChangePoller> poller_;
  std::unique_ptr<IntegrationManager> integrations_;
  UpdateState updates_;
  Connection conn_;
  Integration integ_;
  bool runActive_ = false;
  bool connectionGone_ = false;
  // The loop's wake-up; the cases that tick by hand call pass() instead.
  std::shared_ptr<livanto::testing::ManualTicker> ticker_ = std::make_shared<livanto::testing::ManualTicker>();
  std::unique_ptr<PollDispatcher> dispatcher_;
};

TEST_F(PollLoop, AProductEditedWhileAnUploadIsAcceptedIsQueuedAtTheNextTick) {
  pass();
  EXPECT_EQ(queuedProducts(), 3);
  EXPECT_TRUE(ts_.logged("[PollLoop] " + integ_.ID + ": 3 mudanças enfileiradas"));
  auto first = integrations_->PollCursor(integ_.ID);
  ASSERT_TRUE(first && *first);

  // The product changes after the tick read it, then an upload is accepted: the
  // upload time now lies after the product's stamp.
  ASSERT_TRUE(erpDb_->runSQL("UPDATE produto SET valor_venda = 4.5 WHERE codigo_geral = 'P-AGUA'"));
  ASSERT_TRUE(integrations_->UpdateLastSync(integ_.ID));

  pass();
  EXPECT_EQ(queuedProducts(), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE external_id = 'P-AGUA' AND data LIKE '%\"price\":4.5,%'"), 1);
  EXPECT_TRUE(ts_.logged("[PollChanges] " + integ_.ID + ": tick iniciado, cursor=" + *shiftCivilTime(**first, -120)));
  // Nothing changed since: the overlap re-reads rows and the dedupe holds them back.
  pass();
  EXPECT_EQ(queuedProducts(), 4);
}

TEST_F(PollLoop, AFailedCursorStepKeepsTheOldCursor) {
  bool failOrders = true;
  poller_->SetStep("orders", [&](std::string_view, erp::DB&, const Since&) -> Result<std::int64_t> {
    if (failOrders) return fail("failed to poll orders (iter=0): boom");
    return 0;
  });
  pass();
  EXPECT_FALSE(*integrations_->PollCursor(integ_.ID));
  failOrders = false;
  pass();
  EXPECT_TRUE(*integrations_->PollCursor(integ_.ID));
}

TEST_F(PollLoop, NothingIsPolledWhileBlockedInactiveOrInARun) {
  UpdateState::Info info;
  info.Required = true;
  updates_.Set(info);
  pass();
  EXPECT_EQ(queuedProducts(), 0);
  EXPECT_FALSE(ts_.logged("[PollChanges] " + integ_.ID + ": tick iniciado, cursor=(zero — primeira passada)"));

  info.Required = false;
  updates_.Set(info);
  runActive_ = true;
  pass();
  EXPECT_EQ(queuedProducts(), 0);

  runActive_ = false;
  ASSERT_TRUE(integrations_->UpdateStatus(integ_.ID, "Active"));
  pass();
  EXPECT_EQ(queuedProducts(), 0);

  ASSERT_TRUE(integrations_->UpdateStatus(integ_.ID, "active"));
  pass();
  EXPECT_EQ(queuedProducts(), 3);
}

TEST_F(PollLoop, OnePollPerIntegrationAtATime) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  bool first = true;
  poller_->SetStep("customers", [&](std::string_view, erp::DB&, const Since&) -> Result<std::int64_t> {
    if (first) {
      first = false;
      entered.set_value();
      releaseFuture.wait();
    }
    return 0;
  });
  dispatcher_->tick();
  entered.get_future().wait();
  dispatcher_->tick();
  EXPECT_TRUE(ts_.logged("[PollLoop] Poll anterior da integração " + integ_.ID +
                         " ainda em execução — pulando este tick"));
  release.set_value();
  dispatcher_->waitIdle();
  EXPECT_EQ(queuedProducts(), 3);
  pass();  // free again
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 3);
}

TEST_F(PollLoop, AMissingConnectionOrUnreachableErpEndsOnlyThatTask) {
  connectionGone_ = true;
  pass();
  pass();
  // Logged at every pass, and the task leaves `running` each time.
  std::string warn = "[PollLoop] " + integ_.ID + ": conexão conn-1 não encontrada";
  std::string text = ts_.logText();
  std::size_t seen = 0;
  for (auto at = text.find(warn); at != std::string::npos; at = text.find(warn, at + 1)) ++seen;
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(text.find("ainda em execução"), std::string::npos);

  connectionGone_ = false;
  conn_.Password = "wrong-password";
  pass();
  EXPECT_NE(ts_.logText().find("[PollLoop] " + integ_.ID + ": falha ao abrir banco do cliente: "), std::string::npos);
  EXPECT_EQ(ts_.logText().find("wrong-password"), std::string::npos);
  EXPECT_EQ(queuedProducts(), 0);
}

// Another program holds `produto` locked (and changes a product under its lock):
// the products step fails within the lock bound with the server's error, the
// steps after it still run, the cursor stays where it was, and the first tick
// after the unlock queues the change.
TEST_F(PollLoop, ALockedTableFailsItsStepAndTheTickAfterTheUnlockReadsIt) {
  // A later step that reads the same table: it fails with the first one's wait.
  registerReaders(*engine_, *poller_, {"product_company_stocks"});
  pass();
  ASSERT_EQ(queuedProducts(), 3);
  auto cursor = integrations_->PollCursor(integ_.ID);
  ASSERT_TRUE(cursor && *cursor);
  int laterStep = 0;
  poller_->SetStep("orders", [&](std::string_view, erp::DB&, const Since&) -> Result<std::int64_t> {
    ++laterStep;
    return 0;
  });

  auto lock = testsupport::TableLock::Take(*erpDb_, "produto WRITE");
  ASSERT_TRUE(lock) << lock.error().message;
  ASSERT_TRUE((*lock)->exec("UPDATE produto SET valor_venda = 9.75 WHERE codigo_geral = 'P-AGUA'"));
  pass();
  EXPECT_TRUE(ts_.logged("[PollChanges] " + integ_.ID +
                         ": erro ao pollar products: failed to poll products (iter=0): Error 1205 (HY000): Lock wait "
                         "timeout exceeded; try restarting transaction"))
      << ts_.logText();
  EXPECT_EQ(laterStep, 1);
  const std::string logs = ts_.logText();
  EXPECT_NE(logs.find("tabela produto travada por outra sessão"), std::string::npos) << logs;
  const auto stocks = logs.find("erro ao pollar product_company_stocks: ");
  ASSERT_NE(stocks, std::string::npos) << logs;
  EXPECT_NE(logs.find("Lock wait timeout exceeded; try restarting transaction (tabela produto travada; já esperada "
                      "nesta passada)",
                      stocks),
            std::string::npos)
      << logs;
  EXPECT_EQ(*integrations_->PollCursor(integ_.ID), *cursor);
  pass();  // still locked: the same again
  EXPECT_EQ(laterStep, 2);
  EXPECT_EQ(queuedProducts(), 3);

  (*lock)->unlock();
  pass();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE external_id = 'P-AGUA' AND data LIKE '%\"price\":9.75,%'"),
            1);
  EXPECT_NE(*integrations_->PollCursor(integ_.ID), *cursor);
}

// A connection's user without the PROCESS privilege cannot list the ERP's open
// transactions: the cursor is the clock the allowance back, and one warning per
// integration says that a longer transaction's changes can be missed.
TEST_F(PollLoop, WithoutTheListOfTransactionsTheCursorIsTheClockTheAllowanceBackAndOneWarningSaysSo) {
  const std::string user = erpDb_->name() + "_np";
  const std::string grants = fmt::format(
      "CREATE USER '{0}'@'%' IDENTIFIED BY 'np-secret'; CREATE USER '{0}'@'localhost' IDENTIFIED BY 'np-secret';"
      "GRANT ALL PRIVILEGES ON `{1}`.* TO '{0}'@'%'; GRANT ALL PRIVILEGES ON `{1}`.* TO '{0}'@'localhost'",
      user, erpDb_->name());
  ASSERT_TRUE(erpDb_->runSQL(grants));
  struct DropUser {
    testsupport::MariaDBDatabase& db;
    std::string user;
    ~DropUser() { (void)db.runSQL(fmt::format("DROP USER '{0}'@'%'; DROP USER '{0}'@'localhost'", user)); }
  } dropUser{*erpDb_, user};
  conn_.Username = user;
  conn_.Password = "np-secret";

  const std::string before = erpDb_->db()->queryRow("SELECT NOW()").value()->text(0).value();
  pass();
  pass();
  const std::string logs = ts_.logText();
  const std::string warning = "[PollLoop] " + integ_.ID + ": o ERP não lista suas transações abertas (";
  const auto first = logs.find(warning);
  ASSERT_NE(first, std::string::npos) << logs;
  EXPECT_EQ(logs.find(warning, first + 1), std::string::npos) << logs;
  EXPECT_NE(logs.find("PROCESS", first), std::string::npos);
  auto cursor = integrations_->PollCursor(integ_.ID);
  ASSERT_TRUE(cursor && *cursor);
  EXPECT_GE(**cursor, *shiftCivilTime(before, -kUnlistedAllowanceSeconds));
  EXPECT_LT(**cursor, before);
  EXPECT_EQ(queuedProducts(), 3);
}

TEST_F(PollLoop, StartPollsAtOnceThenAtEachTickAndStopEndsTheLoop) {
  std::atomic<int> polls{0};
  poller_->SetStep("customers", [&](std::string_view, erp::DB&, const Since&) -> Result<std::int64_t> {
    ++polls;
    return 0;
  });
  dispatcher_->Start();
  ASSERT_TRUE(ticker_->waitForWaits(1));  // the first pass has started its task
  dispatcher_->waitIdle();
  const int afterFirst = polls.load();
  EXPECT_GE(afterFirst, 1);
  EXPECT_EQ(queuedProducts(), 3);
  ticker_->fire();
  ASSERT_TRUE(ticker_->waitForWaits(2));
  dispatcher_->waitIdle();
  EXPECT_GT(polls.load(), afterFirst);
  dispatcher_->Stop();
  EXPECT_EQ(queuedProducts(), 3);
}

}  // namespace
}  // namespace livanto
