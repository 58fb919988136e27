// Initial-load runs on a real store and a MariaDB ERP, with stand-in loaders that
// queue a chosen number of rows (or fail) and a recording event sink.
#include "upload/initial_load_runs.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "capture/cdc_engine.h"
#include "capture/entity_types.h"
#include "capture/poll_dispatcher.h"
#include "upload/run_resumer.h"
#include "upload/sync_logger.h"
#include "erp/erp_opener.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "store/store_fault_log.h"
#include "support/log_wait.h"
#include "support/mariadb_fixture.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;

struct Recorder : EventBroadcaster {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> got;
  void Broadcast(std::string_view e, const nlohmann::json& p) override {
    std::lock_guard lk(mu);
    got.emplace_back(e, p);
  }
  std::vector<std::string> names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : got) out.push_back(n);
    return out;
  }
};

class Runs : public testsupport::MariaDBTest {
 protected:
  void SetUp() override {
    MariaDBTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(mdb().runSQL("CREATE TABLE IF NOT EXISTS produto_estoque_empresa (id INT PRIMARY KEY);"
                             "INSERT IGNORE INTO produto_estoque_empresa VALUES (1)"));
    {
      auto l = ts_.store().lease();
      l.db().exec("INSERT INTO connections (id, name, type) VALUES ('c1', 'erp', 'mysql');"
                  "INSERT INTO integrations (id, name, connection_id, server_url, status) VALUES "
                  "('i1', 'loja', 'c1', 'http://a', 'active')");
    }
    engine_ = std::make_unique<CDCEngine>(ts_.store(), ts_.logger());
    ASSERT_TRUE(engine_->SetupCDCTables());
    for (std::string_view type : allEntityTypes())
      engine_->loaders().Register(std::string(type), [this, e = std::string(type)](erp::DB&, const std::string& id, const QueueContext& ctx) -> Result<> {
        loaded_.push_back(e);
        replaced_[e] = ctx.replace;
        if (during_) during_(e);
        if (failing_ == e) return fail("leitura falhou");
        if (fullStore_ == e && fullTries_.fetch_sub(1) > 0)
          return fail(wrap("failed to commit tx", Error("database or disk is full", std::string(kErrStoreUnavailable))));
        for (int k = 0; k < rowsPer_[e]; ++k) queue(e, id, e + std::to_string(k));
        return {};
      });
    syncLogger_ = std::make_unique<SyncLogger>(ts_.store(), ts_.logger());
    ASSERT_TRUE(syncLogger_->SetupLogTable());
    runs_ = std::make_unique<InitialLoadRuns>(ts_.logger(), *engine_, integrations_);
    runs_->SetEventBroadcaster(events_);
    runs_->SetSyncLogger(syncLogger_.get());
  }

  void queue(const std::string& entity, const std::string& integration, const std::string& ext) {
    auto l = ts_.store().lease();
    SQLite::Statement st(l.db(), "INSERT INTO sync_queue (entity_type, external_id, change_type, data, integration_id) "
                                 "VALUES (?, ?, 'INSERT', '{}', ?)");
    st.bind(1, entity);
    st.bind(2, ext);
    if (integration.empty()) st.bind(3);
    else st.bind(3, integration);
    st.exec();
  }
  // The resumer over the fixture's registry, runs and the test ERP; each ERP it
  // opens counts in `opened`.
  std::unique_ptr<RunResumer> makeResumer(int* opened = nullptr) {
    return std::make_unique<RunResumer>(RunResumerDeps{
        .log = ts_.logger(),
        .syncLogger = *syncLogger_,
        .runs = *runs_,
        .getIntegration = [this](std::string_view id) { return integrations_.GetByID(id); },
        .getConnection = [](std::string_view) -> Result<Connection> { return Connection{}; },
        .openErp = [this, opened](const Connection&, std::string_view) -> Result<std::shared_ptr<erp::DB>> {
          if (opened) ++*opened;
          return openClientConnection(mdb().connection(), "");
        },
    });
  }

