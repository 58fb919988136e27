// The nightly forced resync: its settings and due rule as tables, then whole
// ticks against a real store and a real MariaDB ERP: the day's row, the upload
// log, a failing day's three attempts, stale "running" days, the gates, the loop.
#include "capture/nightly_resync.h"
#include "capture/readers/registry.h"

#include <gtest/gtest.h>

#include <ctime>

#include <fmt/format.h>

#include "capture/cdc_engine.h"
#include "capture/poll_changes.h"
#include "capture/reader_frame.h"
#include "capture/readers/product_company_stocks.h"
#include "erp/erp_opener.h"
#include "support/manual_ticker.h"
#include "support/mariadb_fixture.h"
#include "support/temp_store.h"
#include "upload/initial_load_runs.h"
#include "upload/sync_logger.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;

// 2026-03-10 at hh:mm in the local zone.
SysTime localAt(int hour, int minute) {
  // Months count from 0, so 2 is March, and years from 1900. The value -1 lets mktime work out
  // whether daylight saving applies, so the result shows the wanted wall-clock time in whichever
  // zone the tests run.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 10;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Three settings, each as a table from raw text to parsed value. An unset setting gives the
// default, and unusable text falls back to that default rather than stopping the resync.
TEST(NightlySettings, SwitchWindowAndEntitiesFallBackAsDocumented) {
  struct SwitchCase {
    std::optional<std::string> value;
    bool on;
  };
  // Surrounding spaces and letter case do not matter for the words that switch it off. Text that
  // is not one of them, such as "disabled", leaves the resync on.
  for (const auto& c : std::vector<SwitchCase>{{std::nullopt, true},
                                               {"", true},
                                               {" OFF ", false},
                                               {"False", false},
                                               {"0", false},
                                               {"no", false},
                                               {"disabled", true},
                                               {"1", true}})
    EXPECT_EQ(nightlyResyncEnabled(c.value), c.on) << c.value.value_or("<unset>");

  struct WindowCase {
    std::optional<std::string> value;
    NightlyWindow window;
  };
  // A window is two whole hours with the start before the end, and 24 is accepted as an end.
  // "22-6" would run past midnight and "5-5" would be empty, so both give the default 0 to 7, as
  // do a third part, a fraction or a missing end.
  for (const auto& c : std::vector<WindowCase>{{std::nullopt, {0, 7}},
                                               {"1-5", {1, 5}},
                                               {" 2 - 6 ", {2, 6}},
                                               {"0-24", {0, 24}},
                                               {"22-6", {0, 7}},
                                               {"5-5", {0, 7}},
                                               {"0-25", {0, 7}},
                                               {"x-3", {0, 7}},
                                               {"3", {0, 7}},
                                               {"", {0, 7}},
                                               {"1-5-7", {0, 7}},
                                               {"1.5-4", {0, 7}}})
    EXPECT_EQ(nightlyResyncWindow(c.value), c.window) << c.value.value_or("<unset>");

  struct EntitiesCase {
    std::optional<std::string> value;
    std::vector<std::string> list;
    std::vector<std::string> warnings;
  };
  // "orders" counts as unknown here although the entity table has it, because operators may not
  // name that type.
  const std::string unknownOrders =
      R"([nightly-resync] entidade desconhecida em SYNC_NIGHTLY_RESYNC_ENTITIES: "orders" — ignorada)";
  const std::string noneValid =
      "[nightly-resync] SYNC_NIGHTLY_RESYNC_ENTITIES não produziu entidade válida — usando default "
      "[product_company_stocks]";
  // In "products, orders,, estoque " the parts are trimmed, the empty one is dropped silently, and
  // the two unknown names each give a warning in their order, leaving products. A blank setting
  // counts as unset and gives no warning, while a lone comma is a setting that yields nothing and
  // gives one. Repeated names are kept as written.
  for (const auto& c : std::vector<EntitiesCase>{
           {std::nullopt, {"product_company_stocks"}, {}},
           {"  ", {"product_company_stocks"}, {}},
           {"products, orders,, estoque ", {"products"},
            {unknownOrders,
             R"([nightly-resync] entidade desconhecida em SYNC_NIGHTLY_RESYNC_ENTITIES: "estoque" — ignorada)"}},
           {"orders", {"product_company_stocks"}, {unknownOrders, noneValid}},
           {",", {"product_company_stocks"}, {noneValid}},
           {"customers,products,customers", {"customers", "products", "customers"}, {}},
       }) {
    testsupport::TempStore ts;
    // Lines the store has logged while opening come before this mark and are left out of the
    // comparison.
    const auto mark = ts.logger().Snapshot().size();
    EXPECT_EQ(nightlyResyncEntities(c.value, ts.logger()), c.list) << c.value.value_or("<unset>");
    std::vector<std::string> warnings;
    auto all = ts.logger().Snapshot();
    for (std::size_t i = mark; i < all.size(); ++i) {
      EXPECT_EQ(all[i].level, "warn");
      warnings.push_back(all[i].msg);
    }
    // The whole list is compared, so an extra warning fails as well as a missing one.
    EXPECT_EQ(warnings, c.warnings) << c.value.value_or("<unset>");
  }
}

TEST(NightlyDue, TheOffsetComesFromTheIdAndKeepsTheLastHourFree) {
  // A window of 0 to 7 has 420 minutes. Keeping the last hour free leaves 360 to spread the ids
  // over, and "abc" lands on minute 251, which is 04:11. The exact number is pinned because
  // another one would move each integration's starting time.
  EXPECT_EQ(nightlyOffsetMinutes("abc", 7 * 60), 251u);
  // A one-hour window leaves no span: every id starts at the window's opening.
  EXPECT_EQ(nightlyOffsetMinutes("abc", 60), 0u);

  struct Case {
    int hour, minute;
    NightlyWindow window;
    bool due;
  };
  // With offset 251 the first window becomes due at 04:11 and not a minute before, and it stays
  // due until its end, so a late start can still catch the day. The end hour itself is excluded.
  // The 3 to 4 window has offset 0 and is therefore due for its full hour.
  for (const auto& c : std::vector<Case>{{4, 10, {0, 7}, false},
                                         {4, 11, {0, 7}, true},
                                         {6, 59, {0, 7}, true},
                                         {7, 0, {0, 7}, false},
                                         {2, 59, {3, 4}, false},
                                         {3, 0, {3, 4}, true},
                                         {3, 59, {3, 4}, true},
                                         {4, 0, {3, 4}, false}})
    EXPECT_EQ(nightlyDue(localAt(c.hour, c.minute), "abc", c.window), c.due)
        << c.hour << ":" << c.minute << " in " << c.window.start << "-" << c.window.end;
}

// A real store with the start-up schema, the real queue, upload log, run registry
// and stock reader, an active integration whose ERP is a MariaDB database with the
// ERP schema; the clock stands at 03:30 local on 2026-03-10, in a 3–4 window.
class NightlyRun : public ::testing::Test {
 protected:
  // Builds the parts from the bottom up: ERP database, local tables, readers, upload log, then the
  // integration. Each step relies on the ones before it, such as the registered reader on the
  // engine and the poller.
  void SetUp() override {
    auto d = testsupport::MariaDBDatabase::Create("nightly");
    if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
    erpDb_ = std::move(*d);
    ASSERT_TRUE(erpDb_->runSQLFile(testsupport::erpSchemaPath()));
    ASSERT_TRUE(erpDb_->runSQLFile(testsupport::erpCaptureColumnsPath()));
    ASSERT_TRUE(erpDb_->runSQL("UPDATE empresa SET codigo_geral = 'E2' WHERE id = 2"));
    {
      // The block ends the lease before the engine and the other parts start to work with the same
      // store.
      auto l = ts_.store().lease();
      l.db().exec("INSERT INTO connections (id, name, type) VALUES ('conn-1', 'erp', 'mysql')");
    }
    engine_ = std::make_unique<CDCEngine>(ts_.store(), ts_.logger());
    ASSERT_TRUE(engine_->SetupCDCTables());
    poller_ = std::make_unique<ChangePoller>(
        *engine_, ReaderEnv{ts_.store(), ts_.logger(), engine_->queue(), engine_->pictures()}, PollChecks{});
    // Only the stock reader is registered, which is also the entity the resync loads by default.
    registerReaders(*engine_, *poller_, {"product_company_stocks"});
    syncLogger_ = std::make_unique<SyncLogger>(ts_.store(), ts_.logger());
    ASSERT_TRUE(syncLogger_->SetupLogTable());
    integrations_ = std::make_unique<IntegrationManager>(ts_.store(), ts_.logger());
    runs_ = std::make_unique<InitialLoadRuns>(ts_.logger(), *engine_, *integrations_);

    conn_ = testsupport::storedConnection(*erpDb_);
    conn_.ID = "conn-1";
    Integration integ;
    integ.Name = "loja";
    integ.ConnectionID = conn_.ID;
    integ.ServerURL = "http://127.0.0.1:3090";
    // Create fills in the new id, so it can be read from integ only afterwards.
    ASSERT_TRUE(integrations_->Create(integ));
    id_ = integ.ID;
    // A tick passes over integrations that are not active, so without this no test would see a day
    // claimed.
    ASSERT_TRUE(integrations_->UpdateStatus(id_, "active"));
  }

  // The id comes from the store and its offset is not known in advance. A one-hour window makes
  // the offset 0 for every id, so 03:30 is due whatever id was given. A test that passes its own
  // settings replaces this window too.
  std::unique_ptr<NightlyResyncDispatcher> make(std::map<std::string, std::string, std::less<>> settings = {
                                                    {"SYNC_NIGHTLY_RESYNC_WINDOW", "3-4"}}) {
    // The callbacks read the fixture's fields when they are called, so a test may change the
    // clock, the connection or the running flag after make(). The two tickers and the settings are
    // taken at this moment and must be set before.
    return std::make_unique<NightlyResyncDispatcher>(NightlyResyncDeps{
        .log = ts_.logger(),
        .store = ts_.store(),
        .cdc = *engine_,
        .updates = updates_,
        .integrations =
            IntegrationAccess{
                .listIntegrations = [this] { return integrations_->GetAll(); },
                .getIntegration = [this](std::string_view id) { return integrations_->GetByID(id); },
                .getConnection = [this](std::string_view id) -> Result<Connection> {
                  // Answers as a real lookup would for a connection that does not exist, with the
                  // not-found code.
                  if (id != conn_.ID) return fail(Error("connection not found", std::string(kNotFound)));
                  return conn_;
                },
                .openErp = openClientConnection,
            },
        .settings = fixedSettings(std::move(settings)),
        .isRunActive = [this](std::string_view) { return runActive_; },
        .countQueued = [this](std::string_view id, std::string_view e) {
          return runs_->CountQueuedForIntegrationAndEntity(id, e);
        },
        .logInfo = [this](std::string_view id, std::string_view m) { (void)syncLogger_->LogInfo(id, m); },
        .logError = [this](std::string_view id, std::string_view m) { (void)syncLogger_->LogError(id, m); },
        .now = [this] { return now_; },
        .firstDelay = firstDelay_,
        .ticker = ticker_,
    });
  }

  struct Day {
    std::string entities, status, error;
    std::int64_t attempts = 0, queued = 0;
    bool finished = false;
  };
  // Reads the rows of this integration for the one date localAt produces, so a tick filed under
  // another day would show up as an empty list.
  std::vector<Day> days() {
    std::vector<Day> out;
    auto l = ts_.store().lease();
    SQLite::Statement q(l.db(),
                        "SELECT entities, status, error_msg, attempts, queued_count, finished_at IS NOT NULL "
                        "FROM nightly_resync_runs WHERE integration_id = ? AND ran_on = '2026-03-10'");
    q.bind(1, id_);
    while (q.executeStep())
      out.push_back(Day{textCol(q, 0), textCol(q, 1), textCol(q, 2), intCol(q, 3), intCol(q, 4), intCol(q, 5) != 0});
    return out;
  }
  std::int64_t count(const std::string& sql) {
    auto l = ts_.store().lease();
    SQLite::Statement q(l.db(), sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }
  void exec(const std::string& sql) {
    auto l = ts_.store().lease();
    l.db().exec(sql);
  }
  // The upload log of the integration, oldest first, as "LEVEL message".
  std::vector<std::string> uploadLog() {
    std::vector<std::string> out;
    auto rows = syncLogger_->GetLogs(id_, -1);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    // The log returns its newest entry first, so walking it backwards restores the order of
    // writing.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->Level + " " + it->Message);
    return out;
  }
  // The age is an SQLite date modifier such as "-3 hours". It counts from the database's own
  // clock, not from now_, which stands still in March 2026.
  void putDay(const std::string& status, int attempts, const std::string& startedAge) {
    exec(fmt::format("INSERT INTO nightly_resync_runs (integration_id, ran_on, entities, status, attempts, started_at) "
                     "VALUES ('{}', '2026-03-10', 'product_company_stocks', '{}', {}, datetime('now', '{}'))",
                     id_, status, attempts, startedAge));
  }

  // Declared first and so destroyed last, because the engine, the poller and the managers below
  // hold on to this store and its logger.
  testsupport::TempStore ts_;
  std::unique_ptr<testsupport::MariaDBDatabase> erpDb_;
  std::unique_ptr<CDCEngine> engine_;
  std::unique_ptr<ChangePoller> poller_;
  std::unique_ptr<SyncLogger> syncLogger_;
  std::unique_ptr<InitialLoadRuns> runs_;
  std::unique_ptr<IntegrationManager> integrations_;
  UpdateState updates_;
  Connection conn_;
  std::string id_;
  // Stands in for a sync already under way; the dispatcher asks for it through isRunActive.
  bool runActive_ = false;
  SysTime now_ = localAt(3, 30);
  // Both stay null in tests that call tick() themselves. The loop tests set them before make(),
  // which copies them into the dispatcher.
  std::shared_ptr<Ticker> firstDelay_;
  std::shared_ptr<Ticker> ticker_;
};

TEST_F(NightlyRun, ADueIntegrationIsClearedAndReloadedOnceADay) {
  // A completed row of the same record would make the reload skip it as a
  // duplicate; the clear removes it first, so every stock row is sent again.
  ASSERT_TRUE(engine_->loaders().QueueInitialLoad(id_, *erpDb_->db(), "product_company_stocks", "produto_estoque_empresa"));
  exec("UPDATE sync_queue SET status = 'completed'");
  // A queued row of another type in the same integration, to show that the clear is limited to the
  // entities being reloaded.
  exec("INSERT INTO sync_queue (entity_type, external_id, change_type, data, integration_id) "
       "VALUES ('products', 'P-AGUA', 'UPDATE', '{}', '" + id_ + "')");

  auto d = make();
  // The tick does its work on the calling thread, so the day's row and the queue can be read as
  // soon as it returns.
  d->tick();
  auto rows = days();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entities, "product_company_stocks");
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_EQ(rows[0].attempts, 1);
  EXPECT_EQ(rows[0].queued, 4);
  EXPECT_EQ(rows[0].error, "");
  EXPECT_TRUE(rows[0].finished);
  // Four pending and none completed together show that the earlier rows were replaced; had they
  // been kept, the completed count would not be 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'product_company_stocks' AND status = 'pending'"),
            4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE status = 'completed'"), 0);
  // Other entity types are not touched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'products'"), 1);
  EXPECT_EQ(uploadLog(), (std::vector<std::string>{
                             "INFO Re-sync noturno forçado iniciado (product_company_stocks)",
                             "INFO Re-sync noturno forçado concluído — 4 itens enfileirados"}));
  EXPECT_TRUE(ts_.logged("[nightly-resync] " + id_ + ": iniciando re-sync forçado de [product_company_stocks]"));
  EXPECT_TRUE(ts_.logged("[nightly-resync] " + id_ + ": product_company_stocks re-enfileirada (4 itens na fila)"));
  EXPECT_TRUE(ts_.logged("[nightly-resync] " + id_ + ": concluído — 4 itens enfileirados"));

  // The next tick of the same day claims nothing.
  now_ = localAt(3, 35);
  // Still inside the window and past the offset, so only the completed row for the day can hold
  // this tick back.
  d->tick();
  rows = days();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attempts, 1);
  EXPECT_EQ(uploadLog().size(), 2u);
}

