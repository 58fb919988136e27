#include "capture/reader_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include "capture/checksum.h"
#include "store/store.h"
#include "store/store_fault_log.h"
#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

TEST(GetInactive, OnlyTheFiveTrueFormsAreInactive) {
  const std::pair<NullText, bool> cases[] = {
      {std::nullopt, false}, {"", false},    {"0", false},     {"N", false},
      {"false", false},      {"TRUE", false}, {"Sim", false},  {std::string(1, '\0'), false},
      {"10", false},         {" 1", false},
      {"1", true},           {"true", true},  {"S", true},      {"s", true},
      {std::string(1, '\x01'), true},        {std::string("\x01rest"), true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(getInactive(in), want) << (in ? *in : "NULL");
  EXPECT_TRUE(flagSet(NullInt{1}));
  EXPECT_FALSE(flagSet(NullInt{0}));
  EXPECT_FALSE(flagSet(std::nullopt));
}

TEST(CivilTime, ShiftsTheErpWallClockWithoutAZone) {
  EXPECT_EQ(shiftCivilTime("2026-03-01 00:01:00", -120), "2026-02-28 23:59:00");
  EXPECT_EQ(shiftCivilTime("2024-03-01 00:00:30", -60), "2024-02-29 23:59:30");
  EXPECT_EQ(shiftCivilTime("2026-12-31 23:59:59.5", 1), "2027-01-01 00:00:00");
  EXPECT_FALSE(shiftCivilTime("yesterday", -120));
  EXPECT_FALSE(shiftCivilTime("2026-02-30 10:00:00", 0));
}

// The transaction list of InnoDB's monitor as the server prints it.
constexpr std::string_view kMonitorHead =
    "=====================================\nINNODB MONITOR OUTPUT\n=====================================\n"
    "------------\nTRANSACTIONS\n------------\nTrx id counter 20\nHistory list length 0\n"
    "LIST OF TRANSACTIONS FOR EACH SESSION:\n";
constexpr std::string_view kMonitorTail =
    "--------\nFILE I/O\n--------\n----------------------------\nEND OF INNODB MONITOR OUTPUT\n"
    "============================\n";

TEST(MonitorTransactions, EveryActiveOneIsListedWithWhetherItWroteAndACutListIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<long> oldest;
    std::vector<std::string> writers;  // ids of those that may commit stamped rows
    bool fails = false;
  };
  const std::string active2 =
      "---TRANSACTION 19, ACTIVE 2 sec\n1 lock struct(s), heap size 1128, 0 row lock(s), undo log entries 1\n"
      "MariaDB thread id 6, OS thread handle 140250018485952, query id 16 localhost livanto User sleep\n"
      "DO SLEEP(4)\n";
  const std::string readOnly7 =
      "---TRANSACTION (0x7f8e8191c180), ACTIVE 7 sec starting index read\n0 lock struct(s), heap size 1128\n"
      "Trx read view will not see trx with id >= 19, sees < 19\n";
  // An UPDATE still looking for its first row: no undo yet, its table locked.
  const std::string updating9 =
      "---TRANSACTION 25, ACTIVE 9 sec fetching rows\nmysql tables in use 1, locked 1\n"
      "2 lock struct(s), heap size 1128, 1 row lock(s)\n"
      "MySQL thread id 9, OS thread handle 139722534336192, query id 23 localhost root updating\n"
      "UPDATE t SET v=v+1 WHERE id=3 AND SLEEP(6)=0\n";
  // Rows locked for update, nothing written.
  const std::string locking4 =
      "---TRANSACTION 24, ACTIVE 4 sec\n2 lock struct(s), heap size 1128, 1 row lock(s)\n"
      "MariaDB thread id 8, OS thread handle 139722534643392, query id 21 localhost root User sleep\n";
  const std::string prepared31 = "---TRANSACTION 44, ACTIVE (PREPARED) 31 sec\n";
  const std::string idle = "---TRANSACTION (0x7f8e8191ab80), not started\n0 lock struct(s), heap size 1128\n";
  const Case cases[] = {
      {"no session", std::string(kMonitorHead) + std::string(kMonitorTail), std::nullopt, {}},
      {"idle sessions only", std::string(kMonitorHead) + idle + std::string(kMonitorTail), std::nullopt, {}},
      {"the oldest of several", std::string(kMonitorHead) + active2 + idle + readOnly7 + std::string(kMonitorTail), 7,
       {"19"}},
      {"a prepared one", std::string(kMonitorHead) + active2 + prepared31 + std::string(kMonitorTail), 31,
       {"19", "44"}},
      {"a write in progress and a locking read",
       std::string(kMonitorHead) + locking4 + updating9 + std::string(kMonitorTail), 9, {"25"}},
      {"cut by the server",
       std::string(kMonitorHead) + "\n...truncated...\n" + active2 + std::string(kMonitorTail), std::nullopt, {},
       true},
      {"no end", std::string(kMonitorHead) + active2, std::nullopt, {}, true},
      {"no list", std::string(kMonitorTail), std::nullopt, {}, true},
      {"an unreadable age", std::string(kMonitorHead) + "---TRANSACTION 9, ACTIVE soon\n" + std::string(kMonitorTail),
       std::nullopt, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = openTransactions(c.text);
    ASSERT_EQ(got.has_value(), !c.fails) << (got ? "" : got.error().message);
    if (!got) continue;
    std::optional<long> oldest;
    std::vector<std::string> writers;
    for (const auto& t : *got) {
      oldest = std::max(oldest.value_or(0), t.activeSeconds);
      if (t.writes) writers.push_back(t.id);
    }
    EXPECT_EQ(oldest, c.oldest);
    std::sort(writers.begin(), writers.end());
    EXPECT_EQ(writers, c.writers);
  }
  auto sessions = openTransactions(std::string(kMonitorHead) + active2 + updating9 + std::string(kMonitorTail));
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].threadId, 6);
  EXPECT_EQ((*sessions)[1].threadId, 9);
  EXPECT_TRUE((*sessions)[0].session.starts_with("MariaDB thread id 6, ")) << (*sessions)[0].session;
}

