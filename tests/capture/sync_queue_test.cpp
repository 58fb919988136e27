// The local queue and control rows on a real SQLite file in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/cdc_engine.h"
#include "capture/entity_types.h"
#include "erp/erp.h"
#include "base/logger.h"
#include "store/store.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;

// QueueInitialLoad only hands the handle on to the loader; these tests never
// query it, so a handle that refuses everything is enough.
class RefusingErp : public erp::DB {
 public:
  Result<std::unique_ptr<erp::Rows>> query(std::string_view, const erp::Args&) override { return fail("unused"); }
  Result<std::optional<erp::Row>> queryRow(std::string_view, const erp::Args&) override { return fail("unused"); }
  Result<erp::ExecResult> exec(std::string_view, const erp::Args&) override { return fail("unused"); }
  Result<> ping() override { return fail("unused"); }
  Result<std::unique_ptr<erp::Tx>> begin() override { return fail("unused"); }
  // This call has no error to return, so it has to name a real driver.
  erp::Driver driver() const override { return erp::Driver::MySQL; }
  int openConnections() const override { return 0; }
  void close() override {}
};

// Gives each test its own store file, an engine over it and a clock that moves only when the test
// moves it. The members are public because the duplicate cases reach insert() through a plain
// QueueTest reference, which protected access would not allow from a derived test class.
class QueueTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate folders.
    dir_ = fs::temp_directory_path() /
           ("livanto-queue-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an interrupted run could otherwise bring its
    // rows into this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    open();
  }
  void TearDown() override {
    // The engine was built on a reference to the store, so it goes first. The store is then closed
    // before its folder is removed.
    engine_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // A fresh engine over the same file, as a restart of the agent makes it.
  void open(bool setup = true) {
    // Both old objects are gone before the file is opened again, engine first, so the new store
    // reads what was really written to disk.
    engine_.reset();
    store_.reset();
    auto s = Store::Open((dir_ / "merivo.db").string());
    // A failed ASSERT here leaves only open(), not the test that called it, so the test body would
    // still run on.
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    {
      Lease l = store_->lease();
      // Active integrations are selected from this table, and a writer's check for a deleted
      // integration looks for its row here. IF NOT EXISTS keeps the rows when the same file is
      // opened a second time.
      l.db().exec("CREATE TABLE IF NOT EXISTS integrations (id TEXT PRIMARY KEY, status TEXT)");
    }
    // The lambda reads clock_ at every call, so a test can advance the time after the engine was
    // built.
    engine_ = std::make_unique<CDCEngine>(*store_, log_, [this] { return clock_; });
    if (setup) {
      ASSERT_TRUE(engine_->SetupCDCTables());
    }
  }

  // Puts a row in the table directly, past the duplicate check, so a test can arrange states a
  // writer would refuse. The text <null> stands for SQL NULL in the integration and the checksum,
  // since an empty string is a different value there; an empty readAt also becomes NULL. Returns
  // the new row's id.
  std::int64_t insert(const std::string& integ, const std::string& entity, const std::string& ext,
                      const std::string& checksum, const std::string& data = "{}",
                      const std::string& status = "pending", int retries = 0, const std::string& readAt = "") {
    Lease l = store_->lease();
    SQLite::Statement q(l.db(),
                        "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, "
                        "checksum, status, retry_count, read_at) VALUES (?, ?, ?, 'INSERT', ?, ?, ?, ?, ?)");
    if (integ == "<null>") {
      // Binding an index without a value stores NULL.
      q.bind(1);
    } else {
      q.bind(1, integ);
    }
    q.bind(2, entity);
    q.bind(3, ext);
    q.bind(4, data);
    if (checksum == "<null>") q.bind(5); else q.bind(5, checksum);
    q.bind(6, status);
    q.bind(7, retries);
    if (readAt.empty()) q.bind(8); else q.bind(8, readAt);
    q.exec();
    // SQLite keeps the last row id per connection, so it is read under the same lease that made
    // the insert.
    return l.db().getLastInsertRowid();
  }

  // Returns the first column of the first row, so it serves for reading a single stored number as
  // well as for COUNT queries.
  std::int64_t count(const std::string& sql) {
    Lease l = store_->lease();
    return l.db().execAndGet(sql).getInt64();
  }

  // Both the level and the whole message must match; tests that know only the start of a message
  // search the snapshot themselves.
  bool logged(std::string_view level, std::string_view msg) {
    for (const auto& e : log_.Snapshot())
      if (e.level == level && e.msg == msg) return true;
    return false;
  }

  fs::path dir_;
  // Declared before the logger, which keeps their addresses, so that they outlive it.
  std::ostringstream out_, err_;
  Logger log_{"", 0, Logger::Options{.out = &out_, .err = &err_}};
  // The instant 2025-03-10 14:05:09 UTC. The stored times and JSON times expected by the tests
  // below are this value, or one hour after it.
  SysTime clock_ = std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + std::chrono::hours{14} +
                   std::chrono::minutes{5} + std::chrono::seconds{9};
  // The store stands before the engine because members are destroyed in reverse order, and the
  // engine refers to the store.
  std::unique_ptr<Store> store_;
  std::unique_ptr<CDCEngine> engine_;
};

// ---- start-up ----------------------------------------------------------------

TEST_F(QueueTest, RestartKeepsQueueAndJobsButEmptiesControlRows) {
  // One row goes into each table that must survive a restart, and one control row into the table
  // that must not.
  insert("i1", "products", "P1", "c1");
  {
    Lease l = store_->lease();
    l.db().exec("INSERT INTO quarn_deletion_watermark (integration_id, source_table, last_log_id) VALUES ('i1', 'produto', 7)");
    l.db().exec("INSERT INTO image_uploads (guid, entity, integration_id) VALUES ('g1', 'produto', 'i1')");
    l.db().exec("INSERT INTO nightly_resync_runs (integration_id, ran_on) VALUES ('i1', '2025-03-10')");
  }
  ASSERT_TRUE(engine_->queue().GetOrCreateSyncControl("i1", "products"));
  ASSERT_EQ(count("SELECT COUNT(*) FROM sync_control"), 1);

  // Setup runs again over the same file. Emptying the control rows means that an initial load
  // recorded as done is no longer known after a restart.
  open();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 1);
  EXPECT_EQ(count("SELECT last_log_id FROM quarn_deletion_watermark"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_uploads"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nightly_resync_runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_control"), 0);
  EXPECT_TRUE(logged("info", "[MIGRATION] Recreating sync_control table"));
  EXPECT_TRUE(logged("info", "[MIGRATION] sync_control table recreated successfully"));
  EXPECT_TRUE(logged("info", "CDC tables created successfully"));

  // The re-created table carries the default entity type and the index.
  {
    Lease l = store_->lease();
    // Naming only the integration works only if the table itself supplies the NOT NULL entity
    // type.
    l.db().exec("INSERT INTO sync_control (integration_id) VALUES ('i9')");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_control WHERE entity_type = 'customers'"), 1);
  // Four of the five belong to sync_queue (completed, latest, sendable and view); the fifth is the
  // control table's integration index, which must come back after the table was dropped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_sync_%'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_image_uploads_status_retry'"), 1);
}