// Three attempts are the limit for one day. The attempt count lives in the day's row, so it
// carries over from tick to tick.
TEST_F(NightlyRun, AFailingDayIsTriedThreeTimesThenLeftAlone) {
  // The connection still opens and only the load fails, so the error starts with the entity's name
  // instead of the text for a database that cannot be opened.
  ASSERT_TRUE(erpDb_->runSQL("DROP TABLE produto_estoque_empresa"));
  auto d = make();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The clock moves to 03:31, 03:32 and 03:33, all within the window, so a failed day may be
    // tried again on the very next tick.
    now_ = localAt(3, 30 + attempt);
    d->tick();
    auto rows = days();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "error");
    EXPECT_EQ(rows[0].attempts, attempt);
    EXPECT_EQ(rows[0].queued, 0);
    EXPECT_TRUE(rows[0].error.starts_with("product_company_stocks (")) << rows[0].error;
    EXPECT_NE(rows[0].error.find("produto_estoque_empresa"), std::string::npos) << rows[0].error;
  }
  // A fourth tick while the day is still due: the count stays at 3, so nothing was claimed.
  d->tick();
  EXPECT_EQ(days()[0].attempts, 3);
  const auto log = uploadLog();
  // Each of the three attempts writes a start line and an error line, and the fourth tick writes
  // none. The first attempt's error can be compared with the stored one because all three fail in
  // the same way.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1], "ERROR Re-sync noturno forçado falhou: " + days()[0].error);
}