// The one rule of the ERP's time (poll cursor, run cursor, read time): before the
// oldest writer's start, never for a reader, no longer for a writer open more than
// a day, two seconds back with none, the allowance back without the list.
TEST(HeldErpTime, TheClockHeldBeforeTheOldestWriterOfADayOrLess) {
  auto tx = [](std::string id, long age, bool writes) {
    OpenTransaction t;
    t.id = std::move(id);
    t.activeSeconds = age;
    t.writes = writes;
    return t;
  };
  struct Case {
    const char* name;
    std::optional<std::vector<OpenTransaction>> open;
    std::string time;
    std::string holder;   // "" none
    std::vector<std::string> expired;
  };
  const Case cases[] = {
      {"no list: the allowance", std::nullopt, "2026-03-01 09:58:00", "", {}},
      {"nothing open: two seconds", std::vector<OpenTransaction>{}, "2026-03-01 09:59:58", "", {}},
      {"a reader only: two seconds", std::vector{tx("(0x1)", 900, false)}, "2026-03-01 09:59:58", "", {}},
      {"a writer of 300 s", std::vector{tx("(0x1)", 900, false), tx("41", 300, true)}, "2026-03-01 09:54:58", "41",
       {}},
      {"the oldest of two writers", std::vector{tx("41", 60, true), tx("42", 130, true)}, "2026-03-01 09:57:48", "42",
       {}},
      {"a writer just opened", std::vector{tx("41", 0, true)}, "2026-03-01 09:59:58", "41", {}},
      {"a day exactly still holds", std::vector{tx("41", 86400, true)}, "2026-02-28 09:59:58", "41", {}},
      {"past a day it is passed over", std::vector{tx("41", 86401, true), tx("42", 10, true)},
       "2026-03-01 09:59:48", "42", {"41"}},
      {"past a day, alone", std::vector{tx("41", 86401, true)}, "2026-03-01 09:59:58", "", {"41"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = holdErpTime(ErpClockReading{"2026-03-01 10:00:00", c.open, Error("no PROCESS")});
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->time, c.time);
    EXPECT_EQ(held->listed, c.open.has_value());
    EXPECT_EQ(held->holder ? held->holder->id : "", c.holder);
    std::vector<std::string> expired;
    for (const auto& t : held->expired) expired.push_back(t.id);
    EXPECT_EQ(expired, c.expired);
  }
  EXPECT_FALSE(holdErpTime(ErpClockReading{"soon", std::vector{tx("41", 5, true)}, Error()}));
}

TEST(KeysetQuery, PagesBySyncTimestampThenId) {
  KeysetSpec s;
  s.select = "SELECT t.id FROM t";
  s.alias = "t";
  EXPECT_EQ(keysetPageQuery(s),
            "SELECT t.id FROM t WHERE t.sync_timestamp > ? OR (t.sync_timestamp = ? AND t.id > ?) "
            "ORDER BY t.sync_timestamp, t.id LIMIT 500");
  s.filter = "t.kind = 'A'";
  EXPECT_EQ(keysetPageQuery(s),
            "SELECT t.id FROM t WHERE (t.kind = 'A') AND (t.sync_timestamp > ? OR (t.sync_timestamp = ? AND "
            "t.id > ?)) ORDER BY t.sync_timestamp, t.id LIMIT 500");
}

// A querier that lets a test make the n-th query fail; every other call goes to
// the real ERP.
class FailNthQuery : public erp::Querier {
 public:
  FailNthQuery(erp::Querier& real, int n) : real_(real), n_(n) {}
  Result<std::unique_ptr<erp::Rows>> query(std::string_view sql, const erp::Args& args) override {
    if (++calls_ == n_) return fail("Lost connection to server during query");
    return real_.query(sql, args);
  }
  Result<std::optional<erp::Row>> queryRow(std::string_view sql, const erp::Args& args) override {
    return real_.queryRow(sql, args);
  }
  Result<erp::ExecResult> exec(std::string_view sql, const erp::Args& args) override { return real_.exec(sql, args); }
  int calls_ = 0;

 private:
  erp::Querier& real_;
  int n_;
};

// A querier whose ERP clock cannot be read; every other call goes to the real ERP.
class NoClock : public erp::Querier {
 public:
  explicit NoClock(erp::Querier& real) : real_(real) {}
  Result<std::unique_ptr<erp::Rows>> query(std::string_view sql, const erp::Args& args) override {
    return real_.query(sql, args);
  }
  Result<std::optional<erp::Row>> queryRow(std::string_view sql, const erp::Args& args) override {
    if (sql.find("NOW()") != std::string_view::npos) return fail("clock refused");
    return real_.queryRow(sql, args);
  }
  Result<erp::ExecResult> exec(std::string_view sql, const erp::Args& args) override { return real_.exec(sql, args); }

 private:
  erp::Querier& real_;
};

// Rows of `item(id, sync_timestamp, val)`; `val` must read as a number, so a row
// with a text there is unreadable.
class FrameTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    erpExec(
        "CREATE TABLE item (id INT PRIMARY KEY, sync_timestamp DATETIME NULL, val VARCHAR(20), code VARCHAR(20), "
        "pic VARCHAR(20))");
  }
  void fill(int n, std::string_view stamp = "2026-03-01 10:00:00", int from = 1) {
    std::string sql = "INSERT INTO item VALUES ";
    for (int i = from; i < from + n; ++i)
      sql += fmt::format("{}({}, '{}', '{}', 'C{}', NULL)", i == from ? "" : ",", i, stamp, i, i);
    erpExec(sql);
  }
  static RowResult rule(const erp::Row& row) {
    RowReader r(row);
    std::string id = r.id();
    NullText ts = r.timeText();
    NullNumber val = r.number();
    NullText code = r.text();
    NullText pic = r.text();
    if (!r.ok()) return RowResult::unreadable(*r.error());
    RowResult out;
    out.cursorTime = orEmpty(ts);
    out.cursorId = id;
    if (orEmpty(code).empty()) return out.kind = RowResult::Kind::Skip, out.skipReason = "sem_codigo", out;
    out.externalId = orEmpty(code);
    out.record.set("id", orEmpty(code)).set("val", orZero(val));
    out.checksum = formatChecksum("%s:%v", {orEmpty(code), orZero(val)});
    out.pictureGuid = orEmpty(pic);
    return out;
  }
  KeysetSpec keyset() {
    KeysetSpec s;
    s.entityType = "items";
    s.select = "SELECT item.id, item.sync_timestamp, item.val, item.code, item.pic FROM item";
    s.alias = "item";
    s.pageError = "failed to poll items (iter={})";
    s.pictureTable = "produto";
    return s;
  }
  StreamSpec stream(std::string sql = "SELECT id, sync_timestamp, val, code, pic FROM item") {
    StreamSpec s;
    s.entityType = "items";
    s.sql = std::move(sql);
    s.queryError = "failed to query item";
    s.pictureTable = "produto";
    s.lines.scanError = "Failed to scan row: {}";
    return s;
  }
};