// A store from before the sendable index and the read time: its queue keeps its
// rows, gains both at start, and the selection (which names the index, so it
// would not even prepare without it) offers exactly the retryable rows.
TEST_F(QueueTest, AStoreFromBeforeTheSendableIndexGainsItAtStartAndSelectsThroughIt) {
  engine_.reset();
  {
    Lease l = store_->lease();
    l.db().exec("DROP TABLE sync_queue");
    l.db().exec(
        "CREATE TABLE sync_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, entity_type TEXT NOT NULL, "
        "external_id TEXT NOT NULL, change_type TEXT NOT NULL, data TEXT NOT NULL, checksum TEXT, "
        "integration_id TEXT, status TEXT DEFAULT 'pending', error_msg TEXT, retry_count INTEGER DEFAULT 0, "
        "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
    l.db().exec("CREATE INDEX idx_sync_queue_status ON sync_queue(status)");
    l.db().exec("CREATE INDEX idx_sync_queue_integration ON sync_queue(integration_id, status)");
    // Only P1 and P3 may be offered for i1: P2 is completed, P4 has used its three tries and P5
    // belongs to i2.
    l.db().exec(
        "INSERT INTO sync_queue (entity_type, external_id, change_type, data, integration_id, status, retry_count) "
        "VALUES ('products', 'P1', 'INSERT', '{}', 'i1', 'pending', 0), "
        "('products', 'P2', 'INSERT', '{}', 'i1', 'completed', 0), "
        "('products', 'P3', 'INSERT', '{}', 'i1', 'error', 2), "
        "('products', 'P4', 'INSERT', '{}', 'i1', 'error', 3), "
        "('products', 'P5', 'INSERT', '{}', 'i2', 'pending', 0)");
  }
  {
    // Before the start the selection cannot run: the index it names is missing.
    CDCEngine unstarted(*store_, log_, [this] { return clock_; });
    EXPECT_FALSE(unstarted.queue().GetPendingItems("i1", 10));
  }
  engine_ = std::make_unique<CDCEngine>(*store_, log_, [this] { return clock_; });
  ASSERT_TRUE(engine_->SetupCDCTables());

  // SQLite uses a partial index only where the query's own conditions imply the index's, so the
  // condition is pinned to its last character. Inside the SQL literal the doubled quotes stand for
  // single ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_sync_queue_sendable' "
                  "AND sql LIKE '%WHERE status IN (''pending'', ''error'') AND retry_count < 3'"),
            1);
  // The column is added to the existing table, which is why the five old rows are still counted
  // next.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('sync_queue') WHERE name = 'read_at'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 5);
  auto items = engine_->queue().GetPendingItems("i1", 10);
  ASSERT_TRUE(items) << items.error().message;
  std::vector<std::string> ext;
  for (const auto& it : *items) ext.push_back(it.ExternalID);
  EXPECT_EQ(ext, (std::vector<std::string>{"P1", "P3"}));
}

