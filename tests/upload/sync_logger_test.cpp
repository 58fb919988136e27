/*
 * Writes sync log rows into a real SQLite table, through SyncLogger or by raw SQL, and checks what
 * its queries read back. A run is not a record of its own: the history is put together from the
 * rows that share a sync_id. Rows without an entity type speak for the run as a whole, and rows
 * with one tell how that entity fared. A run's status comes from its end row when there is one,
 * otherwise from its entities. The table must exist before the first write, so the fixture sets it
 * up; the last two tests call plain functions and need no store.
 */
#include "upload/sync_logger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "upload/upload_fixture.h"

namespace livanto {
namespace {

using namespace std::chrono;

class SyncLoggerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on to write into a
  // table that was not created.
  void SetUp() override { ASSERT_TRUE(log.SetupLogTable()); }

  // Rows of one run for tests of the history; times set explicitly so that runs
  // order by their first row.
  void row(std::string_view sql) { fx.exec("INSERT INTO sync_logs_detail " + std::string(sql)); }
  // The history of int-1: each run's status by its id.
  std::map<std::string, std::string> statuses() {
    std::map<std::string, std::string> out;
    auto runs = log.GetRuns("int-1", 100);
    EXPECT_TRUE(runs);
    // A failed query is reported by the EXPECT above and then read as an empty list, so the loop
    // never dereferences a missing result. A repeated id would overwrite its first entry, which is
    // why callers also compare the map's size.
    for (const auto& r : runs ? *runs : std::vector<SyncRunSummary>{}) out[r.SyncID] = r.Status;
    return out;
  }
  // The ids of the runs GetUnfinishedRuns finds.
  std::vector<std::string> unfinished() {
    std::vector<std::string> out;
    auto runs = log.GetUnfinishedRuns();
    EXPECT_TRUE(runs);
    for (const auto& r : runs ? *runs : std::vector<UnfinishedRun>{}) out.push_back(r.SyncID);
    return out;
  }

  // Declared before log, which is built from its store and logger: members are constructed in this
  // order and destroyed in reverse, so both outlive log.
  livanto::testing::TempStore fx;
  SyncLogger log{*fx.store, *fx.logger};
};

TEST_F(SyncLoggerTest, SetupIsRepeatableAndCreatesTheIndexes) {
  // The line comes from the call in SetUp; the body has not run the setup itself yet.
  EXPECT_TRUE(fx.logged("info", "Sync logs table created successfully"));
  ASSERT_TRUE(log.SetupLogTable());
  // Still five after two setups, so the second one neither fails on the existing indexes nor adds
  // more. The name filter keeps out indexes that SQLite creates on its own.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='sync_logs_detail' "
                      "AND name LIKE 'idx_sync_logs_%'"),
            5);
}

TEST_F(SyncLoggerTest, EachWriteFillsItsColumns) {
  // The third argument of LogInfo lands in details, not in sync_id, as the first expected row
  // shows: details is "run-1" and sync_id is NULL. Only LogError's fourth argument fills sync_id.
  ASSERT_TRUE(log.LogInfo("int-1", "Run started", "run-1"));
  log.LogSyncStart("int-1", "products", "initial_load", "run-1", 0);
  // An empty run id is stored as an empty string here, not as NULL, so the expected row has ""
  // where LogInfo's row has "<null>".
  log.LogSyncBatch("int-1", "products", "", 1, 100);
  log.LogSyncComplete("int-1", "products", "run-1", 100, true, "ignored on success");
  log.LogSyncComplete("int-1", "cities", "run-1", 0, false, "boom");
  ASSERT_TRUE(log.LogError("int-1", "Send failed: products", "server error: HTTP 500", "run-1"));

  struct Want {
    const char* entity; const char* op; const char* level; const char* message;
    const char* details; long long records; long long batch; const char* sync;
  };
  // NULL shows as "<null>".
  const Want want[] = {
      {"<null>", "<null>", "INFO", "Run started", "run-1", 0, 0, "<null>"},
      {"products", "initial_load", "INFO", "Sync started", "<null>", 0, 0, "run-1"},
      {"products", "<null>", "INFO", "Batch sent successfully", "<null>", 100, 1, ""},
      {"products", "<null>", "INFO", "Sync completed successfully", "", 100, 0, "run-1"},
      {"cities", "<null>", "ERROR", "Sync failed", "boom", 0, 0, "run-1"},
      {"<null>", "<null>", "ERROR", "Send failed: products", "server error: HTTP 500", 0, 0, "run-1"},
  };
  // The lease is declared before the statement so that the statement is finalized first, while its
  // connection is still held.
  Lease l = fx.store->lease();
  // Reading a NULL column as a string gives "", so IFNULL is what lets the test tell NULL from an
  // empty text. The struct's fields follow columns 0 to 7; the last two columns are the same for
  // each row and are checked by literal.
  SQLite::Statement st(l.db(),
                       "SELECT IFNULL(entity_type,'<null>'), IFNULL(operation,'<null>'), level, message, "
                       "IFNULL(details,'<null>'), record_count, batch_number, IFNULL(sync_id,'<null>'), "
                       "integration_id, typeof(created_at) FROM sync_logs_detail ORDER BY id");
  for (const Want& w : want) {
    ASSERT_TRUE(st.executeStep());
    SCOPED_TRACE(w.message);
    EXPECT_EQ(st.getColumn(0).getString(), w.entity);
    EXPECT_EQ(st.getColumn(1).getString(), w.op);
    EXPECT_EQ(st.getColumn(2).getString(), w.level);
    EXPECT_EQ(st.getColumn(3).getString(), w.message);
    EXPECT_EQ(st.getColumn(4).getString(), w.details);
    EXPECT_EQ(st.getColumn(5).getInt64(), w.records);
    EXPECT_EQ(st.getColumn(6).getInt64(), w.batch);
    EXPECT_EQ(st.getColumn(7).getString(), w.sync);
    EXPECT_EQ(st.getColumn(8).getString(), "int-1");
    EXPECT_EQ(st.getColumn(9).getString(), "text");
  }
  // No seventh row: six calls wrote six rows, none of them doubled.
  EXPECT_FALSE(st.executeStep());
}

