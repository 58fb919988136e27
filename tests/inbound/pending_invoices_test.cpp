/*
 * Checks the watch list kept in the pending_invoices table, with a fresh SQLite file for each
 * test. Add puts an order in, ListIDs picks the next ones to check, MarkChecked moves those to the
 * back, Resolve maps ERP ids to the stored order data, and Remove and GC take rows out. Rows are
 * keyed by integration and ERP id together. Plain SQL beside the store's own methods shows what
 * was really written.
 */
#include "inbound/pending_invoices.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/logger.h"

namespace livanto::inbound {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class PendingInvoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel test processes apart. A leftover directory of the
    // same name is removed, since old rows would spoil the counts.
    dir_ = fs::temp_directory_path() / fs::path("pending_invoices_" + std::to_string(::getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = InitDatabase((dir_ / "merivo.db").string(), log_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store is released before the directory holding its database file is deleted.
    store_.reset();
    fs::remove_all(dir_);
  }

  void exec(const std::string& sql) {
    auto lease = store_->lease();
    lease.db().exec(sql);
  }
  // Gives the first column of the first row. No row and SQL NULL get their own marks, so neither
  // passes for an empty text.
  std::string one(const std::string& sql) {
    auto lease = store_->lease();
    SQLite::Statement st(lease.db(), sql);
    if (!st.executeStep()) return "<none>";
    return st.getColumn(0).isNull() ? "<null>" : st.getColumn(0).getString();
  }

  fs::path dir_;
  std::ostringstream out_;
  // Holds pointers to out_, which must stay declared above it so that it is destroyed later.
  Logger log_{"", 0, Logger::Options{.out = &out_, .err = &out_}};
  std::unique_ptr<Store> store_;
};

TEST_F(PendingInvoicesTest, AddValidatesAndNeverOverwritesAWatchedOrder) {
  PendingInvoiceStore w(*store_);
  for (auto [id, sync] : std::vector<std::pair<std::int64_t, std::string>>{{0, "s"}, {-3, "s"}, {5, ""}}) {
    auto r = w.Add(id, sync, 1, "int-a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "pending_invoices.Add: orcamento_id e sync_id são obrigatórios");
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_invoices"), "0");

  ASSERT_TRUE(w.Add(10, "sync-1", 7, "int-a"));
  // A second Add under the same key reports success but leaves the row alone: sync-1 and account 7
  // stay.
  ASSERT_TRUE(w.Add(10, "sync-other", 8, "int-a"));
  EXPECT_EQ(one("SELECT sync_id || '/' || account_id || '/' || attempts FROM pending_invoices"), "sync-1/7/0");

  // The same ERP id under another integration is another order.
  ASSERT_TRUE(w.Add(10, "sync-b", 9, "int-b"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_invoices"), "2");
  // Id 11 is not on the list and is left out of the map without an error, so callers must test for
  // a key before using it.
  auto a = w.Resolve("int-a", {10, 11});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(a->at(10).SyncID, "sync-1");
  EXPECT_EQ(a->at(10).AccountID, 7);
  auto b = w.Resolve("int-b", {10});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->at(10).SyncID, "sync-b");
}

// Both integrations use ERP id 1, and id 2 exists only under int-b. Passing {1, 2} for int-a tests
// a shared id and a foreign one at once.
TEST_F(PendingInvoicesTest, EveryOperationStaysInsideItsIntegration) {
  PendingInvoiceStore w(*store_);
  ASSERT_TRUE(w.Add(1, "a1", 0, "int-a"));
  ASSERT_TRUE(w.Add(1, "b1", 0, "int-b"));
  ASSERT_TRUE(w.Add(2, "b2", 0, "int-b"));

  ASSERT_TRUE(w.MarkChecked("int-a", {1, 2}));
  EXPECT_EQ(one("SELECT attempts FROM pending_invoices WHERE integration_id='int-a'"), "1");
  EXPECT_EQ(one("SELECT SUM(attempts) FROM pending_invoices WHERE integration_id='int-b'"), "0");
  EXPECT_EQ(one("SELECT last_check_at IS NOT NULL FROM pending_invoices WHERE integration_id='int-a'"), "1");

  ASSERT_TRUE(w.Remove("int-a", {1, 2}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_invoices WHERE integration_id='int-b'"), "2");
  auto ids = w.ListIDs("int-b", 10);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 2}));
  auto none = w.ListIDs("int-a", 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PendingInvoicesTest, ListTakesUncheckedRowsFirstThenTheOldestChecks) {
  PendingInvoiceStore w(*store_);
  // 60 rows, all older than the three newer ones; the first 50 have been checked.
  for (int i = 1; i <= 63; ++i) {
    // Check times run backwards, from :49 for row 1 to :00 for row 50, so sorting by id would give
    // another result. i % 60 keeps the seconds valid and gives row 60 the time :00.
    exec(fmt::format("INSERT INTO pending_invoices (integration_id, orcamento_id, sync_id, account_id, inserted_at,"
                     " last_check_at) VALUES ('int-a', {}, 's{}', 0, '2024-01-01 00:00:{:02}', {})",
                     i, i, i % 60, i <= 50 ? fmt::format("'2024-02-01 00:00:{:02}'", 50 - i) : "NULL"));
  }
  auto ids = w.ListIDs("int-a", 50);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 50u);
  // Never checked: 51..63, oldest added first (60..63 were added at :00..:03).
  std::vector<std::int64_t> head(ids->begin(), ids->begin() + 13);
  EXPECT_EQ(head, (std::vector<std::int64_t>{60, 61, 62, 63, 51, 52, 53, 54, 55, 56, 57, 58, 59}));
  // Then the oldest checks: row 50 was checked first (:00), row 49 next...
  EXPECT_EQ((*ids)[13], 50);
  EXPECT_EQ((*ids)[14], 49);

  // A limit of zero or less means no limit.
  auto all = w.ListIDs("int-a", 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 63u);
  auto neg = w.ListIDs("int-a", -1);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->size(), 63u);
}

TEST_F(PendingInvoicesTest, RotatingChecksBringEveryRowIntoView) {
  PendingInvoiceStore w(*store_);
  for (int i = 1; i <= 60; ++i) ASSERT_TRUE(w.Add(i, fmt::format("s{}", i), 0, "int-a"));
  auto first = w.ListIDs("int-a", 50);
  ASSERT_TRUE(first);
  // Gives the 50 listed rows a check time, so the ten without one sort ahead. Skipping this step
  // would bring the same 50 rows again.
  ASSERT_TRUE(w.MarkChecked("int-a", *first));
  auto second = w.ListIDs("int-a", 50);
  ASSERT_TRUE(second);
  // The ten rows the first cycle could not see come first now.
  std::vector<std::int64_t> head(second->begin(), second->begin() + 10);
  EXPECT_EQ(head, (std::vector<std::int64_t>{51, 52, 53, 54, 55, 56, 57, 58, 59, 60}));
}

// With the clock fixed at noon on 1 June 2024, the cut-off is 2024-05-02 12:00:00. A row from
// 11:59:59 goes and one from 12:00:00 stays. The old int-b row stays because GC works on one
// integration.
TEST_F(PendingInvoicesTest, GCDeletesRowsStrictlyOlderThanTheCutOff) {
  const SysTime now = std::chrono::sys_days(std::chrono::year{2024} / 6 / 1) + std::chrono::hours(12);
  PendingInvoiceStore w(*store_, [now] { return now; });
  const auto age = std::chrono::days(30);
  auto insert = [&](int id, const std::string& integration, SysTime at) {
    exec(fmt::format("INSERT INTO pending_invoices (integration_id, orcamento_id, sync_id, account_id, inserted_at)"
                     " VALUES ('{}', {}, 's', 0, '{}')",
                     integration, id, formatSQLiteUTC(at)));
  };
  insert(1, "int-a", now - age - seconds(1));
  insert(2, "int-a", now - age);
  insert(3, "int-b", now - age - seconds(1));
  auto n = w.GC("int-a", age);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(one("SELECT group_concat(integration_id || ':' || orcamento_id) FROM pending_invoices"),
            "int-a:2,int-b:3");
}

TEST_F(PendingInvoicesTest, EmptyListsRunNoStatementAndFailuresReachTheCaller) {
  PendingInvoiceStore w(*store_);
  // With the table gone, a statement on it would fail. Success with empty lists thus proves an
  // early return, while ListIDs has to query and passes on the SQLite error.
  exec("DROP TABLE pending_invoices");
  EXPECT_TRUE(w.MarkChecked("int-a", {}));
  EXPECT_TRUE(w.Remove("int-a", {}));
  auto r = w.Resolve("int-a", {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto bad = w.ListIDs("int-a", 5);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("no such table"), std::string::npos);
}

// The older table is keyed by orcamento_id alone and allows a NULL integration. Migrate carries
// the rows over with their attempts and turns NULL into an empty text, hence ":6:0".
TEST_F(PendingInvoicesTest, MigrationRekeysTheOlderTableKeepingItsRows) {
  exec("DROP TABLE pending_invoices");
  exec("CREATE TABLE pending_invoices (orcamento_id INTEGER PRIMARY KEY, sync_id TEXT NOT NULL, account_id INTEGER"
       " NOT NULL, integration_id TEXT, inserted_at DATETIME DEFAULT CURRENT_TIMESTAMP, last_check_at DATETIME,"
       " attempts INTEGER DEFAULT 0, last_error TEXT)");
  exec("CREATE INDEX idx_pending_invoices_inserted ON pending_invoices(inserted_at)");
  exec("INSERT INTO pending_invoices (orcamento_id, sync_id, account_id, integration_id, attempts) VALUES"
       " (5, 's5', 1, 'int-a', 3), (6, 's6', 0, NULL, 0)");
  ASSERT_TRUE(Migrate(*store_, log_));
  ASSERT_TRUE(Migrate(*store_, log_));  // idempotent
  EXPECT_EQ(one("SELECT group_concat(integration_id || ':' || orcamento_id || ':' || attempts, ',') FROM"
                " (SELECT * FROM pending_invoices ORDER BY orcamento_id)"),
            "int-a:5:3,:6:0");
  PendingInvoiceStore w(*store_);
  // Row 5 already exists under int-a. With the older key this order could not get its own row; the
  // count of 3 shows that it does.
  ASSERT_TRUE(w.Add(5, "other", 0, "int-b"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_invoices"), "3");
  EXPECT_EQ(one("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_pending_invoices_%'"), "2");
}

}  // namespace
}  // namespace livanto::inbound