  std::string column(const std::string& sql) {
    auto l = ts_.store().lease();
    SQLite::Statement st(l.db(), sql);
    if (!st.executeStep() || st.getColumn(0).isNull()) return "<null>";
    return st.getColumn(0).getString();
  }

  testsupport::TempStore ts_;
  IntegrationManager integrations_{ts_.store(), ts_.logger()};
  std::unique_ptr<CDCEngine> engine_;
  std::unique_ptr<SyncLogger> syncLogger_;
  std::unique_ptr<InitialLoadRuns> runs_;
  std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  std::map<std::string, int> rowsPer_;
  std::string failing_;
  std::vector<std::string> loaded_;          // the steps whose loader ran, in order
  std::map<std::string, bool> replaced_;     // whether each loader was asked to replace
  std::function<void(const std::string&)> during_;  // runs inside each loader
  // The entity whose load the store fails, and how many times.
  std::string fullStore_;
  std::atomic<int> fullTries_{0};
};

TEST_F(Runs, AllEmptyStepsFinishTheRunBeforeTheTriggerReturns) {
  ASSERT_TRUE(runs_->TriggerInitialLoad("i1", *db()));
  auto names = events_->names();
  ASSERT_EQ(names.size(), 1u + 26 * 3 + 1);
  EXPECT_EQ(names.front(), "sync:run_started");
  for (std::size_t k = 0; k < 26; ++k) {
    EXPECT_EQ(names[1 + 3 * k], "sync:entity_started");
    EXPECT_EQ(names[2 + 3 * k], "sync:entity_progress");
    EXPECT_EQ(names[3 + 3 * k], "sync:entity_completed");
    EXPECT_EQ(events_->got[3 + 3 * k].second["status"], "done");
  }
  const auto& end = events_->got.back().second;
  EXPECT_EQ(names.back(), "sync:run_completed");
  EXPECT_EQ(end["status"], "success");
  EXPECT_EQ(end["total_records"], 0);
  EXPECT_EQ(end["total_entities"], 26);
  EXPECT_TRUE(end["ended_at"].get<std::string>().ends_with("Z"));
  EXPECT_FALSE(runs_->IsRunActive("i1"));
  EXPECT_NE(column("SELECT poll_cursor FROM integrations WHERE id = 'i1'"), "<null>");
}

// While its steps read the ERP a run is Queueing (the poll passes the
// integration over); once everything is queued it is Uploading (the poll reads
// the integration again) until its counts are reached, and its end state is
// what the history shows.
TEST_F(Runs, ARunQueuesThenUploadsThenEndsInAStateTheHistoryReads) {
  rowsPer_["products"] = 2;
  std::vector<std::optional<RunState>> whileLoading;
  during_ = [&](const std::string& e) {
    if (e == "companies" || e == "orders") whileLoading.push_back(runs_->runState("i1"));
    EXPECT_TRUE(runs_->IsRunQueueing("i1")) << e;
  };
  // The uploader is told once everything is queued.
  std::vector<std::optional<RunState>> whenTold;
  runs_->SetQueuedHook([&](std::string_view id) {
    EXPECT_EQ(id, "i1");
    whenTold.push_back(runs_->runState("i1"));
  });
  ASSERT_TRUE(runs_->TriggerInitialLoad("i1", *db()));
  during_ = {};
  EXPECT_EQ(whenTold, (std::vector<std::optional<RunState>>{RunState::Uploading}));
  EXPECT_EQ(whileLoading, (std::vector<std::optional<RunState>>{RunState::Queueing, RunState::Queueing}));
  EXPECT_EQ(runs_->runState("i1"), RunState::Uploading);
  EXPECT_FALSE(runs_->IsRunQueueing("i1"));
  EXPECT_TRUE(runs_->IsRunActive("i1"));
  const std::string runId = runs_->activeRunID("i1");
  runs_->onBatchProcessed("i1", "products", 2, 0);
  EXPECT_EQ(runs_->runState("i1"), std::nullopt);
  EXPECT_EQ(column("SELECT run_state FROM sync_logs_detail WHERE sync_id = '" + runId +
                   "' AND message LIKE 'Run completed%'"),
            "success");
  auto hist = syncLogger_->GetRuns("i1", 10);
  ASSERT_TRUE(hist);
  ASSERT_EQ(hist->size(), 1u);
  EXPECT_EQ((*hist)[0].Status, "success");

  // A resumption reserved at the start reads the ERP before anything else does.
  runs_->ReserveResume("i1");
  EXPECT_TRUE(runs_->IsRunQueueing("i1"));
  EXPECT_EQ(runs_->runState("i1"), RunState::Queueing);
  runs_->CancelResume("i1");
  EXPECT_FALSE(runs_->IsRunQueueing("i1"));
}