TEST_F(FrameTest, KeysetPollReadsEqualStampsAcrossPagesInOneTransaction) {
  fill(1200);
  auto st = runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), rule);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->read, 1200);
  EXPECT_EQ(st->queued, 1200);
  EXPECT_EQ(st->pages, 3);
  auto rows = queued("items");
  ASSERT_EQ(rows.size(), 1200u);
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(rows[i].externalId, fmt::format("C{}", i + 1));
  EXPECT_EQ(rows[0].changeType, "UPDATE");
  EXPECT_EQ(rows[0].data, R"({"id":"C1","val":1})");
  EXPECT_EQ(rows[0].checksum, "C1:1");
  EXPECT_EQ(rows[0].integrationId, "int-1");

  // A second poll over unchanged rows queues nothing: every row is a duplicate.
  auto again = runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), rule);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->queued, 0);
  EXPECT_EQ(again->duplicates, 1200);
}

// A poll over versions queued already asks the duplicate rules on a read
// connection and never takes the store: it ends while another holds the write
// connection, which it would otherwise wait for.
TEST_F(FrameTest, AKeysetPollOverQueuedVersionsLeavesTheWriteConnectionAlone) {
  fill(1200);
  ASSERT_TRUE(runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), rule));
  auto held = store_->begin();
  ASSERT_TRUE(held);
  auto polled = std::async(std::launch::async, [&] {
    return runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), rule);
  });
  const bool ended = polled.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Given back either way, so a poll that waited for it ends too.
  ASSERT_TRUE(held->commit());
  ASSERT_TRUE(ended) << "the poll waited for the store";
  auto st = polled.get();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->read, 1200);
  EXPECT_EQ(st->duplicates, 1200);
  EXPECT_EQ(st->queued, 0);
  EXPECT_EQ(st->pages, 3);
}