// A store from when the queue had three more indexes: (entity_type, external_id),
// latest's own prefix, (entity_type, external_id, checksum) for the checksum
// questions, and (integration_id, entity_type, created_at) for the newest
// creation time, which the counts keep now. All go at start; the rows stay, and
// the questions still answer, now through latest.
TEST_F(QueueTest, AStoreWithTheFormerKeyAndCreationIndexesLosesThemAtStartAndItsChecksumQuestionsStillAnswer) {
  // P1 of i1 has a completed and a pending version, P2 a version that used up its tries, and i2
  // shares both an id and a checksum with i1. The answers below can therefore go wrong if any part
  // of the key is ignored.
  insert("i1", "products", "P1", "c1", "{}", "completed");
  insert("i1", "products", "P1", "c2");
  insert("i1", "products", "P2", "c1", "{}", "error", 3);
  insert("i2", "products", "P1", "c1");
  {
    Lease l = store_->lease();
    l.db().exec("CREATE INDEX idx_sync_queue_entity ON sync_queue(entity_type, external_id)");
    l.db().exec("CREATE INDEX idx_sync_queue_dedup ON sync_queue(entity_type, external_id, checksum)");
    l.db().exec("CREATE INDEX idx_sync_queue_created ON sync_queue(integration_id, entity_type, created_at)");
  }
  // Three former indexes beside the four current ones.
  ASSERT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE tbl_name = 'sync_queue' AND type = 'index' "
                  "AND name LIKE 'idx_%'"),
            7);

  open();
  auto indexes = [&] {
    Lease l = store_->lease();
    SQLite::Statement q(l.db(),
                        "SELECT name FROM sqlite_master WHERE tbl_name = 'sync_queue' AND type = 'index' "
                        "AND name LIKE 'idx_%' ORDER BY name");
    // Sorted by name in the query, so the comparison does not depend on the order of creation. The
    // name pattern leaves out the indexes SQLite makes for itself.
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  };
  EXPECT_EQ(indexes(), (std::vector<std::string>{"idx_sync_queue_completed", "idx_sync_queue_latest",
                                                 "idx_sync_queue_sendable", "idx_sync_queue_view"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 4);

  auto tx = store_->begin();
  ASSERT_TRUE(tx);
  // The lookup works inside the caller's transaction, and it is closed at the end of the test
  // while that transaction still exists.
  auto lookup = engine_->queue().checksumLookup(*tx);
  ASSERT_TRUE(lookup) << lookup.error().message;
  auto exists = [&](const char* integ, const char* ext, const char* sum) {
    auto r = lookup->exists(integ, "products", ext, sum);
    EXPECT_TRUE(r) << r.error().message;
    return r && *r;
  };
  auto settled = [&](const char* integ, const char* ext, const char* sum) {
    auto r = lookup->settled(integ, "products", ext, sum);
    EXPECT_TRUE(r) << r.error().message;
    // A failed lookup gives -1, which matches neither of the two expected answers.
    return r ? *r : -1;
  };
  EXPECT_TRUE(exists("i1", "P1", "c1"));
  EXPECT_TRUE(exists("i1", "P1", "c2"));
  EXPECT_FALSE(exists("i1", "P1", "c3"));
  EXPECT_TRUE(exists("i2", "P1", "c1"));
  EXPECT_FALSE(exists("i2", "P1", "c2"));
  EXPECT_EQ(settled("i1", "P1", "c1"), 1);  // completed
  EXPECT_EQ(settled("i1", "P1", "c2"), 0);  // pending
  EXPECT_EQ(settled("i1", "P2", "c1"), 1);  // retired after its tries
  // The i2 row is still pending. The completed i1 row with the same id and checksum must not
  // settle it.
  EXPECT_EQ(settled("i2", "P1", "c1"), 0);
  lookup->close();
}

TEST_F(QueueTest, FailedControlRecreationLeavesTheTableAndLogsAnError) {
  // An index of the same name on another table makes the re-creation's last
  // statement fail after its DROP ran.
  engine_.reset();
  {
    Lease l = store_->lease();
    // Dropping the table drops its indexes too, which frees the index name for the other table.
    l.db().exec("DROP TABLE sync_control");
    l.db().exec("CREATE TABLE other (x TEXT)");
    l.db().exec("CREATE INDEX idx_sync_control_integration ON other(x)");
    l.db().exec(
        "CREATE TABLE sync_control (id INTEGER PRIMARY KEY AUTOINCREMENT, integration_id TEXT NOT NULL, "
        "entity_type TEXT NOT NULL, initial_load_done BOOLEAN DEFAULT 0, last_sync_at DATETIME, "
        "last_sync_id INTEGER DEFAULT 0, record_count INTEGER DEFAULT 0, created_at DATETIME DEFAULT "
        "CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, UNIQUE(integration_id, entity_type))");
    l.db().exec("INSERT INTO sync_control (integration_id, entity_type) VALUES ('i1', 'products')");
  }
  engine_ = std::make_unique<CDCEngine>(*store_, log_, [this] { return clock_; });
  // A failed re-creation is logged but does not stop the start: setup still succeeds with the old
  // table in place.
  ASSERT_TRUE(engine_->SetupCDCTables());
  // The row can be here only if the DROP was undone together with the failed statement.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_control WHERE integration_id = 'i1'"), 1);
  bool found = false;
  for (const auto& e : log_.Snapshot())
    if (e.level == "error" && e.msg.starts_with("Failed to migrate sync_control table: failed to recreate table: "))
      found = true;
  EXPECT_TRUE(found);
  EXPECT_TRUE(logged("info", "CDC tables created successfully"));
}

TEST_F(QueueTest, FailingCreateStopsSetupWithMigrationError) {
  {
    Lease l = store_->lease();
    // The table's index goes with it, so setup has to create that index again and meets the view.
    l.db().exec("DROP TABLE image_uploads");
    l.db().exec("CREATE VIEW image_uploads AS SELECT 1 AS guid");
  }
  auto r = engine_->SetupCDCTables();
  // CREATE INDEX on a view fails.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to execute migration: ")) << r.error().message;
}

// ---- duplicate check ---------------------------------------------------------

// Each case names the duplicate rule of sync_queue.h it pins.
struct DedupeCase {
  // Used only in the failure text, to lead the reader to the rule that broke.
  int rule;
  const char* name;
  // Runs on an empty queue, so the rows it inserts, in order, are the whole history of the record.
  // The last one inserted is the newest.
  std::function<void(QueueTest&)> arrange;
  const char* data;
  const char* stamp;  // the record's sync_timestamp as a poll read it; "" for full reads
  bool duplicate;
  // It differs from the arranged rows by default, so the stored row counts as written by another
  // reader and the stamp is allowed to decide. A case that sets INSERT is judged by its data
  // alone.
  const char* changeType = "UPDATE";  // the new record's; the arranged rows are "INSERT"
};

// The answer comes from walking the record's rows from newest to oldest. Rows that used up their
// tries are compared and passed over, and the first row still live ends the walk. Equal data makes
// a duplicate; so does a stamp no later than the row's read time, when a different reader wrote
// that row.
TEST_F(QueueTest, OneVersionIsQueuedOnceWhicheverPathReadIt) {
  // The comparison includes equality and works to the second: with a read at 11:00:00, stamps of
  // 10:58:30 and 11:00:00 are covered by the load, while 11:00:01 is a later version.
  constexpr const char* kRead = "2025-03-10 11:00:00";
  auto same = [](QueueTest& t) { t.insert("i1", "products", "P1", "c1", "{\"a\":1}"); };
  // Its data never equals the polled data, so only the read time can make the polled record a
  // duplicate.
  auto loaded = [=](QueueTest& t) { t.insert("i1", "products", "P1", "load", "{\"load\":1}", "pending", 0, kRead); };
  std::vector<DedupeCase> cases = {
      {1, "no row", [](QueueTest&) {}, "{\"a\":1}", "", false},
      {1, "pending, same data", same, "{\"a\":1}", "", true},
      {1, "completed, same data",
       [](QueueTest& t) { t.insert("i1", "products", "P1", "c1", "{\"a\":1}", "completed"); }, "{\"a\":1}", "", true},
      {1, "same data under another path's checksum", same, "{\"a\":1}", "", true},
      {1, "changed data", same, "{\"a\":2}", "", false},
      {1, "other integration", [](QueueTest& t) { t.insert("i2", "products", "P1", "c1", "{\"a\":1}"); }, "{\"a\":1}",
       "", false},
      {1, "other entity type", [](QueueTest& t) { t.insert("i1", "customers", "P1", "c1", "{\"a\":1}"); },
       "{\"a\":1}", "", false},

      {2, "polled shape, stamped before the load read", loaded, "{\"poll\":1}", "2025-03-10 10:58:30", true},
      {2, "polled shape, stamped in the load's read second", loaded, "{\"poll\":1}", kRead, true},
      {2, "polled shape, stamped after the load read", loaded, "{\"poll\":1}", "2025-03-10 11:00:01", false},
      {2, "a stamp that is no date-time", loaded, "{\"poll\":1}", "soon", false},
      {2, "stamp but the newest row has no read time", same, "{\"poll\":1}", "2025-03-10 10:00:00", false},
      {2, "a row of the same reader is judged by its data, whatever the stamp",
       [=](QueueTest& t) { t.insert("i1", "products", "P1", "poll", "{\"poll\":1}", "pending", 0, kRead); },
       "{\"poll\":2}", "2025-03-10 10:00:00", false, "INSERT"},

      {3, "error with tries left, same data: waiting out an outage",
       [](QueueTest& t) { t.insert("i1", "products", "P1", "c1", "{\"a\":1}", "error", 0); }, "{\"a\":1}", "", true},
      {3, "a newer version still retrying, then back to the old",
       [](QueueTest& t) {
         t.insert("i1", "products", "P1", "c1", "{\"a\":1}", "completed");
         // One counted try leaves this row live. It is the newest and holds other data, so the
         // completed copy beneath it is not consulted and the old version counts as a change.
         t.insert("i1", "products", "P1", "c9", "{\"a\":9}", "error", 1);
       },
       "{\"a\":1}", "", false},
      {3, "A then B then A",
       [](QueueTest& t) {
         t.insert("i1", "products", "P1", "cA", "{\"a\":1}");
         // Only the newest live version counts: after B, a return to A is a change that has to be
         // sent.
         t.insert("i1", "products", "P1", "cB", "{\"a\":2}");
       },
       "{\"a\":1}", "", false},

      {4, "retired error, same data: a refused version was handled",
       [](QueueTest& t) { t.insert("i1", "products", "P1", "c1", "{\"a\":1}", "error", 3); }, "{\"a\":1}", "", true},
      {4, "retired error, changed data",
       [](QueueTest& t) { t.insert("i1", "products", "P1", "c1", "{\"a\":1}", "error", 3); }, "{\"a\":2}", "", false},
      {4, "refused twice in a row, then back to the first refused",
       [](QueueTest& t) {
         t.insert("i1", "products", "P1", "c1", "{\"a\":1}", "error", 3);
         // Both rows are retired, so the walk passes the version with 2 and still finds the one
         // with 1.
         t.insert("i1", "products", "P1", "c2", "{\"a\":2}", "error", 3);
       },
       "{\"a\":1}", "", true},
      {4, "a retired row older than the newest live one does not count",
       [](QueueTest& t) {
         t.insert("i1", "products", "P1", "c1", "{\"a\":1}", "error", 3);
         // The completed row is live and ends the walk with different data, before the older
         // refused row is reached.
         t.insert("i1", "products", "P1", "c2", "{\"a\":2}", "completed");
       },
       "{\"a\":1}", "", false},
      {4, "retired error over a completed copy",
       [](QueueTest& t) {
         t.insert("i1", "products", "P1", "c1", "{\"a\":1}", "completed");
         // With three tries used this row is retired, so the walk goes on to the completed copy
         // and finds equal data. The same arrangement with one try gives the opposite answer
         // above.
         t.insert("i1", "products", "P1", "c9", "{\"a\":9}", "error", 3);
       },
       "{\"a\":1}", "", true},
      {4, "stamp against a retired load row that read this version",
       [=](QueueTest& t) { t.insert("i1", "products", "P1", "load", "{\"load\":1}", "error", 3, kRead); },
       "{\"poll\":1}", "2025-03-10 10:00:00", true},
      {4, "stamp after a retired load row's read",
       [=](QueueTest& t) { t.insert("i1", "products", "P1", "load", "{\"load\":1}", "error", 3, kRead); },
       "{\"poll\":1}", "2025-03-10 11:00:01", false},
  };
  for (const auto& c : cases) {
    {
      Lease l = store_->lease();
      // Cases share one store, so each starts from an empty queue.
      l.db().exec("DELETE FROM sync_queue");
    }
    c.arrange(*this);
    // insert() takes a lease of its own, so this one begins only after the rows are arranged.
    Lease l = store_->lease();
    EXPECT_EQ(SyncQueue::alreadyQueued(l.db(), "i1", "products", "P1", c.data, c.stamp, c.changeType), c.duplicate)
        << "duplicate rule " << c.rule << ": " << c.name;
  }
}

TEST_F(QueueTest, AWriterSeesItsOwnRowsKeepsItsReadTimeAndTreatsReadFailureAsNew) {
  {
    Lease l = store_->lease();
    // The integration must exist for the writer's check to pass before the commit.
    l.db().exec("INSERT INTO integrations VALUES ('i1', 'active')");
  }
  auto tx = store_->begin();
  ASSERT_TRUE(tx);
  auto w = engine_->queue().writer(*tx, "i1", "products", "INSERT", std::string("2025-03-10 11:00:00"));
  ASSERT_TRUE(w) << w.error().message;
  // The second put already finds the first, though nothing is committed yet, because the writer
  // reads within its own transaction. Changed data is queued again.
  EXPECT_EQ(w->put("P1", "{\"a\":1}", "c1", "", true), SyncQueue::Writer::Outcome::Queued);
  EXPECT_EQ(w->put("P1", "{\"a\":1}", "c1", "", true), SyncQueue::Writer::Outcome::Duplicate);
  EXPECT_EQ(w->put("P1", "{\"a\":2}", "c2", "", true), SyncQueue::Writer::Outcome::Queued);
  // With the last argument false the duplicate check is left out, so identical data is queued.
  EXPECT_EQ(w->put("P1", "{\"a\":2}", "c2", "", false), SyncQueue::Writer::Outcome::Queued);
  EXPECT_TRUE(w->checkIntegration());
  w->close();
  ASSERT_TRUE(tx->commit());
  // Three of the four puts stored a row, and each carries the read time given when the writer was
  // made.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE read_at = '2025-03-10 11:00:00'"), 3);

  {
    auto other = store_->begin();
    // The change type is checked when the writer is made, so a wrong one fails before any record
    // is put.
    auto bad = engine_->queue().writer(*other, "i1", "products", "MERGE", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "unknown change type MERGE");
  }

  // Duplicate rule 7: a queue that cannot be read holds nothing.
  Lease l = store_->lease();
  // A failed read answers "not a duplicate": the record may be queued twice, but it is not lost.
  l.db().exec("DROP TABLE sync_queue");
  EXPECT_FALSE(SyncQueue::alreadyQueued(l.db(), "i1", "products", "P1", "{\"a\":1}"));
}

// A writer that began on a pair without rows answers the duplicate rules from
// the ids it put: its answers must stay the store's over thousands of ids (its
// table grows several times), for repeated ids, and beside another pair's rows.
TEST_F(QueueTest, AWriterOfAPairWithoutRowsFindsEveryIdItPutAndOnlyThose) {
  {
    Lease l = store_->lease();
    l.db().exec("INSERT INTO integrations VALUES ('i1', 'active')");
  }
  insert("i1", "customers", "P7", "c7", "{\"v\":7}", "completed");  // another pair's row of an id put below
  constexpr int kIds = 5000;
  auto tx = store_->begin();
  ASSERT_TRUE(tx);
  auto w = engine_->queue().writer(*tx, "i1", "products", "INSERT", std::nullopt);
  ASSERT_TRUE(w) << w.error().message;
  for (int i = 0; i < kIds; ++i) {
    const std::string id = "P" + std::to_string(i);
    // Doubled braces are fmt's escape for literal ones, so the first record is {"v":0}.
    ASSERT_EQ(w->put(id, fmt::format("{{\"v\":{}}}", i), "c", "", true), SyncQueue::Writer::Outcome::Queued) << id;
  }
  int changed = 0;
  // Takes ids 0, 7, 14 and so on to 4998, which is 715 ids. Each repeats its data once and then
  // changes it once, so the store ends with 5000 + 715 = 5715 product rows.
  for (int i = 0; i < kIds; i += 7) {
    const std::string id = "P" + std::to_string(i);
    EXPECT_EQ(w->put(id, fmt::format("{{\"v\":{}}}", i), "c", "", true), SyncQueue::Writer::Outcome::Duplicate) << id;
    // The new value is text such as "x7" where the first was the number 7, so it differs from
    // every version put before.
    EXPECT_EQ(w->put(id, fmt::format("{{\"v\":\"x{}\"}}", i), "c", "", true), SyncQueue::Writer::Outcome::Queued) << id;
    ++changed;
  }
  // P5000 is one past the last id put, so it must not be found. P3 is not a multiple of 7 and
  // still has its first data. Asking this way writes no row.
  EXPECT_FALSE(w->alreadyQueued("P" + std::to_string(kIds), "{}", ""));
  EXPECT_TRUE(w->alreadyQueued("P3", "{\"v\":3}", ""));
  w->close();
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'products'"), kIds + changed);

  // A later writer of the same pair finds the rows in the store.
  auto again = store_->begin();
  auto w2 = engine_->queue().writer(*again, "i1", "products", "INSERT", std::nullopt);
  ASSERT_TRUE(w2);
  // 14 is a multiple of 7, so its newest row holds the changed text. 15 is not, so its first data
  // still counts until the next put changes it.
  EXPECT_EQ(w2->put("P14", "{\"v\":\"x14\"}", "c", "", true), SyncQueue::Writer::Outcome::Duplicate);
  EXPECT_EQ(w2->put("P15", "{\"v\":15}", "c", "", true), SyncQueue::Writer::Outcome::Duplicate);
  EXPECT_EQ(w2->put("P15", "{\"v\":16}", "c", "", true), SyncQueue::Writer::Outcome::Queued);
}

TEST_F(QueueTest, AWriterForADeletedIntegrationMayNotCommitAndAReplacingOneClearsThePairFirst) {
  // No row is added to integrations, so i1 counts as deleted. The customers row lies outside the
  // pair and must stay.
  insert("i1", "products", "P1", "c1", "{}", "completed");
  insert("i1", "products", "P2", "c2", "{}", "error", 3);
  insert("i1", "customers", "K1", "c1");
  {
    auto tx = store_->begin();
    // Replacing deletes the pair's rows as the writer is made, whatever their status, and
    // replaced() tells how many went.
    auto w = engine_->queue().writer(*tx, "i1", "products", "INSERT", std::nullopt, /*replace=*/true);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->replaced(), 2);
    // Duplicate rule 5: the old rows are gone inside the transaction, so an
    // unchanged record is new.
    EXPECT_EQ(w->put("P1", "{}", "c1", "", true), SyncQueue::Writer::Outcome::Queued);
    // The check only reports. Keeping the rows out of the store is up to the caller, who must
    // leave the transaction uncommitted.
    auto live = w->checkIntegration();
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().message, "integração i1 não existe mais");
  }  // rolled back: the old rows stay
  // A commit would have left one product row, the one just put. Two means that both the deletion
  // and the insert were undone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'products'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 3);
}