// The cursor a run leaves is the ERP's time by the poll's rule, taken before its
// first read: a transaction that wrote 150 s before the activation and is still
// open holds it before its start, so its commit is read by the polls after the
// run; without the list the allowance stands in, with one warning.
TEST_F(Runs, TheCursorARunLeavesIsHeldBeforeTheOldestOpenWriter) {
  OpenTransaction writer;
  writer.id = "4242";
  writer.activeSeconds = 150;
  writer.writes = true;
  OpenTransaction reader = writer;
  reader.id = "4243";
  reader.activeSeconds = 900;
  reader.writes = false;
  struct Case {
    const char* name;
    std::optional<std::vector<OpenTransaction>> open;
    const char* cursor;
    const char* told;
  };
  const Case cases[] = {
      {"a writer open 150 s", std::vector{writer, reader}, "2026-03-01 09:57:28",
       "[TriggerInitialLoad] i1: cursor segurado em 2026-03-01 09:57:28 pela transação 4242 do ERP, aberta há 150 s"},
      {"nothing open", std::vector<OpenTransaction>{}, "2026-03-01 09:59:58", ""},
      {"no list", std::nullopt, "2026-03-01 09:58:00",
       "[TriggerInitialLoad] i1: o ERP não lista suas transações abertas (sem PROCESS)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs_->SetErpClock([&](erp::Querier&) -> Result<ErpClockReading> {
      return ErpClockReading{"2026-03-01 10:00:00", c.open, Error("sem PROCESS")};
    });
    ASSERT_TRUE(runs_->TriggerInitialLoad("i1", *db()));
    EXPECT_EQ(column("SELECT poll_cursor FROM integrations WHERE id = 'i1'"), c.cursor);
    if (*c.told) {
      EXPECT_NE(ts_.logText().find(c.told), std::string::npos) << ts_.logText();
    }
  }
}

// Rows stamped in the second the run begins (an install of the change columns
// stamps whole tables just before) count as read by it where the ERP lists its
// transactions: the clock is read again in the second after next. Where nothing
// was stamped since the time held, or without the list (the time then lies the
// allowance back, which no wait covers), the run takes its first reading and
// goes on.
TEST_F(Runs, TheRunWaitsToCoverTheRowsStampedBeforeItOnlyWhereThatCanHelp) {
  ASSERT_TRUE(mdb().runSQL("CREATE TABLE IF NOT EXISTS produto (id INT PRIMARY KEY, sync_timestamp DATETIME, "
                           "INDEX (sync_timestamp))"));
  struct Case {
    const char* name;
    std::optional<std::vector<OpenTransaction>> open;
    int stampedSecondsAgo;
    bool waits;
  };
  const Case cases[] = {
      {"listed, a row stamped as the run begins", std::vector<OpenTransaction>{}, 0, true},
      {"listed, the last row stamped a minute before", std::vector<OpenTransaction>{}, 60, false},
      {"no list, a row stamped as the run begins", std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mdb().runSQL(fmt::format(
        "DELETE FROM produto; INSERT INTO produto VALUES (1, NOW() - INTERVAL {} SECOND)", c.stampedSecondsAgo)));
    std::vector<std::string> readings;
    runs_->SetErpClock([&](erp::Querier& q) -> Result<ErpClockReading> {
      auto r = readErpClock(q);
      if (!r) return r;
      readings.push_back(r->now);
      return ErpClockReading{r->now, c.open, Error("sem PROCESS")};
    });
    auto stampedBefore = db()->queryRow("SELECT NOW()");
    ASSERT_TRUE(stampedBefore && *stampedBefore);
    const std::string before = (*stampedBefore)->text(0).value_or("");
    ASSERT_TRUE(runs_->TriggerInitialLoad("i1", *db()));
    const std::string cursor = column("SELECT poll_cursor FROM integrations WHERE id = 'i1'");
    ASSERT_FALSE(readings.empty());
    if (c.waits) {
      EXPECT_GE(cursor, before) << "a row stamped as the run began would be read again by the poll";
      EXPECT_GT(readings.back(), before);
    } else {
      // One reading, the one taken as the run began, not one in the second after next.
      EXPECT_EQ(readings.size(), 1u);
      EXPECT_LT(readings.front(), shiftCivilTime(before, 2).value_or("?"));
      EXPECT_EQ(cursor, shiftCivilTime(readings.front(), c.open ? -2 : -kUnlistedAllowanceSeconds).value_or("?"));
    }
  }
}

