// The retention purge against a real store: ages by SQLite's own clock, which
// rows stay, the one log line, a refused delete that keeps the nightly records,
// and the loop's pass at once and at each tick.
#include "capture/purge_dispatcher.h"

#include <gtest/gtest.h>

#include "capture/cdc_engine.h"
#include "support/manual_ticker.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

// Each test gets its own temporary store with the CDC tables set up and an engine on it. A test
// ages rows against SQLite's clock, runs a pass through a dispatcher from make(), then reads the
// tables and the log back.
class Purge : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<CDCEngine>(ts_.store(), ts_.logger());
    ASSERT_TRUE(engine_->SetupCDCTables());
  }
  // The lease ends with the call, so a pass that runs next, on this thread or the loop's, finds
  // the store free.
  void exec(const std::string& sql) {
    auto l = ts_.store().lease();
    l.db().exec(sql);
  }
  // The result of executeStep is not looked at, so the query must yield a row, as a COUNT(*) does
  // even over an empty table.
  std::int64_t count(const std::string& sql) {
    auto l = ts_.store().lease();
    SQLite::Statement q(l.db(), sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }
  // A queue row inserted `age` ago ("-7 days", "-1 minute" ...), as SQLite counts.
  void queueRow(const std::string& externalId, const std::string& status, const std::string& age,
                const std::string& age2 = "+0 seconds") {
    // SQLite applies the two modifiers in turn: "-7 days" then "-1 minute" gives 7 days and 1
    // minute ago, and the default "+0 seconds" leaves the first as it is.
    exec("INSERT INTO sync_queue (entity_type, external_id, change_type, data, checksum, integration_id, status, "
         "created_at) VALUES ('products', '" + externalId + "', 'INSERT', '{}', 'c', 'int-1', '" + status +
         "', datetime('now', '" + age + "', '" + age2 + "'))");
  }
  void nightlyRow(const std::string& day, const std::string& age) {
    // The day is only a label here; the age goes into started_at alone.
    exec("INSERT INTO nightly_resync_runs (integration_id, ran_on, status, started_at) VALUES ('int-1', '" + day +
         "', 'completed', datetime('now', '" + age + "'))");
  }
  std::vector<std::string> ids(const std::string& sql) {
    std::vector<std::string> out;
    auto l = ts_.store().lease();
    SQLite::Statement q(l.db(), sql);
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }
  // The log lines written since `mark` entries.
  std::vector<std::string> linesSince(std::size_t mark) {
    std::vector<std::string> out;
    auto all = ts_.logger().Snapshot();
    for (std::size_t i = mark; i < all.size(); ++i) out.push_back(all[i].level + " " + all[i].msg);
    return out;
  }
  // Tests that call runOnce themselves leave the ticker empty; the loop test passes one. SetUp
  // must have built engine_ first.
  PurgeDispatcher make(std::shared_ptr<Ticker> ticker = {}) {
    return PurgeDispatcher(PurgeDeps{.log = ts_.logger(), .store = ts_.store(), .cdc = *engine_, .ticker = ticker});
  }

  testsupport::TempStore ts_;
  // Declared after ts_, so it is destroyed before the store and logger it was built on.
  std::unique_ptr<CDCEngine> engine_;
};

TEST_F(Purge, RemovesOnlyCompletedRowsOverSevenDaysAndNightlyRecordsOverNinety) {
  // One minute past the limit, while the next row is an hour short of it. The two after that are
  // far older, so only their status can keep them.
  queueRow("old-completed", "completed", "-7 days", "-1 minute");
  queueRow("young-completed", "completed", "-6 days", "-23 hours");
  queueRow("old-pending", "pending", "-30 days");
  queueRow("old-error", "error", "-30 days");
  nightlyRow("2025-01-01", "-91 days");
  nightlyRow("2025-01-03", "-89 days");

  // Taken after the setup, so that lines logged before the pass are not counted.
  const auto mark = ts_.logger().Snapshot().size();
  make().runOnce();

  EXPECT_EQ(ids("SELECT external_id FROM sync_queue ORDER BY id"),
            (std::vector<std::string>{"young-completed", "old-pending", "old-error"}));
  // Both days lie long past, so the row that stays shows that the age comes from started_at, not
  // from ran_on.
  EXPECT_EQ(ids("SELECT ran_on FROM nightly_resync_runs"), (std::vector<std::string>{"2025-01-03"}));
  // The whole list is compared: the nightly record removed in the same pass adds no line of its
  // own.
  EXPECT_EQ(linesSince(mark), (std::vector<std::string>{"info [Purge] sync_queue: 1 linhas completed > 7d removidas"}));
}