// A querier that, before each page after the first, asks whether the store's
// write transaction is open: a second connection on the file cannot begin one
// while the poll's writer holds it.
class StoreFreeBetweenPages : public erp::Querier {
 public:
  StoreFreeBetweenPages(erp::Querier& real, const Store& store) : real_(real), other_(store.path(), SQLite::OPEN_READWRITE) {
    other_.exec("PRAGMA busy_timeout=0");
  }
  Result<std::unique_ptr<erp::Rows>> query(std::string_view sql, const erp::Args& args) override {
    if (++pages_ > 1) {
      try {
        other_.exec("BEGIN IMMEDIATE");
        other_.exec("ROLLBACK");
      } catch (const SQLite::Exception&) {
        ++heldAt_;
      }
    }
    return real_.query(sql, args);
  }
  Result<std::optional<erp::Row>> queryRow(std::string_view sql, const erp::Args& args) override {
    return real_.queryRow(sql, args);
  }
  Result<erp::ExecResult> exec(std::string_view sql, const erp::Args& args) override { return real_.exec(sql, args); }
  int pages_ = 0;
  int heldAt_ = 0;  // pages before which the store's write transaction was open

 private:
  erp::Querier& real_;
  SQLite::Database other_;
};

// Records found missing are held until the last page, so the store is free while
// the ERP is read; past 2,000 of them the writer takes the rest as before. Every
// missing record is queued once, in the ERP's order.
TEST_F(FrameTest, MissingRecordsWaitForTheLastPageAndAreQueuedOnce) {
  struct Case {
    const char* name;
    int queuedBefore, rows;
    std::vector<int> changed;  // ids changed after the first poll
    int heldPages;  // pages read while the writer holds the store
  };
  const std::vector<Case> cases = {
      {"two changes on the first and the last page", 1800, 1800, {3, 1700}, 0},
      {"rows never queued, fewer than the bound", 0, 1800, {}, 0},
      {"rows never queued, past the bound", 0, 2600, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    erpExec("DELETE FROM item");
    {
      Lease l = store_->lease();
      l.db().exec("DELETE FROM sync_queue");
    }
    fill(c.rows);
    if (c.queuedBefore > 0) {
      ASSERT_TRUE(runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), rule));
    }
    for (int id : c.changed) erpExec(fmt::format("UPDATE item SET val = '{}' WHERE id = {}", id * 10, id));
    StoreFreeBetweenPages erp(*erp_, *store_);
    auto st = runKeysetPoll(*env_, erp, "int-1", Since::Zero(), keyset(), rule);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(erp.heldAt_, c.heldPages);
    const int fresh = c.queuedBefore > 0 ? static_cast<int>(c.changed.size()) : c.rows;
    EXPECT_EQ(st->queued, fresh);
    EXPECT_EQ(st->duplicates, c.rows - fresh);
    auto rows = queued("items");
    ASSERT_EQ(static_cast<int>(rows.size()), c.queuedBefore + fresh);
    for (int i = 0; i < fresh; ++i) {
      const int id = c.queuedBefore > 0 ? c.changed[i] : i + 1;
      ASSERT_EQ(rows[c.queuedBefore + i].externalId, fmt::format("C{}", id));
    }
  }
}

// A changed row among queued ones is queued once, as its new version, and held
// back when polled again.
TEST_F(FrameTest, AChangedRowAmongQueuedOnesTakesTheStoreAndIsQueuedOnce) {
  fill(1200);
  ASSERT_TRUE(runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), rule));
  erpExec("UPDATE item SET val = '7000' WHERE id = 700");
  erpExec("UPDATE item SET val = '9000' WHERE id = 900");
  auto st = runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), rule);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->queued, 2);
  EXPECT_EQ(st->duplicates, 1198);
  auto rows = queued("items");
  ASSERT_EQ(rows.size(), 1202u);
  EXPECT_EQ(rows[1200].externalId, "C700");
  EXPECT_EQ(rows[1200].data, R"({"id":"C700","val":7000})");
  EXPECT_EQ(rows[1201].externalId, "C900");
  // Polled again, both are held back.
  auto again = runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), rule);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->queued, 0);
  EXPECT_EQ(again->duplicates, 1200);
}

TEST_F(FrameTest, AFullLastPageReadsOneMoreEmptyPage) {
  fill(500);
  auto st = runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), rule);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pages, 2);
  EXPECT_EQ(st->queued, 500);
}