TEST_F(Runs, BatchesCompleteEntitiesAndTheRunEndsPartialWhenSomeFailed) {
  rowsPer_["cities"] = 3;
  rowsPer_["products"] = 2;
  queue("cities", "", "orphan");       // a row of no integration is not the run's
  queue("cities", "other", "theirs");  // nor one of another integration
  ASSERT_TRUE(runs_->TriggerInitialLoad("i1", *db()));
  ASSERT_TRUE(runs_->IsRunActive("i1"));
  EXPECT_EQ(runs_->countQueuedFor("i1", "cities"), 3);
  const std::string runId = runs_->activeRunID("i1");
  EXPECT_EQ(runId.size(), 36u);

  events_->got.clear();
  runs_->onBatchProcessed("i1", "cities", 0, 3);  // failed batch: complete with errors
  runs_->onBatchProcessed("i1", "cities", 3, 0);  // retried: completes again, still "error"
  runs_->onBatchProcessed("i1", "unknown", 1, 0); // no entry: nothing emitted
  runs_->onBatchProcessed("i1", "products", 2, 0);
  auto names = events_->names();
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(events_->got[1].second["status"], "error");
  EXPECT_EQ(events_->got[1].second["errors"], 3);
  EXPECT_EQ(events_->got[3].second["sent"], 3);
  EXPECT_EQ(events_->got[3].second["status"], "error");
  EXPECT_EQ(names[6], "sync:run_completed");
  EXPECT_EQ(events_->got[6].second["status"], "partial");
  EXPECT_EQ(events_->got[6].second["total_records"], 5);
  EXPECT_EQ(events_->got[6].second["errors"], 3);
  EXPECT_FALSE(runs_->IsRunActive("i1"));
  auto hist = syncLogger_->GetRuns("i1", 10);
  ASSERT_TRUE(hist);
  ASSERT_EQ(hist->size(), 1u);
  EXPECT_EQ((*hist)[0].Status, "partial");
}

TEST_F(Runs, AFailedStepSkipsTheRestAndEndsTheRunFailed) {
  rowsPer_["companies"] = 1;
  failing_ = "products";
  int told = 0;
  runs_->SetQueuedHook([&](std::string_view) { ++told; });
  auto r = runs_->TriggerInitialLoad("i1", *db());
  ASSERT_FALSE(r);
  EXPECT_EQ(told, 0);
  EXPECT_EQ(r.error().message, "initial load abortado em products: leitura falhou");
  EXPECT_FALSE(runs_->IsRunActive("i1"));
  int skipped = 0;
  for (auto& [n, p] : events_->got)
    if (n == "sync:entity_completed" && p["status"] == "skipped") {
      ++skipped;
      EXPECT_EQ(p["message"], "Pulado por falha anterior em products");
    }
  EXPECT_EQ(skipped, 21);
  const auto& end = events_->got.back();
  EXPECT_EQ(end.first, "sync:run_completed");
  EXPECT_EQ(end.second["status"], "failed");
  EXPECT_EQ(end.second["errors"], 1);
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'companies'"), "1");
  // The cursor moves only after a complete run.
  EXPECT_EQ(column("SELECT poll_cursor FROM integrations WHERE id = 'i1'"), "<null>");
}