TEST_F(Purge, APassWithNothingToRemoveLogsNothingAndStillPurgesTheNightlyRecords) {
  queueRow("young-completed", "completed", "-1 day");
  nightlyRow("2025-01-01", "-91 days");
  const auto mark = ts_.logger().Snapshot().size();
  make().runOnce();
  EXPECT_EQ(count("SELECT COUNT(*) FROM nightly_resync_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 1);
  EXPECT_TRUE(linesSince(mark).empty());
}

// Several statements' worth of old rows, interleaved with rows that stay, are all
// removed in one pass and counted once.
TEST_F(Purge, ALargeBacklogGoesInOnePassAcrossStatements) {
  // Two full batches and 123 rows more, so a pass that stopped after one or two batches would
  // leave completed rows behind.
  const int old = SyncQueue::kPurgeBatchRows * 2 + 123;
  {
    // One transaction for all the inserts spares a commit per row; its block ends before queueRow
    // leases the store.
    auto tx = ts_.store().begin();
    ASSERT_TRUE(tx);
    SQLite::Statement ins(tx->db(),
                          "INSERT INTO sync_queue (entity_type, external_id, change_type, data, integration_id, "
                          "status, created_at) VALUES ('products', ?, 'INSERT', '{}', 'int-1', ?, "
                          "datetime('now', '-8 days'))");
    // Even numbers are completed and odd ones pending, which gives `old` rows of each.
    for (int i = 0; i < old * 2; ++i) {
      // SQLite refuses new bindings on a statement that has run until it is reset.
      ins.reset();
      ins.bind(1, std::to_string(i));
      ins.bind(2, i % 2 ? "pending" : "completed");
      ins.exec();
    }
    ASSERT_TRUE(tx->commit());
  }
  queueRow("young-completed", "completed", "-1 hour");
  make().runOnce();
  // The one left is young-completed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE status = 'completed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending'"), old);
  EXPECT_TRUE(ts_.logged(fmt::format("[Purge] sync_queue: {} linhas completed > 7d removidas", old)));
}

TEST_F(Purge, ARefusedQueueDeleteKeepsTheNightlyRecordsUntilAPassSucceeds) {
  queueRow("old-completed", "completed", "-8 days");
  nightlyRow("2025-01-01", "-91 days");
  // The trigger fires per row, so the delete fails only because old-completed is there to remove;
  // its text ends up in the log line checked below.
  exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON sync_queue BEGIN SELECT RAISE(ABORT, 'delete refused'); END");

  auto purge = make();
  purge.runOnce();
  EXPECT_TRUE(ts_.logged("[Purge] sync_queue completed: delete refused"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nightly_resync_runs"), 1);

  exec("DROP TRIGGER refuse_delete");
  // The same dispatcher runs again, so a failed pass must not keep it from finishing the work
  // later.
  purge.runOnce();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nightly_resync_runs"), 0);
}

TEST_F(Purge, AFailedNightlyPurgeIsLoggedAsAWarning) {
  // The queue is empty, so its step has nothing to fail on and the pass reaches the missing table.
  exec("DROP TABLE nightly_resync_runs");
  make().runOnce();
  EXPECT_TRUE(ts_.logged("[Purge] nightly_resync_runs: no such table: nightly_resync_runs"));
}

TEST_F(Purge, TheLoopPassesAtOnceThenAtEveryTick) {
  auto ticker = std::make_shared<testing::ManualTicker>();
  queueRow("first", "completed", "-8 days");
  auto purge = make(ticker);
  purge.Start();
  // The loop waits only once its pass is over, so the count below needs no sleep.
  ASSERT_TRUE(ticker->waitForWaits(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);

  queueRow("second", "completed", "-8 days");
  // Still there, since the loop is waiting and no tick has come.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 1);
  ticker->fire();
  // Waits are counted from the start: the second one means that the pass set off by the tick has
  // ended.
  ASSERT_TRUE(ticker->waitForWaits(2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
  // Destroyed while it waits: the stop wakes it.
}

}  // namespace
}  // namespace livanto