// Calls the claim directly, without a tick, so the row's own state is the only thing that decides.
TEST_F(NightlyRun, WhichExistingDaysAreClaimed) {
  struct Case {
    std::string status;
    int attempts;
    std::string startedAge;
    bool claimed;
  };
  auto d = make();
  // A failed day is claimed while it has fewer than three attempts, a completed one is not claimed
  // again, however old. A running day is left alone after one hour but taken over after three, as
  // its run is then presumed dead. The limit holds there too: with three attempts even a stale
  // running day stays as it is.
  for (const auto& c : std::vector<Case>{{"error", 2, "-1 minute", true},
                                         {"error", 3, "-1 minute", false},
                                         {"completed", 1, "-5 hours", false},
                                         {"running", 1, "-1 hour", false},
                                         {"running", 1, "-3 hours", true},
                                         {"running", 3, "-3 hours", false}}) {
    // Each case starts from a single row, so an earlier claim cannot influence it.
    exec("DELETE FROM nightly_resync_runs");
    putDay(c.status, c.attempts, c.startedAge);
    // The entity list passed here differs from the stored one on purpose, for the check on
    // entities below.
    auto claimed = d->claimDay(id_, "2026-03-10", "products");
    ASSERT_TRUE(claimed) << claimed.error().message;
    EXPECT_EQ(*claimed, c.claimed) << c.status << " " << c.attempts << " " << c.startedAge;
    auto rows = days();
    ASSERT_EQ(rows.size(), 1u);
    // A claim counts the attempt at once, before any loading. A run that dies midway has therefore
    // used up one of its three.
    EXPECT_EQ(rows[0].attempts, c.claimed ? c.attempts + 1 : c.attempts);
    EXPECT_EQ(rows[0].status, c.claimed ? "running" : c.status);
    // The entity list stays that of the first claim.
    EXPECT_EQ(rows[0].entities, "product_company_stocks");
  }
}