// A load the store itself failed (a full disk) queued nothing: the run loads
// that entity again until the store takes it, told a line a minute, and ends
// as if nothing had happened.
TEST_F(Runs, AStepTheStoreFailedIsLoadedAgainOnceTheStoreTakesIt) {
  runs_->SetStoreRetryWait(10ms);
  rowsPer_["products"] = 4;
  fullStore_ = "products";
  fullTries_ = 3;
  ASSERT_TRUE(runs_->TriggerInitialLoad("i1", *db()));
  EXPECT_EQ(fullTries_.load(), -1);  // three refusals, then the load that went through
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'products'"), "4");
  ASSERT_TRUE(runs_->IsRunActive("i1"));
  for (auto& [n, p] : events_->got) {
    EXPECT_NE(n, "sync:run_completed");
    if (n == "sync:entity_completed") {
      EXPECT_NE(p["status"], "error") << p.dump();
    }
  }
  int lines = 0;
  for (const auto& e : ts_.logger().Snapshot())
    if (e.level == "error") {
      ++lines;
      EXPECT_TRUE(e.msg.starts_with("[InitialLoad] falha do armazenamento local: carga inicial de products da "
                                    "integração i1: failed to commit tx: database or disk is full"))
          << e.msg;
    }
  EXPECT_EQ(lines, 1);
  EXPECT_NE(column("SELECT poll_cursor FROM integrations WHERE id = 'i1'"), "<null>");
}

// While it waits for the store the run can still be ended: by an abort, or by the
// agent's stop. The step then fails as it would have without the wait, and an
// aborted one emits no second end.
TEST_F(Runs, AnAbortOrAStopEndsTheWaitForTheStore) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "abort");
    runs_->SetStoreRetryWait(std::chrono::minutes(1));
    fullStore_ = "products";
    fullTries_ = 1000;
    {
      std::lock_guard lk(events_->mu);
      events_->got.clear();
    }
    // Every failure is told (a clock a minute on at each look), so the line that
    // comes just before the wait shows the run is there.
    std::atomic<int> looks{0};
    StoreFaultLog faults(ts_.logger(), "InitialLoad",
                         [&] { return std::chrono::steady_clock::time_point{} + std::chrono::minutes(2 * ++looks); });
    runs_->SetStoreFaultLog(&faults);
    auto lines = ts_.logger().Subscribe();
    Result<> r;
    std::thread run([&] { r = runs_->TriggerInitialLoad("i1", *db()); });
    EXPECT_TRUE(livanto::testing::waitForLog(*lines, "carga inicial de products da integração i1"));
    const auto t0 = std::chrono::steady_clock::now();
    if (stop) runs_->Stop();
    else EXPECT_TRUE(runs_->AbortRun("i1"));
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    runs_->SetStoreFaultLog(nullptr);
    ASSERT_FALSE(r);
    // An abort fails the run with the abort's reason, told once by the abort;
    // the agent's stop with the store's failure.
    if (stop)
      EXPECT_EQ(r.error().message, "initial load abortado em products: failed to commit tx: database or disk is full");
    else
      EXPECT_TRUE(r.error().is(kRunAborted)) << r.error().message;
    const auto names = events_->names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "sync:run_completed"), 1);
    EXPECT_FALSE(runs_->IsRunActive("i1"));
    EXPECT_EQ(fullTries_.load(), 999);  // tried once, never again
  }
}

TEST_F(Runs, RefusedTriggersEmitNothing) {
  rowsPer_["cities"] = 1;
  ASSERT_TRUE(runs_->TriggerInitialLoad("i1", *db()));
  events_->got.clear();
  auto again = runs_->TriggerInitialLoad("i1", *db());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kRunInProgress));
  EXPECT_EQ(again.error().message, "sync already in progress for this integration");
  EXPECT_TRUE(events_->got.empty());

  ASSERT_TRUE(mdb().runSQL("DELETE FROM produto_estoque_empresa"));
  auto blocked = runs_->TriggerInitialLoad("i2", *db());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("PRE_REQ_FALHOU:"));
  EXPECT_TRUE(events_->got.empty());
  EXPECT_FALSE(runs_->IsRunActive("i2"));
}