TEST_F(SyncLoggerTest, LogWithoutRunIdStoresNullAndStaysOutOfRunViews) {
  ASSERT_TRUE(log.LogInfo("int-1", "[NightlyResync] início"));
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM sync_logs_detail WHERE sync_id IS NULL AND details = ''"), 1);
  // For GetRuns a limit of 0 means no limit, so the empty answer comes from the missing sync_id
  // and not from the limit. GetLogs treats 0 the other way and returns nothing.
  auto runs = log.GetRuns("int-1", 0);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
  auto logs = log.GetLogs("int-1", 10);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->size(), 1u);
}

TEST_F(SyncLoggerTest, AFailedWriteIsLoggedAndReturned) {
  fx.exec("DROP TABLE sync_logs_detail");
  auto r = log.LogError("int-1", "Send failed: products", "x");
  EXPECT_FALSE(r);
  // This method returns nothing, so a lost row shows up only in the application log; LogError
  // above hands the failure back to its caller as well.
  log.LogSyncBatch("int-1", "products", "", 1, 1);  // must not throw
  EXPECT_TRUE(fx.logged("error", "Failed to write sync log: "));
  // A read of the missing table is a failure too, distinct from a successful but empty list.
  EXPECT_FALSE(log.GetRecentLogs(10));
}

TEST_F(SyncLoggerTest, RowViewsFilterOrderAndLimit) {
  // Three info rows, one error, one start and one batch make six rows for int-1; the single row of
  // int-2 brings the table to seven. The counts below rest on these numbers.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.LogInfo("int-1", fmt::format("info {}", i)));
  ASSERT_TRUE(log.LogError("int-1", "Send failed: products", "server error: HTTP 500"));
  ASSERT_TRUE(log.LogInfo("int-2", "other"));
  log.LogSyncStart("int-1", "products", "initial_load", "run-1", 0);
  log.LogSyncBatch("int-1", "products", "run-1", 1, 7);

  struct Case { const char* name; int limit; const char* level; std::size_t want; };
  const Case cases[] = {
      {"all of one integration", 100, "", 6}, {"limit cuts", 2, "", 2},  {"zero limit", 0, "", 0},
      {"negative is all", -1, "", 6},         {"exact level", 100, "ERROR", 1},
      {"level compares exactly", 100, "error", 0},
  };
  for (const Case& c : cases) {
    auto got = log.GetLogs("int-1", c.limit, c.level);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->size(), c.want) << c.name;
  }
  // GetLogs puts the newest row first, so a limit of 1 yields the batch row written last.
  auto newest = log.GetLogs("int-1", 1);
  EXPECT_EQ(newest->front().Message, "Batch sent successfully");

  auto recent = log.GetRecentLogs(3);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 3u);
  // Counted back from the newest: the batch, the start, then the row of int-2. This view mixes
  // integrations, unlike GetLogs.
  EXPECT_EQ((*recent)[2].IntegrationID, "int-2");
  EXPECT_EQ(log.GetRecentLogs(0)->size(), 0u);
  EXPECT_EQ(log.GetRecentLogs(-5)->size(), 7u);

  // A run's details read oldest first, the reverse of the two views above, and a limit of 0
  // returns all of them.
  auto run = log.GetRunDetails("run-1", 0);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->size(), 2u);
  EXPECT_EQ((*run)[0].Message, "Sync started");
  EXPECT_EQ((*run)[1].RecordCount, 7);
  EXPECT_EQ((*run)[1].BatchNumber, 1);
  ASSERT_TRUE((*run)[1].CreatedAt.has_value());
  // Two minutes leave room for a slow machine, yet a created_at written in local time and read as
  // UTC would miss by the whole zone offset and fail.
  EXPECT_LT(abs(duration_cast<seconds>(system_clock::now() - *(*run)[1].CreatedAt).count()), 120);
  EXPECT_TRUE(log.GetRunDetails("nothing", 10)->empty());
}