// Duplicate rule 5, for a purged row.
TEST_F(QueueTest, UnchangedRecordIsQueuedAgainOnceItsCompletedRowWasPurged) {
  auto id = insert("i1", "products", "P1", "c1", "{}", "completed");
  {
    Lease l = store_->lease();
    // Asked before and after the deletion, so the changed answer can come only from the missing
    // row.
    EXPECT_TRUE(SyncQueue::alreadyQueued(l.db(), "i1", "products", "P1", "{}"));
    l.db().exec("DELETE FROM sync_queue WHERE id = " + std::to_string(id));
    EXPECT_FALSE(SyncQueue::alreadyQueued(l.db(), "i1", "products", "P1", "{}"));
  }
}

// Duplicate rule 1 compares bytes, whatever storage class holds them.
TEST_F(QueueTest, DataStoredAsBytesStillComparesEqual) {
  Lease l = store_->lease();
  SQLite::Statement ins(l.db(),
                        "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, checksum) "
                        "VALUES ('i1', 'products', 'P1', 'INSERT', ?, 'c1')");
  const std::string data = "{\"id\":\"P1\"}";
  // Binding a pointer with a length stores a BLOB. SQLite never treats a BLOB as equal to TEXT, so
  // a plain SQL comparison of the two would miss this match.
  ins.bind(1, data.data(), static_cast<int>(data.size()));
  ins.exec();
  EXPECT_TRUE(SyncQueue::alreadyQueued(l.db(), "i1", "products", "P1", data));
}