TEST_F(FrameTest, TheCursorStartsStrictlyAfterSinceAndNullStampsAreNeverRead) {
  fill(3, "2026-03-01 10:00:00", 1);
  fill(2, "2026-03-01 10:05:00", 10);
  erpExec("INSERT INTO item VALUES (20, NULL, '1', 'NOSTAMP', NULL)");
  // The first page starts at (since, 0): rows stamped exactly at `since` are read too.
  auto st = runKeysetPoll(*env_, *erp_, "int-1", Since{"2026-03-01 10:00:01"}, keyset(), rule);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->queued, 2);
  auto at = runKeysetPoll(*env_, *erp_, "int-3", Since{"2026-03-01 10:00:00"}, keyset(), rule);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->queued, 5);
  auto all = runKeysetPoll(*env_, *erp_, "int-2", Since::Zero(), keyset(), rule);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->queued, 5);
}

TEST_F(FrameTest, AnUnreadableRowIsPassedOverAndEndsThePaging) {
  fill(600);
  erpExec("UPDATE item SET val = 'abc' WHERE id = 7");
  erpExec("UPDATE item SET code = NULL WHERE id = 8");
  auto st = runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), rule);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pages, 1);
  EXPECT_EQ(st->unreadable, 1);
  EXPECT_EQ(st->skips("sem_codigo"), 1);
  EXPECT_EQ(st->queued, 498);
  // The stream load logs the unreadable row and goes on to the end.
  auto full = runStreamLoad(*env_, *erp_, "int-2", stream(), rule);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->queued, 598);
  auto errs = logLines("error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("Failed to scan row: sql: Scan error on column index 2, name \"val\"")) << errs[0];
}

TEST_F(FrameTest, AFullPageThatCannotMoveTheCursorEndsThePaging) {
  fill(600);
  auto stuck = [](const erp::Row& row) {
    RowResult r = rule(row);
    r.cursorTime.clear();
    r.cursorId = "not-a-number";
    return r;
  };
  auto st = runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), stuck);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pages, 1);
  EXPECT_EQ(st->queued, 500);
}

TEST_F(FrameTest, AFailedThirdPageLeavesNothingOfTheEarlierPages) {
  fill(1200);
  FailNthQuery erp(*erp_, 3);
  auto st = runKeysetPoll(*env_, erp, "int-1", Since::Zero(), keyset(), rule);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to poll items (iter=2): Lost connection to server during query");
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 0);
  // The store is free again: the next call commits.
  EXPECT_TRUE(runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), rule));
}

TEST_F(FrameTest, PicturesAreQueuedInTheSameTransactionOnlyForAGuid) {
  fill(5);
  erpExec("UPDATE item SET pic = 'g-1' WHERE id = 1");
  erpExec("UPDATE item SET pic = '' WHERE id = 2");
  // The call's one picture insert serves every picture of it, a repeated guid too.
  erpExec("UPDATE item SET pic = 'g-4' WHERE id = 4");
  erpExec("UPDATE item SET pic = 'g-1' WHERE id = 5");
  ASSERT_TRUE(runStreamLoad(*env_, *erp_, "int-1", stream(), rule));
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM image_uploads WHERE guid IN ('g-1', 'g-4') AND entity = 'produto' AND "
                       "integration_id = 'int-1' AND status = 'pending'"),
            2);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM image_uploads"), 2);
  // Unchanged rows are not queued again, and a row queued again keeps its one
  // picture job.
  ASSERT_TRUE(runStreamLoad(*env_, *erp_, "int-1", stream(), rule));
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 5);
  auto again = stream();
  again.dedupe = false;
  ASSERT_TRUE(runStreamLoad(*env_, *erp_, "int-1", again, rule));
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 10);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM image_uploads"), 2);
}

TEST_F(FrameTest, WithoutTheErpClockRowsAreQueuedUnderTheDataRuleAndTheFailureIsLogged) {
  fill(3);
  NoClock erp(*erp_);
  auto loaded = runStreamLoad(*env_, erp, "int-1", stream(), rule);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->queued, 3);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue WHERE read_at IS NULL"), 3);
  EXPECT_EQ(logLines("warn").back(),
            "[ReadTime] items: falha ao ler o relógio do ERP — fila deduplicada só pelo conteúdo: clock refused");
  // Unchanged rows are still held back by their data; a changed one is queued.
  erpExec("UPDATE item SET val = '9' WHERE id = 2");
  auto polled = runKeysetPoll(*env_, erp, "int-1", Since::Zero(), keyset(), rule);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->queued, 1);
  EXPECT_EQ(polled->duplicates, 2);
}