TEST_F(Runs, AbortEndsTheRunOnceAndFreesTheIntegration) {
  EXPECT_FALSE(runs_->AbortRun("i1"));
  EXPECT_TRUE(events_->got.empty());
  rowsPer_["cities"] = 2;
  ASSERT_TRUE(runs_->TriggerInitialLoad("i1", *db()));
  runs_->onBatchProcessed("i1", "cities", 1, 0);
  events_->got.clear();
  EXPECT_TRUE(runs_->AbortRun("i1"));
  ASSERT_EQ(events_->got.size(), 1u);
  EXPECT_EQ(events_->got[0].second["status"], "aborted");
  EXPECT_EQ(events_->got[0].second["total_records"], 1);
  EXPECT_FALSE(runs_->AbortRun("i1"));
  runs_->onBatchProcessed("i1", "cities", 1, 0);  // after the run: no events
  EXPECT_EQ(events_->got.size(), 1u);
  EXPECT_TRUE(runs_->TriggerInitialLoad("i1", *db()));
}

// An abort that comes while a step queues (the deactivation, the deletion, the
// reset) ends the run with its one "aborted" end: the step's outcome is told
// nobody, no later step starts, and the trigger fails with the abort's reason.
TEST_F(Runs, AnAbortDuringAStepEndsTheRunOnceAndStartsNoFurtherStep) {
  struct Case {
    AbortCause cause;
    std::string reason;
  } cases[] = {
      {AbortCause::Deactivated, "a integração foi desativada durante a carga inicial"},
      {AbortCause::Deleted, "a integração foi desativada durante a carga inicial (excluída)"},
      {AbortCause::Reset, "a integração foi desativada durante a carga inicial (reset do agente)"},
  };
  // The run's steps up to the one the abort comes in, customers.
  const auto steps = entityTypeNames(EntityOrder::InitialLoad);
  const std::vector<std::string> throughCustomers(steps.begin(), std::find(steps.begin(), steps.end(), "customers") + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    events_->got.clear();
    loaded_.clear();
    rowsPer_["customers"] = 1;
    during_ = [&](const std::string& e) {
      if (e == "customers") {
        EXPECT_TRUE(runs_->AbortRun("i1", c.cause));
      }
    };
    auto r = runs_->TriggerInitialLoad("i1", *db());
    during_ = {};
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kRunAborted));
    EXPECT_EQ(r.error().message, c.reason);
    EXPECT_EQ(loaded_, throughCustomers);
    auto names = events_->names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "sync:run_completed");
    EXPECT_EQ(std::count(names.begin(), names.end(), "sync:run_completed"), 1);
    EXPECT_EQ(events_->got.back().second["status"], "aborted");
    EXPECT_FALSE(runs_->IsRunActive("i1"));
  }
  auto hist = syncLogger_->GetRuns("i1", 10);
  ASSERT_TRUE(hist);
  ASSERT_EQ(hist->size(), 3u);
  for (const auto& run : *hist) EXPECT_EQ(run.Status, "aborted");
  // Only a complete run moves the cursor.
  EXPECT_EQ(column("SELECT poll_cursor FROM integrations WHERE id = 'i1'"), "<null>");
}

// A stop counted after a caller noted the count (a deactivation while an
// activation prepared the ERP) refuses the run it then asks for, even with no
// run to abort at the time of the stop.
TEST_F(Runs, AStopAfterTheCallerBeganRefusesItsRun) {
  const std::uint64_t seen = runs_->StopCount("i1");
  EXPECT_FALSE(runs_->StoppedSince("i1", seen));
  EXPECT_FALSE(runs_->AbortRun("i1", AbortCause::Deleted));  // no run, still a stop
  EXPECT_EQ(runs_->StopCount("i1"), seen + 1);
  ASSERT_TRUE(runs_->StoppedSince("i1", seen));
  EXPECT_EQ(runs_->StoppedSince("i1", seen)->message, "a integração foi desativada durante a carga inicial (excluída)");

  auto refused = runs_->TriggerInitialLoad("i1", *db(), QueueContext{}, seen);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kRunAborted));
  EXPECT_TRUE(events_->got.empty());
  EXPECT_TRUE(loaded_.empty());
  EXPECT_FALSE(runs_->IsRunActive("i1"));
  // A caller that began after the stop is served.
  EXPECT_TRUE(runs_->TriggerInitialLoad("i1", *db(), QueueContext{}, runs_->StopCount("i1")));
  EXPECT_EQ(loaded_.size(), 26u);
}