// ---- selection and marks -----------------------------------------------------

TEST_F(QueueTest, SelectionIsPerIntegrationOldestFirstAndOnlyOfSendableRows) {
  {
    Lease l = store_->lease();
    // An inactive integration is left out of activeIntegrations(), which the worker list below
    // checks in order.
    l.db().exec("INSERT INTO integrations VALUES ('act', 'active'), ('off', 'inactive'), ('act2', 'active')");
  }
  auto a = insert("act", "products", "P1", "c1");
  insert("act", "products", "P2", "c2", "{}", "completed");
  auto e2 = insert("act", "products", "P3", "c3", "{}", "error", 2);
  insert("act", "products", "P4", "c4", "{}", "error", 3);
  insert("off", "products", "P5", "c5");
  auto none = insert("<null>", "products", "P6", "c6");
  auto empty = insert("", "products", "P7", "c7");
  auto other = insert("act2", "products", "P8", "c8");

  auto active = engine_->queue().activeIntegrations();
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, (std::vector<std::string>{"act", "act2"}));

  // Keeps the order of the selection, since the tests below compare oldest first.
  auto ids = [&](std::string_view integ, int limit) {
    auto items = engine_->queue().GetPendingItems(integ, limit);
    EXPECT_TRUE(items) << items.error().message;
    std::vector<std::int64_t> out;
    for (const auto& it : *items) out.push_back(it.ID);
    return out;
  };
  // P2 is completed and P4 has used three tries, so only P1 and P3 remain. P3 is in error but has
  // one try left.
  EXPECT_EQ(ids("act", 100), (std::vector<std::int64_t>{a, e2}));
  EXPECT_EQ(ids("act", 1), (std::vector<std::int64_t>{a}));
  EXPECT_TRUE(ids("act", 0).empty());
  EXPECT_EQ(ids("act2", 100), (std::vector<std::int64_t>{other}));
  // An empty id asks for the rows whose integration is NULL as well as those where it is an empty
  // string.
  EXPECT_EQ(ids("", 100), (std::vector<std::int64_t>{none, empty}));
  // The two kinds of rows without an integration come interleaved, oldest first,
  // and the limit counts them together.
  auto empty2 = insert("", "products", "P9", "c9");
  auto none2 = insert("<null>", "products", "P10", "c10");
  EXPECT_EQ(ids("", 100), (std::vector<std::int64_t>{none, empty, empty2, none2}));
  EXPECT_EQ(ids("", 3), (std::vector<std::int64_t>{none, empty, empty2}));
  EXPECT_TRUE(ids("", 0).empty());

  auto items = engine_->queue().GetPendingItems("", 1);
  ASSERT_TRUE(items);
  // The oldest of these rows holds NULL, and it reaches the caller as an empty string.
  EXPECT_EQ(items->front().IntegrationID, "");
  EXPECT_FALSE(items->front().ErrorMsg.has_value());
}