TEST_F(FrameTest, AnErpThatDropsTheConnectionMidLoadLeavesNoRowQueued) {
  // A long stream that carries its own connection id, so the test can kill it.
  erpExec("UPDATE item SET pic = NULL");
  auto spec = stream(
      "SELECT seq, '2026-03-01 10:00:00', seq, CONCAT('S', seq), IF(seq = 1, 'g-drop', NULL), CONNECTION_ID() "
      "FROM seq_1_to_300000");
  auto killer = erpDb_->db();
  std::atomic<bool> killed{false};
  auto rule2 = [&](const erp::Row& row) {
    RowResult r = rule(row);
    if (!killed && row.text(0) == "5000") {
      killed = true;
      auto other = erp::DB::Open(erpDb_->params());
      if (other) (void)(*other)->exec(fmt::format("KILL {}", *row.text(5)));
    }
    return r;
  };
  auto st = runStreamLoad(*env_, *erp_, "int-1", spec, rule2);
  ASSERT_TRUE(killed);
  ASSERT_FALSE(st);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 0);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM image_uploads"), 0);
}

// The rows are read and made into records beside the store's writes, in blocks:
// across many of them every row is queued once, in the ERP's order, and every row
// passed over is counted and logged.
TEST_F(FrameTest, AStreamOfManyBlocksQueuesEveryRowInTheErpsOrder) {
  fill(2000);
  erpExec("UPDATE item SET val = 'abc' WHERE id % 97 = 0");             // 20 unreadable
  erpExec("UPDATE item SET code = NULL WHERE id % 89 = 0 AND id % 97 <> 0");  // 22 skipped
  auto st = runStreamLoad(*env_, *erp_, "int-1",
                          stream("SELECT id, sync_timestamp, val, code, pic FROM item ORDER BY id DESC"), rule);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->read, 2000);
  EXPECT_EQ(st->unreadable, 20);
  EXPECT_EQ(st->skips("sem_codigo"), 22);
  EXPECT_EQ(st->queued, 1958);
  EXPECT_EQ(logLines("error").size(), 20u);
  // Newest id first in the ERP's answer, so the queue's order is the ERP's.
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 1958);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue a JOIN sync_queue b ON b.id = a.id + 1"
                       " WHERE CAST(SUBSTR(b.external_id, 2) AS INTEGER) >= CAST(SUBSTR(a.external_id, 2) AS INTEGER)"),
            0);
}

// The load ends while the rows still stream: the reading stops and nothing stays.
TEST_F(FrameTest, ALoadThatEndsEarlyStopsTheReadingAndLeavesNothing) {
  auto spec = stream("SELECT seq, '2026-03-01 10:00:00', seq, CONCAT('S', seq), NULL FROM seq_1_to_300000");
  // A rule that fails with an exception far into the stream.
  auto throwing = [](const erp::Row& row) {
    if (row.text(0) == "70000") throw std::runtime_error("rule broke");
    return rule(row);
  };
  EXPECT_THROW((void)runStreamLoad(*env_, *erp_, "int-1", spec, throwing), std::runtime_error);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 0);

  // The store cannot take the rows at all (its queue table is gone), while the
  // rows behind the first ones wait to be read.
  {
    auto l = store_->lease();
    l.db().exec("ALTER TABLE sync_queue RENAME TO sync_queue_fora");
  }
  auto st = runStreamLoad(*env_, *erp_, "int-1", spec, rule);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("failed to prepare insert: ")) << st.error().message;
  // The ERP and the store serve the next reader as before.
  {
    auto l = store_->lease();
    l.db().exec("ALTER TABLE sync_queue_fora RENAME TO sync_queue");
  }
  fill(3);
  auto after = runStreamLoad(*env_, *erp_, "int-1", stream(), rule);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->queued, 3);
}

// A load whose context is stopped (its run was aborted) ends at its next block of
// rows: a replacing load keeps the rows it was to replace, nothing of it stays,
// and the rest of the table is never read.
TEST_F(FrameTest, AStoppedLoadEndsAtItsNextBlockAndLeavesNothing) {
  fill(3);
  ASSERT_TRUE(runStreamLoad(*env_, *erp_, "int-1", stream(), rule));
  auto spec = stream("SELECT seq, '2026-03-01 10:00:00', seq, CONCAT('S', seq), NULL FROM seq_1_to_300000");
  std::stop_source stop;
  std::atomic<int> ruled{0};
  auto stopping = [&](const erp::Row& row) {
    if (++ruled == 70000) stop.request_stop();
    return rule(row);
  };
  ReaderEnv env = *env_;
  env.ctx = QueueContext{.replace = true, .stop = stop.get_token()};
  auto st = runStreamLoad(env, *erp_, "int-1", spec, stopping);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kLoadStopped));
  EXPECT_EQ(st.error().message, "carga de items interrompida");
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 3);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue WHERE external_id LIKE 'S%'"), 0);
  // The reading ended a few blocks after the stop, not at the end of the table.
  EXPECT_LT(ruled.load(), 72000);
}