// A cut run is resumed as the kind it was: an activation load as a load that
// keeps what was queued, a full resync as one that replaces every entity's rows.
TEST_F(Runs, ACutRunIsResumedAsTheKindItWas) {
  const std::vector<std::string> all(entityTypeNames(EntityOrder::InitialLoad).begin(),
                                     entityTypeNames(EntityOrder::InitialLoad).end());
  struct Case {
    std::string_view kind;
    std::vector<std::string> loads;
    bool replaces;
  } cases[] = {{kRunInitialLoad, all, false}, {kRunFullResync, all, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind));
    loaded_.clear();
    replaced_.clear();
    const std::string cut = "cut-" + std::string(c.kind);
    ASSERT_TRUE(syncLogger_->LogRunStarted("i1", cut, c.kind));
    auto resumer = makeResumer();
    resumer->Start();
    resumer->Stop();
    EXPECT_EQ(loaded_, c.loads);
    for (const auto& [entity, replaced] : replaced_) EXPECT_EQ(replaced, c.replaces) << entity;
    auto unfinished = syncLogger_->GetUnfinishedRuns();
    ASSERT_TRUE(unfinished);
    EXPECT_TRUE(unfinished->empty());  // every step was empty: what was resumed has ended too
    auto hist = syncLogger_->GetRuns("i1", 10);
    ASSERT_TRUE(hist);
    std::map<std::string, std::string> shown;
    for (const auto& r : *hist) shown[r.SyncID] = r.Status;
    EXPECT_EQ(shown[cut], "interrupted");
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const auto& r) { return r.second == "success"; }),
              &c - cases + 1);
  }
}

// A forced re-read cut by a stop (its start in the log has no end) is closed as
// interrupted and done again, replacing its entity's rows; one that ended, or
// whose integration is gone, is left alone. None of it is a run in the history.
TEST_F(Runs, ACutForcedRereadIsDoneAgainOutsideTheRunHistory) {
  ASSERT_TRUE(syncLogger_->LogReread("i1", "cities", RereadMark::Started));
  ASSERT_TRUE(syncLogger_->LogReread("i1", "products", RereadMark::Started));
  ASSERT_TRUE(syncLogger_->LogReread("i1", "products", RereadMark::Done));
  ASSERT_TRUE(syncLogger_->LogReread("gone", "cities", RereadMark::Started));
  auto cut = syncLogger_->GetUnfinishedRereads();
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 2u);

  auto resumer = makeResumer();
  resumer->Start();
  resumer->Stop();
  EXPECT_EQ(loaded_, std::vector<std::string>{"cities"});
  EXPECT_TRUE(replaced_["cities"]);
  auto after = syncLogger_->GetUnfinishedRereads();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  auto log = syncLogger_->GetLogs("i1", 10);
  ASSERT_TRUE(log);
  std::vector<std::string> messages;
  for (const auto& e : *log)
    if (e.EntityType == "cities") messages.push_back(e.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Releitura forçada concluída", "Releitura forçada iniciada",
                                                "Releitura forçada interrompida", "Releitura forçada iniciada"}));
  auto history = syncLogger_->GetRuns("i1", 10);
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());
}