// The gates are closed one at a time and opened again before the next, so each empty result has a
// single cause. No row at all also means that a blocked tick does not use up an attempt.
TEST_F(NightlyRun, NothingIsClaimedWhileBlockedDuringARunOrOutsideTheWindow) {
  auto d = make();
  runActive_ = true;
  d->tick();
  EXPECT_TRUE(days().empty());
  runActive_ = false;

  UpdateState::Info info;
  // A required update holds the resync back until the state is cleared again below.
  info.Required = true;
  updates_.Set(info);
  d->tick();
  EXPECT_TRUE(days().empty());
  updates_.Set(UpdateState::Info{});

  // 04:00 is the excluded end of the 3 to 4 window.
  now_ = localAt(4, 0);
  d->tick();
  EXPECT_TRUE(days().empty());

  ASSERT_TRUE(integrations_->UpdateStatus(id_, "inactive"));
  now_ = localAt(3, 30);
  d->tick();
  EXPECT_TRUE(days().empty());
  ASSERT_TRUE(integrations_->UpdateStatus(id_, "active"));

  // With every gate open the same dispatcher claims the day, which shows that the ticks before
  // were stopped by the gates and not by the setup.
  d->tick();
  EXPECT_EQ(days().size(), 1u);
}

TEST_F(NightlyRun, AnUnreachableErpIsRecordedWithoutItsPassword) {
  // The connection is handed out as it stands at the time of the tick, so these changes reach the
  // attempt to open the ERP.
  conn_.Password = "erp-secret-pw";
  conn_.Port = 1;  // nothing listens there
  make()->tick();
  auto rows = days();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "error");
  // Opening fails before an entity is reached, so the text names that step and not
  // product_company_stocks.
  EXPECT_TRUE(rows[0].error.starts_with("abrir banco do cliente: ")) << rows[0].error;
  EXPECT_TRUE(ts_.logged("[nightly-resync] " + id_ + ": " + rows[0].error));
  // The stored error is also logged word for word, as the line above shows, so searching the log
  // covers the text in the day's row as well.
  EXPECT_EQ(ts_.logText().find("erp-secret-pw"), std::string::npos);
}