TEST_F(FrameTest, AFailedInsertPassesTheRowOverAndTheTransactionGoesOn) {
  fill(5);
  {
    auto l = store_->lease();
    l.db().exec(
        "CREATE TRIGGER refuse_c2 BEFORE INSERT ON sync_queue WHEN NEW.external_id = 'C2' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto spec = stream();
  spec.lines.insertError = "Failed to insert into sync_queue: {}";
  auto st = runStreamLoad(*env_, *erp_, "int-1", spec, rule);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->queued, 4);
  EXPECT_EQ(st->failed, 1);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 4);
  auto errs = logLines("error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], "Failed to insert into sync_queue: refused");
}

// The store refusing pages (SQLite's max_page_count gives the SQLITE_FULL of a
// full disk) is no row's failure: the call ends at the first refused insert with
// that error, nothing queued and no line per row; the rows it cost are counted
// for the caller's line, and once the store takes pages again the same call
// queues everything.
TEST_F(FrameTest, AFullStoreEndsTheCallAtOnceAndTheSameCallLaterQueuesAll) {
  fill(3000);
  struct Case {
    const char* name;
    std::function<Result<LoadStats>()> run;
  } cases[] = {
      {"stream load",
       [&] {
         auto spec = stream();
         spec.lines.insertError = "Failed to insert into sync_queue: {}";
         return runStreamLoad(*env_, *erp_, "int-1", spec, rule);
       }},
      {"keyset poll",
       [&] {
         auto spec = keyset();
         spec.lines.insertError = "Failed to insert into sync_queue: {}";
         return runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), spec, rule);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto l = store_->lease();
      // Emptied and shrunk, so that no free page is left to take.
      l.db().exec("DELETE FROM sync_queue");
      l.db().exec("VACUUM");
      const auto pages = l.db().execAndGet("PRAGMA page_count").getInt64();
      l.db().exec(fmt::format("PRAGMA max_page_count = {}", pages + 3));
    }
    StoreFaultLog faults(*log_, "CDC");
    env_->storeFaults = &faults;
    clearLog();
    auto st = c.run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kErrStoreUnavailable)) << st.error().message;
    EXPECT_NE(st.error().message.find("database or disk is full"), std::string::npos) << st.error().message;
    EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 0);
    EXPECT_EQ(logLines("error"), std::vector<std::string>{});
    faults.failed(st.error());
    const auto told = logLines("error");
    ASSERT_EQ(told.size(), 1u);
    // The rows its rollback took back and the one refused: some, far from all.
    const std::string count = "— 1 falha(s), ";
    const auto at = told[0].find(count);
    ASSERT_NE(at, std::string::npos) << told[0];
    const std::int64_t hit = std::stoll(told[0].substr(at + count.size()));
    EXPECT_GT(hit, 0);
    EXPECT_LT(hit, 3000);

    {
      auto l = store_->lease();
      l.db().exec("PRAGMA max_page_count = 1073741823");
    }
    auto again = c.run();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->queued, 3000);
    EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 3000);
    EXPECT_FALSE(faults.failing());
    env_->storeFaults = nullptr;
  }
}

TEST_F(FrameTest, ABadQueryEndsTheCallBeforeAnythingIsWritten) {
  auto st = runStreamLoad(*env_, *erp_, "int-1", stream("SELECT nope FROM item"), rule);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("failed to query item: ")) << st.error().message;
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 0);
}

TEST_F(FrameTest, AResultBrokenAfterSomeRowsLeavesNothingOfThemQueued) {
  fill(5);
  // Row 4 raises an error while the result streams, after rows 1 to 3 were sent.
  auto spec = stream(
      "SELECT id, sync_timestamp, IF(id = 4, (SELECT 1 UNION SELECT 2), val), code, pic FROM item ORDER BY id");
  auto st = runStreamLoad(*env_, *erp_, "int-1", spec, rule);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("Subquery returns more than 1 row"), std::string::npos) << st.error().message;
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 0);
}