TEST_F(Runs, ACutRunIsClosedInterruptedAndResumedForAnActiveIntegrationOnly) {
  {
    auto l = ts_.store().lease();
    l.db().exec("INSERT INTO integrations (id, name, connection_id, server_url, status) VALUES "
                "('i3', 'filial', 'c1', 'http://b', 'inactive')");
  }
  // What stops left in the upload log: two cut runs and one that ended, the
  // first written as an earlier version wrote them, read at the start.
  ASSERT_TRUE(syncLogger_->LogInfo("i1", "Run started", "cut-1", "cut-1"));
  ASSERT_TRUE(syncLogger_->LogRunStarted("i3", "cut-3", kRunInitialLoad));
  ASSERT_TRUE(syncLogger_->LogInfo("i1", "Run started", "done-1", "done-1"));
  ASSERT_TRUE(syncLogger_->LogInfo("i1", "Run completed (success): 0 records, 0 errors", "done-1", "done-1"));
  ASSERT_TRUE(syncLogger_->SetupLogTable());
  rowsPer_["cities"] = 2;
  int opened = 0;
  auto resumer = makeResumer(&opened);
  resumer->Start();
  // Taken at once, before the resumed run is registered: no poll or route starts meanwhile.
  EXPECT_TRUE(runs_->IsRunActive("i1"));
  EXPECT_FALSE(runs_->IsRunActive("i3"));
  auto refused = runs_->TriggerInitialLoad("i1", *db());
  EXPECT_TRUE(!refused && refused.error().is(kRunInProgress));
  resumer->Stop();
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(runs_->IsRunActive("i1"));  // its two cities wait for the uploader
  EXPECT_EQ(runs_->countQueuedFor("i1", "cities"), 2);

  auto history = syncLogger_->GetRuns("i1", 10);
  ASSERT_TRUE(history);
  std::map<std::string, std::string> status;
  for (const auto& r : *history) status[r.SyncID] = r.Status;
  EXPECT_EQ(status["cut-1"], "interrupted");
  EXPECT_EQ(status["done-1"], "success");
  EXPECT_EQ(status[runs_->activeRunID("i1")], "running");
  auto other = syncLogger_->GetRuns("i3", 10);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].Status, "interrupted");
  EXPECT_FALSE(runs_->IsRunActive("i3"));
  auto unfinished = syncLogger_->GetUnfinishedRuns();
  ASSERT_TRUE(unfinished);
  ASSERT_EQ(unfinished->size(), 1u);  // only the resumed one, still running
}

TEST_F(Runs, AnAbortDropsAResumptionThatHasNotStarted) {
  runs_->ReserveResume("i1");
  EXPECT_TRUE(runs_->IsRunActive("i1"));
  EXPECT_TRUE(runs_->AbortRun("i1"));
  EXPECT_FALSE(runs_->IsRunActive("i1"));
  ASSERT_TRUE(runs_->ResumeInitialLoad("i1", *db()));
  EXPECT_FALSE(runs_->IsRunActive("i1"));
  EXPECT_TRUE(events_->got.empty());
}

TEST_F(Runs, StatsListTheTwentyFiveTypesFromControlAndQueue) {
  auto empty = runs_->GetSyncStats("i1");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["pending_count"], 0);
  ASSERT_EQ((*empty)["entities"].size(), 25u);
  for (const auto& e : (*empty)["entities"]) {
    EXPECT_EQ(e["initial_load_done"], false);
    EXPECT_EQ(e["record_count"], 0);
    EXPECT_FALSE(e.contains("last_sync_at"));
  }
  queue("products", "i1", "p1");
  queue("products", "", "p2");  // no integration: counts in pending_count only
  queue("orders", "i1", "o1");  // not a listed type
  {
    auto l = ts_.store().lease();
    l.db().exec("UPDATE sync_queue SET status = 'completed' WHERE external_id = 'p1'");
  }
  auto s = runs_->GetSyncStats("i1");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["pending_count"], 2);
  EXPECT_EQ((*s)["entities"][0]["entity_type"], "customers");
  const auto& products = (*s)["entities"][1];
  EXPECT_EQ(products["entity_type"], "products");
  EXPECT_EQ(products["initial_load_done"], true);
  EXPECT_EQ(products["record_count"], 1);
  EXPECT_TRUE(products.contains("last_sync_at"));
}

}  // namespace
}  // namespace livanto