TEST_F(QueueTest, MarksMoveRowsAndThreeCountedFailuresRetireARow) {
  {
    Lease l = store_->lease();
    l.db().exec("INSERT INTO integrations VALUES ('i1', 'active')");
  }
  auto ok = insert("i1", "products", "P1", "c1");
  auto bad = insert("i1", "products", "P2", "c2");
  auto control = engine_->queue().GetOrCreateSyncControl("i1", "products");
  ASSERT_TRUE(control);
  const std::int64_t okIds[] = {ok}, badIds[] = {bad};
  // The control row is passed along because it is saved in the same step as the marks.
  ASSERT_TRUE(engine_->queue().MarkItemsAsProcessed(okIds, *control));
  // Each counted failure adds one try. After the third, the row stays in the table as an error but
  // is no longer offered.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(engine_->queue().MarkItemsAsError(badIds, fmt::format("http 422 #{}", i), true));

  // The time of the mark comes from the engine's clock and is stored as UTC text with a space
  // between date and time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE status = 'completed' AND updated_at = '2025-03-10 14:05:09'"), 1);
  EXPECT_EQ(count("SELECT retry_count FROM sync_queue WHERE id = " + std::to_string(bad)), 3);
  auto items = engine_->queue().GetPendingItems("i1", 10);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());

  // A failure that counts no try keeps the row offered, with its last error.
  auto again = insert("i1", "products", "P3", "c3");
  const std::int64_t againIds[] = {again};
  // The row moves to error with 0 tries, so it can be offered without limit while such failures go
  // on.
  ASSERT_TRUE(engine_->queue().MarkItemsAsError(againIds, "timeout", false));
  items = engine_->queue().GetPendingItems("i1", 10);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().Status, "error");
  EXPECT_EQ(items->front().RetryCount, 0);
  EXPECT_EQ(items->front().ErrorMsg.value_or(""), "timeout");
  EXPECT_EQ(items->front().UpdatedAt, clock_);

  nlohmann::json j = items->front();
  EXPECT_EQ(j["error_msg"], "timeout");
  // The JSON form of the same instant uses T and Z, unlike the stored text.
  EXPECT_EQ(j["updated_at"], "2025-03-10T14:05:09Z");
  EXPECT_EQ(j["retry_count"], 0);
  // An item without an error leaves the key out of its JSON; it does not write null.
  nlohmann::json fresh = SyncQueueItem{};
  EXPECT_FALSE(fresh.contains("error_msg"));
}