// Another program holds the reader's table locked, so the ERP keeps the reader
// waiting: the store stays free for every other writer meanwhile, and the reader
// queues its rows once the ERP answers.
TEST_F(FrameTest, AReaderWaitingOnTheErpHoldsNothingOfTheStore) {
  fill(3);
  {
    auto l = store_->lease();
    l.db().exec("INSERT INTO integrations VALUES ('int-stream', 'active'), ('int-keyset', 'active')");
  }
  const std::pair<const char*, std::function<Result<LoadStats>()>> modes[] = {
      {"stream load", [&] { return runStreamLoad(*env_, *erp_, "int-stream", stream(), rule); }},
      {"keyset poll", [&] { return runKeysetPoll(*env_, *erp_, "int-keyset", Since::Zero(), keyset(), rule); }},
  };
  for (const auto& [name, run] : modes) {
    // Declared before the lock, so a failed assertion unlocks before it waits for the reader.
    std::future<Result<LoadStats>> reader;
    auto lock = testsupport::TableLock::Take(*erpDb_, "item WRITE");
    ASSERT_TRUE(lock) << lock.error().message;
    reader = std::async(std::launch::async, run);
    ASSERT_TRUE(testsupport::waitForLockWaiter(*erpDb_, "item")) << name;
    auto writer = std::async(std::launch::async, [&] {
      auto tx = store_->begin();
      if (!tx) return false;
      tx->db().exec(
          "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, checksum) "
          "VALUES ('other', 'items', 'X', 'INSERT', '{}', 'x')");
      return tx->commit().has_value();
    });
    // A test bound: the writer needs milliseconds; before the fix it waited for the lock.
    EXPECT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << name;
    EXPECT_EQ(testsupport::lockWaiters(*erpDb_), 1) << name << ": the reader still waits";
    (*lock)->unlock();
    EXPECT_TRUE(writer.get()) << name;
    auto st = reader.get();
    ASSERT_TRUE(st) << name << ": " << st.error().message;
    EXPECT_EQ(st->queued, 3) << name;
  }
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue WHERE integration_id = 'other'"), 2);
}

// The reader's first row waits for the store while another writer holds it. The
// ERP server ends a stream left unread past its net_write_timeout (1 s on this
// session); the stream raises it for itself and puts the session's value back.
TEST_F(FrameTest, AStreamWaitingForTheStoreIsNotCutOffByTheErpServer) {
  auto one = erp::DB::Open(erpDb_->params(), erp::PoolLimits{.maxOpen = 1, .maxIdle = 1});
  ASSERT_TRUE(one);
  ASSERT_TRUE((*one)->exec("SET SESSION net_write_timeout = 1"));
  const std::string session = *(*(*one)->queryRow("SELECT CONNECTION_ID()"))->text(0);
  // About 40 MB: far more than the sockets buffer, so the server must wait for the reader.
  auto spec = stream(
      "SELECT seq, '2026-03-01 10:00:00', seq, CONCAT('S', seq), NULL, REPEAT('x', 1000) FROM seq_1_to_40000");
  std::future<Result<LoadStats>> reader;
  {
    auto held = store_->lease();
    reader = std::async(std::launch::async, [&] { return runStreamLoad(*env_, **one, "int-1", spec, rule); });
    // The statement is still running well past the server's 1 s write limit.
    bool past = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !past && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      past = testsupport::statementSeconds(*erpDb_, session).value_or(0) >= 4;
    EXPECT_TRUE(past) << "the ERP server ended the stream";
  }
  auto st = reader.get();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->queued, 40000);
  EXPECT_EQ((*(*one)->queryRow("SELECT @@SESSION.net_write_timeout"))->text(0), "1");
}

// Most steps of a quiet tick find nothing: they never wait behind another
// writer of the store (another integration's initial load, say).
TEST_F(FrameTest, AReaderWithNothingToQueueNeverTakesTheStore) {
  std::future<bool> empty;
  std::optional<Lease> held;
  held.emplace(store_->lease());
  empty = std::async(std::launch::async, [&] {
    auto a = runStreamLoad(*env_, *erp_, "int-1", stream(), rule);
    auto b = runKeysetPoll(*env_, *erp_, "int-1", Since::Zero(), keyset(), rule);
    return a && b && a->read == 0 && b->read == 0;
  });
  const bool ready = empty.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held.reset();
  ASSERT_TRUE(ready) << "an empty read waited for the store";
  EXPECT_TRUE(empty.get());
}

TEST_F(FrameTest, DatesReadAsLocalRfc3339WithAFractionOnlyWhenSet) {
  setLocalZone("America/Sao_Paulo");
  auto row = erp_->queryRow(
      "SELECT DATE('2025-03-10'), CAST('2025-03-10 14:05:09.250' AS DATETIME(3)), CAST(NULL AS DATE), 'nope'");
  ASSERT_TRUE(row && *row);
  RowReader r(**row);
  EXPECT_EQ(r.timeRFC3339(), "2025-03-10T00:00:00-03:00");
  EXPECT_EQ(r.timeRFC3339(), "2025-03-10T14:05:09.25-03:00");
  EXPECT_EQ(r.timeRFC3339(), std::nullopt);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.timeRFC3339(), std::nullopt);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(countOrZero(*erp_, "SELECT COUNT(*) FROM item"), 0);
  EXPECT_EQ(countOrZero(*erp_, "SELECT COUNT(*) FROM no_such_table"), 0);
  fill(2);
  EXPECT_EQ(countOrZero(*erp_, "SELECT COUNT(*) FROM item"), 2);
}

}  // namespace
}  // namespace livanto