TEST_F(SyncLoggerTest, EntryJsonLeavesEmptyFieldsOut) {
  ASSERT_TRUE(log.LogInfo("int-1", "Run started"));
  log.LogSyncBatch("int-1", "products", "run-9", 1, 3);
  auto rows = log.GetLogs("int-1", 10);
  ASSERT_TRUE(rows);
  // Newest first again: index 0 is the batch row and index 1 the plain one. The conversion to JSON
  // is the code under test.
  const nlohmann::json batch = (*rows)[0];
  const nlohmann::json plain = (*rows)[1];
  EXPECT_EQ(batch.at("record_count"), 3);
  EXPECT_EQ(batch.at("batch_number"), 1);
  EXPECT_EQ(batch.at("sync_id"), "run-9");
  EXPECT_EQ(batch.at("entity_type"), "products");
  EXPECT_FALSE(batch.contains("details"));
  EXPECT_FALSE(batch.contains("operation"));
  // An empty text and a zero count are left out just like a NULL: this row's details is '' and its
  // record_count 0, and neither key appears.
  for (const char* k : {"entity_type", "operation", "details", "record_count", "batch_number", "sync_id"})
    EXPECT_FALSE(plain.contains(k)) << k;
  EXPECT_EQ(plain.at("level"), "INFO");
  EXPECT_TRUE(plain.at("created_at").get<std::string>().ends_with("Z"));
}

TEST_F(SyncLoggerTest, RunHistoryCountsBatchRowsOnce) {
  // products: one batch of 100, then its completion row repeating 100.
  row("(integration_id, entity_type, operation, level, message, sync_id, created_at) VALUES "
      "('int-1','products','initial_load','INFO','Sync started','run-1','2026-03-01 10:00:00')");
  // Only rows with a batch number add to the record totals. The completion row repeats the 100
  // without one, so the run shows 100 records and one batch; adding up both rows would give 200.
  row("(integration_id, entity_type, level, message, record_count, batch_number, sync_id, created_at) VALUES "
      "('int-1','products','INFO','Batch sent successfully',100,1,'run-1','2026-03-01 10:00:05')");
  row("(integration_id, entity_type, level, message, details, record_count, sync_id, created_at) VALUES "
      "('int-1','products','INFO','Sync completed successfully','',100,'run-1','2026-03-01 10:00:06')");
  // cities: failed to queue.
  row("(integration_id, entity_type, level, message, details, record_count, sync_id, created_at) VALUES "
      "('int-1','cities','ERROR','Sync failed','boom',0,'run-1','2026-03-01 10:00:07')");
  // A later run still uploading.
  row("(integration_id, entity_type, operation, level, message, sync_id, created_at) VALUES "
      "('int-1','customers','initial_load','INFO','Sync started','run-2','2026-03-02 09:00:00')");
  // Another integration's run is not listed.
  row("(integration_id, entity_type, level, message, sync_id) VALUES ('int-2','cities','INFO','Sync started','run-3')");

  auto runs = log.GetRuns("int-1", 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].SyncID, "run-2");
  EXPECT_EQ((*runs)[0].Status, "running");
  const auto& r1 = (*runs)[1];
  EXPECT_EQ(r1.IntegrationID, "int-1");
  EXPECT_EQ(formatLogTime(r1.StartedAt), "2026-03-01T10:00:00Z");
  // The end is the time of the run's last row whatever entity it belongs to, here the failure of
  // cities one second after products completed.
  EXPECT_EQ(formatLogTime(r1.EndedAt), "2026-03-01T10:00:07Z");
  EXPECT_EQ(r1.TotalRecords, 100);
  EXPECT_EQ(r1.ErrorCount, 1);
  EXPECT_EQ(r1.Status, "partial");
  ASSERT_EQ(r1.Entities.size(), 2u);
  // Cities comes first although the rows of products are older, so the entities are not listed in
  // the order they were written.
  const auto& cities = r1.Entities[0];
  EXPECT_EQ(cities.EntityType, "cities");
  EXPECT_EQ(cities.RecordCount, 0);
  EXPECT_EQ(cities.ErrorCount, 1);
  EXPECT_EQ(cities.BatchesCount, 0);
  EXPECT_EQ(cities.Status, "error");
  const auto& products = r1.Entities[1];
  EXPECT_EQ(products.RecordCount, 100);
  EXPECT_EQ(products.BatchesCount, 1);
  EXPECT_EQ(products.ErrorCount, 0);
  EXPECT_EQ(products.Status, "done");

  EXPECT_EQ(log.GetRuns("int-1", 1)->size(), 1u);
  EXPECT_TRUE(log.GetRuns("int-9", 10)->empty());

  const nlohmann::json j = r1;
  EXPECT_EQ(j.at("entities").size(), 2u);
  EXPECT_EQ(j.at("started_at"), "2026-03-01T10:00:00Z");
  EXPECT_EQ(j.at("total_records"), 100);
}