// The marks change a batch whatever SQLite's limit on bound variables (lowered
// here below the batch's 25 ids), and as one change: a row refused, the last of
// the batch, leaves every other row unmarked too.
TEST_F(QueueTest, BatchMarksChangeTheWholeBatchOrNothingPastTheVariableLimit) {
  {
    Lease l = store_->lease();
    l.db().exec("INSERT INTO integrations VALUES ('i1', 'active')");
    // SQLite keeps this limit per connection, so it still holds after the lease ends. With 11
    // variables, a statement that bound each of the 25 ids separately would not prepare.
    sqlite3_limit(l.db().getHandle(), SQLITE_LIMIT_VARIABLE_NUMBER, 11);
  }
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(insert("i1", "products", fmt::format("P{}", i), "c"));
  auto control = engine_->queue().GetOrCreateSyncControl("i1", "products");
  ASSERT_TRUE(control);

  struct Case {
    const char* name;
    std::function<Result<>()> mark;
    const char* changed;  // the rows' state once the whole batch is marked
  };
  const Case cases[] = {
      {"processed", [&] { return engine_->queue().MarkItemsAsProcessed(ids, *control); },
       "status = 'completed' AND updated_at = '2025-03-10 14:05:09'"},
      {"error", [&] { return engine_->queue().MarkItemsAsError(ids, "central API returned client error: 422", true); },
       "status = 'error' AND retry_count = 1 AND error_msg = 'central API returned client error: 422' "
       "AND updated_at = '2025-03-10 14:05:09'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Lease l = store_->lease();
      // The reset runs before the trigger exists; otherwise the trigger would refuse it on the
      // last row. It is needed because the first case leaves its rows completed, and the NULL
      // times make any partial mark visible.
      l.db().exec("UPDATE sync_queue SET status = 'pending', retry_count = 0, error_msg = NULL, updated_at = NULL");
      // ABORT undoes only the statement that raised it. If a batch were marked by several
      // statements, those that already ran would survive unless one transaction held them all.
      l.db().exec(fmt::format("CREATE TRIGGER refuse BEFORE UPDATE OF status ON sync_queue WHEN OLD.id = {} "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                              ids.back()));
    }
    auto refused = c.mark();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("refused"), std::string::npos) << refused.error().message;
    // All 25 rows must be untouched, including the 24 that the trigger would have let through.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending' AND updated_at IS NULL"), 25);
    {
      Lease l = store_->lease();
      l.db().exec("DROP TRIGGER refuse");
    }
    // The same call succeeds once the trigger is gone, so a refused batch can simply be marked
    // again.
    ASSERT_TRUE(c.mark());
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sync_queue WHERE ") + c.changed), 25);
  }
}

TEST_F(QueueTest, QueueDefaultsUseDatabaseUtcTime) {
  auto id = insert("", "products", "P1", "c1");
  auto items = engine_->queue().GetPendingItems("", 10);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().ID, id);
  auto now = std::chrono::system_clock::now();
  // The creation time comes from the database, not from the engine's fixed clock, so it is
  // compared with the real time. Local time stored by mistake would be off by whole hours in most
  // zones, far beyond the five minutes allowed.
  EXPECT_LT(std::chrono::abs(items->front().CreatedAt - now), std::chrono::minutes(5));
}

// ---- removal -----------------------------------------------------------------

TEST_F(QueueTest, PurgeForIntegrationRemovesOnlyThatIntegration) {
  // The empty id is an error here, although the selection accepts it as the name for rows without
  // an integration.
  auto empty = engine_->queue().PurgeForIntegration("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "PurgeForIntegration: integrationID é obrigatório");

  insert("i1", "products", "P1", "c1");
  insert("i1", "customers", "C1", "c1", "{}", "completed");
  insert("i2", "products", "P1", "c1");
  ASSERT_TRUE(engine_->queue().GetOrCreateSyncControl("i1", "products"));
  ASSERT_TRUE(engine_->queue().GetOrCreateSyncControl("i2", "products"));

  // The count covers queue rows only, of both entity types and whatever their status. The deleted
  // control row is not included in the 2.
  auto n = engine_->queue().PurgeForIntegration("i1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE integration_id = 'i2'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_control"), 1);
  EXPECT_TRUE(logged("info", "[Purge] Integration i1: 2 items removidos da fila + sync_control limpo"));

  // An id with no rows is not an error: the result is 0 and the log line is still written.
  auto none = engine_->queue().PurgeForIntegration("nobody");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(logged("info", "[Purge] Integration nobody: 0 items removidos da fila + sync_control limpo"));
}

TEST_F(QueueTest, ClearQueueForEntityRemovesEveryStatusOfThePair) {
  // One row in each status, the last of them out of tries, and two neighbours that differ from the
  // pair in only one part of the key.
  insert("i1", "products", "P1", "c1", "{}", "completed");
  insert("i1", "products", "P2", "c2", "{}", "pending");
  insert("i1", "products", "P3", "c3", "{}", "error", 3);
  insert("i1", "customers", "C1", "c1");
  insert("i2", "products", "P1", "c1");

  // Unlike the selection, the removal does not look at the status, so the completed and the
  // retired row go too.
  auto n = engine_->queue().ClearQueueForEntity("i1", "products");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 2);
  EXPECT_TRUE(logged("info", "[ClearQueue] Removidos 3 registros (todos os status) de products para integração i1"));
  // Duplicate rule 5: with its rows gone the same record counts as new again.
  Lease l = store_->lease();
  EXPECT_FALSE(SyncQueue::alreadyQueued(l.db(), "i1", "products", "P1", "{}"));
}

TEST_F(QueueTest, ClearQueueForEntityReportsAFailure) {
  {
    Lease l = store_->lease();
    // With the table missing, the error must name the entity and reach the caller, not come back
    // as a count of 0.
    l.db().exec("DROP TABLE sync_queue");
  }
  auto n = engine_->queue().ClearQueueForEntity("i1", "products");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message.starts_with("failed to clear queue for products: ")) << n.error().message;
}

// ---- control rows ------------------------------------------------------------

TEST_F(QueueTest, ControlRowIsCreatedOnceAndAdvanced) {
  // The first call inserts the row and returns it with its id, the flags at their defaults and the
  // creation time from the engine's clock.
  auto c = engine_->queue().GetOrCreateSyncControl("i1", "products");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_GT(c->ID, 0);
  EXPECT_FALSE(c->InitialLoadDone);
  EXPECT_FALSE(c->LastSyncAt.has_value());
  EXPECT_EQ(c->RecordCount, 0);
  EXPECT_EQ(c->CreatedAt, clock_);
  nlohmann::json j = *c;
  // A sync time that is not set is left out of the JSON.
  EXPECT_FALSE(j.contains("last_sync_at"));

  c->InitialLoadDone = true;
  c->LastSyncID = 42;
  c->RecordCount = 500;
  // Moving the clock tells the times written by the update apart from the creation time.
  clock_ += std::chrono::hours(1);
  ASSERT_TRUE(engine_->queue().UpdateSyncControl(*c));
  // The update sets both times itself and writes them back to the caller's struct, so the struct
  // matches the stored row without another read.
  EXPECT_EQ(c->LastSyncAt, clock_);
  EXPECT_EQ(c->UpdatedAt, clock_);

  auto again = engine_->queue().GetOrCreateSyncControl("i1", "products");
  ASSERT_TRUE(again);
  // The same id shows that the second call found the row instead of making a new one, and the
  // values after it were read back from the store.
  EXPECT_EQ(again->ID, c->ID);
  EXPECT_TRUE(again->InitialLoadDone);
  EXPECT_EQ(again->LastSyncID, 42);
  EXPECT_EQ(again->RecordCount, 500);
  EXPECT_EQ(again->LastSyncAt, clock_);
  j = *again;
  // One hour after the fixture's 14:05:09.
  EXPECT_EQ(j["last_sync_at"], "2025-03-10T15:05:09Z");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_control"), 1);

  auto other = engine_->queue().GetOrCreateSyncControl("i1", "customers");
  ASSERT_TRUE(other);
  // The key is the integration together with the entity type, so the same integration gets a
  // second row.
  EXPECT_NE(other->ID, c->ID);
}