// Two hand-driven tickers replace real time: the test decides when the first delay ends and can
// see when the loop has come back to wait.
TEST_F(NightlyRun, TheLoopStartsAfterItsFirstDelayThenTicksOnItsTicker) {
  auto first = std::make_shared<testing::ManualTicker>();
  auto every = std::make_shared<testing::ManualTicker>();
  firstDelay_ = first;
  ticker_ = every;
  auto d = make();
  d->Start();
  // Once the loop waits on its first delay, its start-up line has been written and no tick has
  // run, so both can be checked without a race.
  ASSERT_TRUE(first->waitForWaits(1));
  EXPECT_TRUE(ts_.logged(
      "[nightly-resync] ativo — janela 03:00–04:00 (hora local) · entidades=[product_company_stocks]"));
  EXPECT_TRUE(days().empty());

  first->fire();
  // The loop reaches its regular ticker only after the first tick is over. Waiting for that makes
  // it certain that the day's row is there to be read.
  ASSERT_TRUE(every->waitForWaits(1));
  EXPECT_EQ(days().size(), 1u);
  // Destroyed while it waits on its ticker: the stop wakes it.
}

TEST_F(NightlyRun, SwitchedOffItWarnsAndNeverTicks) {
  auto first = std::make_shared<testing::ManualTicker>();
  firstDelay_ = first;
  // The same spelling as in the settings table, with spaces and capitals, now taken through the
  // dispatcher's own settings.
  auto d = make({{"SYNC_NIGHTLY_RESYNC", " OFF "}});
  d->Start();
  EXPECT_TRUE(ts_.logged(
      "[nightly-resync] DESLIGADO via SYNC_NIGHTLY_RESYNC — divergência de estoque entre Norvix e API central só "
      "será curada por sync forçado manual no painel"));
  // Start made no thread: nothing will ever wait on the ticker.
  EXPECT_FALSE(first->waitForWaits(1, 0ms));
}

}  // namespace
}  // namespace livanto