// A run's end is the state its end row carries, whatever the row's words say.
TEST_F(SyncLoggerTest, RunLevelRowsTellHowARunEndedByTheirState) {
  // An end without a value stands for a run whose end row was never written. The words are chosen
  // to mislead in case "e", where they say partial while the state says success.
  struct Case { const char* run; std::optional<RunState> end; const char* words; const char* want; };
  const Case cases[] = {
      {"a", RunState::Partial, "Run completed (partial): 10 records, 1 errors", "partial"},
      {"b", RunState::Aborted, "Run abortado (3 records, 0 errors)", "aborted"},
      {"c", RunState::Failed, "Run abortado em products: PRE_REQ_FALHOU: x", "failed"},
      {"d", std::nullopt, "", "running"},  // no end row: the entities decide
      {"e", RunState::Success, "Run completed (partial): words are not read", "success"},
      {"f", RunState::Interrupted, "Run interrompido", "interrupted"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(log.LogRunStarted("int-1", c.run, kRunInitialLoad));
    log.LogSyncStart("int-1", "products", "initial_load", c.run, 0);  // still "running"
    if (c.end) {
      // The level is Info even for the failed and aborted runs, so a status derived from the level
      // instead of the state would not pass.
      ASSERT_TRUE(log.LogRunEnded("int-1", c.run, *c.end, SyncLogLevel::Info, c.words, c.run));
    }
  }
  const auto shown = statuses();
  ASSERT_EQ(shown.size(), std::size(cases));
  for (const Case& c : cases) EXPECT_EQ(shown.at(c.run), c.want) << c.run;
  auto runs = log.GetRuns("int-1", 10);
  ASSERT_TRUE(runs);
  for (const auto& run : *runs) EXPECT_EQ(run.Entities.size(), 1u) << "run-level rows are no entity";
  // Each run still has an entity that started and never completed, yet only "d" counts as
  // unfinished: the end row closes a run over its entities' heads.
  EXPECT_EQ(unfinished(), std::vector<std::string>{"d"});
  auto details = log.GetRunDetails("b", 0);
  // The start of the run, the start of products and the end of the run, oldest first.
  ASSERT_EQ(details->size(), 3u);
  EXPECT_EQ(details->back().Message, "Run abortado (3 records, 0 errors)");
}

// Run-level rows an earlier version wrote carry their state only in their words:
// the start puts it beside them once, and they read as they always did.
TEST_F(SyncLoggerTest, RunRowsOfAnEarlierVersionKeepTheirStateAfterTheStart) {
  // Two messages share their first words and differ in outcome: "Run abortado (" means aborted,
  // while "Run abortado em" followed by an entity means failed. A looser match on the wording
  // would merge the two.
  struct Case { const char* run; const char* lastMessage; const char* want; };
  const Case cases[] = {
      {"a", "Run completed (partial): 10 records, 1 errors", "partial"},
      {"b", "Run abortado (3 records, 0 errors)", "aborted"},
      {"c", "Run abortado em products: PRE_REQ_FALHOU: x", "failed"},
      {"d", "Run started", "running"},  // no end row: the entities decide
      {"e", "Run completed (success): 4 records, 0 errors", "success"},
      {"f", "Run completed (failed): 0 records, 2 errors", "failed"},
      {"g", "Run interrompido", "interrupted"},
  };
  for (const Case& c : cases) {
    fx.exec(fmt::format("INSERT INTO sync_logs_detail (integration_id, message, details, sync_id) VALUES "
                        "('int-1', 'Run started', '{0}', '{0}')",
                        c.run));
    log.LogSyncStart("int-1", "products", "initial_load", c.run, 0);
    // Run "d" has no last message beyond its start, so it gets no further run-level row and must
    // stay running.
    if (std::string_view(c.lastMessage) != "Run started")
      fx.exec(fmt::format("INSERT INTO sync_logs_detail (integration_id, message, details, sync_id) VALUES "
                          "('int-1', '{}', '{}', '{}')",
                          c.lastMessage, c.run, c.run));
  }
  // An entity's row that happens to read like a run's end is no run's end.
  fx.exec("INSERT INTO sync_logs_detail (integration_id, entity_type, message, sync_id) VALUES "
          "('int-1', 'products', 'Run abortado (0 records, 0 errors)', 'd')");
  // A table from before the column: it is added at the start.
  fx.exec("ALTER TABLE sync_logs_detail DROP COLUMN run_state");
  // With the column just dropped, this call has to add it again and fill it from the messages
  // before the queries below can read a state.
  ASSERT_TRUE(log.SetupLogTable());
  ASSERT_TRUE(log.SetupLogTable());  // every start does it; nothing changes the second time

  const auto shown = statuses();
  ASSERT_EQ(shown.size(), std::size(cases));
  for (const Case& c : cases) EXPECT_EQ(shown.at(c.run), c.want) << c.lastMessage;
  EXPECT_EQ(unfinished(), std::vector<std::string>{"d"});
  EXPECT_EQ(log.GetUnfinishedRuns()->at(0).Kind, kRunInitialLoad);
}

TEST(AggregateRunStatus, DecidesByTheEntityRows) {
  // Only the status and the error count vary; the other fields are fillers that the result must
  // not depend on.
  auto row = [](const char* status, int errors) { return SyncRunEntityRow{"e", 0, errors, status, 0}; };
  struct Case { const char* name; std::vector<SyncRunEntityRow> rows; const char* want; };
  // No rows or one running entity leaves the run running. Otherwise an entity is clean when it is
  // done with no errors: all clean gives success, some clean gives partial, none gives failed,
  // which is why a lone "done" with 2 errors fails.
  const Case cases[] = {
      {"no rows", {}, "running"},
      {"one running", {row("done", 0), row("running", 0)}, "running"},
      {"all clean", {row("done", 0), row("done", 0)}, "success"},
      {"one clean, one error", {row("done", 0), row("error", 1)}, "partial"},
      {"every entity error", {row("error", 1), row("error", 1)}, "failed"},
      {"done but with errors only", {row("done", 2)}, "failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(aggregateRunStatus(c.rows), c.want) << c.name;
}

TEST(ParseSQLiteTime, ReadsTheKnownFormsAndNothingElse) {
  struct Case { const char* text; const char* want; };
  // An offset is taken off to reach UTC: 14:05:09 at -03:00 becomes 17:05:09, and at +01:30 it
  // becomes 12:35:09. Up to nine fraction digits are kept and a tenth is rejected. Text that
  // cannot be read gives the first instant of year 1 rather than an error, so callers can only
  // recognise it by that value.
  const Case cases[] = {
      {"2026-03-01 14:05:09", "2026-03-01T14:05:09Z"},
      {"2026-03-01 14:05:09.25", "2026-03-01T14:05:09.25Z"},
      {"2026-03-01 14:05:09-03:00", "2026-03-01T17:05:09Z"},
      {"2026-03-01 14:05:09.123456789+01:30", "2026-03-01T12:35:09.123456789Z"},
      {"2026-03-01T14:05:09Z", "2026-03-01T14:05:09Z"},
      {"2026-03-01T14:05:09.5-04:00", "2026-03-01T18:05:09.5Z"},
      {"", "0001-01-01T00:00:00Z"},
      {"2026-03-01T14:05:09", "0001-01-01T00:00:00Z"},     // T form needs a zone
      {"2026-03-01 14:05:09Z", "0001-01-01T00:00:00Z"},    // space form has numeric offsets only
      {"2026-02-30 10:00:00", "0001-01-01T00:00:00Z"},
      {"2026-03-01 24:00:00", "0001-01-01T00:00:00Z"},
      {"2026-03-01 14:05:09 extra", "0001-01-01T00:00:00Z"},
      {"2026-03-01 14:05:09.1234567891", "0001-01-01T00:00:00Z"},
      {"yesterday", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatLogTime(parseSQLiteTime(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace livanto