// ---- initial-load dispatch ---------------------------------------------------

TEST_F(QueueTest, QueueInitialLoadDispatchesByExactName) {
  RefusingErp erp;
  std::string seen;
  // The loader records the id it was given, which shows that dispatch passes the integration
  // through.
  engine_->loaders().Register("orders", [&](erp::DB&, const std::string& id, const QueueContext&) -> Result<> {
    seen = id;
    return {};
  });
  engine_->loaders().Register("products", [](erp::DB&, const std::string&, const QueueContext&) -> Result<> {
    return fail("failed to query produto: gone");
  });

  ASSERT_TRUE(engine_->loaders().QueueInitialLoad("i1", erp, "orders", ""));
  EXPECT_EQ(seen, "i1");
  // The table name is empty here, which is why the message has two spaces in a row.
  EXPECT_TRUE(logged("info", "Starting initial load for orders from table  (integration=i1)"));

  auto failed = engine_->loaders().QueueInitialLoad("i1", erp, "products", "produto");
  ASSERT_FALSE(failed);
  // A loader's error comes back as it is, with no prefix added.
  EXPECT_EQ(failed.error().message, "failed to query produto: gone");

  // Names are matched with their case, so Orders is not orders. The start line is logged all the
  // same, because it comes before the lookup of the name.
  auto unknown = engine_->loaders().QueueInitialLoad("i1", erp, "Orders", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown entity type: Orders");
  EXPECT_TRUE(logged("info", "Starting initial load for Orders from table  (integration=i1)"));

  // A known entity type without a registered loader has an error of its own, distinct from an
  // unknown name.
  auto missing = engine_->loaders().QueueInitialLoad("i1", erp, "tax_rules", "tributo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "initial load not implemented for tax_rules");

  const auto before = log_.Snapshot().size();
  auto noId = engine_->loaders().QueueInitialLoad("", erp, "orders", "");
  ASSERT_FALSE(noId);
  EXPECT_EQ(noId.error().message, "QueueInitialLoad: integrationID é obrigatório");
  // An empty integration is refused before the start line, so the log does not grow.
  EXPECT_EQ(log_.Snapshot().size(), before);
  // Adding or removing an entity type must change this number too.
  EXPECT_EQ(allEntityTypes().size(), 26u);
}

// ---- picture queue -----------------------------------------------------------

TEST_F(QueueTest, QueueImageUploadEnqueuesOncePerGuidAndFollowsTheTransaction) {
  // A null database pointer means the call is not part of a transaction, so the row is stored at
  // once.
  engine_->pictures().queueImageUpload(nullptr, "i1", "produto", "g1");
  engine_->pictures().queueImageUpload(nullptr, "i2", "pessoa", "g1");  // already queued: left as it is
  // A missing integration, entity or guid makes the call do nothing, with no error for the caller.
  // The count of 1 below covers these three calls and the repeated guid.
  engine_->pictures().queueImageUpload(nullptr, "", "produto", "g2");
  engine_->pictures().queueImageUpload(nullptr, "i1", "", "g3");
  engine_->pictures().queueImageUpload(nullptr, "i1", "produto", "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_uploads"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_uploads WHERE guid = 'g1' AND entity = 'produto' AND "
                  "integration_id = 'i1' AND status = 'pending' AND updated_at IS NOT NULL"),
            1);
  {
    auto tx = store_->begin();
    ASSERT_TRUE(tx);
    // Given the transaction's own connection, the entry shares its fate: after the rollback no
    // upload is left for a record that was never stored.
    engine_->pictures().queueImageUpload(&tx->db(), "i1", "empresa", "g4");
    tx->rollback();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_uploads WHERE guid = 'g4'"), 0);

  {
    Lease l = store_->lease();
    l.db().exec("DROP TABLE image_uploads");
  }
  // The call returns nothing, so a failure to enqueue shows only as a warning and cannot stop the
  // caller's work.
  engine_->pictures().queueImageUpload(nullptr, "i1", "produto", "g5");
  bool warned = false;
  for (const auto& e : log_.Snapshot())
    if (e.level == "warn" && e.msg.starts_with("[image-uploader] enqueue produto/g5: ")) warned = true;
  EXPECT_TRUE(warned);
}

TEST(StoredTime, ReadsTheFormsTheStoreHolds) {
  using namespace std::chrono;
  const SysTime base = sys_days{year{2025} / 3 / 10} + hours{14} + minutes{5} + seconds{9};
  EXPECT_EQ(parseStoredTime("2025-03-10 14:05:09"), base);
  EXPECT_EQ(parseStoredTime("2025-03-10T14:05:09Z"), base);
  // The offset is taken into account: 11:05:09 at three hours behind UTC is 14:05:09 UTC. Forms
  // without an offset are read as UTC.
  EXPECT_EQ(parseStoredTime("2025-03-10T11:05:09-03:00"), base);
  EXPECT_EQ(parseStoredTime("2025-03-10 14:05:09.250"), base + milliseconds{250});
  // A date alone means midnight UTC.
  EXPECT_EQ(parseStoredTime("2025-03-10"), SysTime{sys_days{year{2025} / 3 / 10}});
  EXPECT_FALSE(parseStoredTime("yesterday"));
  // A time of day has to include its seconds; without them nothing is returned.
  EXPECT_FALSE(parseStoredTime("2025-03-10 14:05"));
}

}  // namespace
}  // namespace livanto
