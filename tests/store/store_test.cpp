// The local store on real SQLite files: connection settings, the start-up schema
// statements and their tolerated failures, and the transaction lease.
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "store/store.h"
#include "support/scratch_dir.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;

// Runs the store on a scratch SQLite file, from start-up to concurrent use. The start-up tests
// call InitDatabase, often twice on one path with the file altered in between, then compare the
// logger's messages and the schema with exact expectations. The later tests take write
// transactions and read leases from several threads, and use the count of waiting readers to know
// when a thread is really queued before they release anything. The fixture holds the path and the
// log's output stream; each test makes its own logger and store.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<testing::ScratchDir>();
    dir_ = scratch_->path();
    path_ = scratch_->file("merivo.db");
  }

  // Each start that needs its own messages takes a fresh logger, so a check of the second start
  // does not see lines from the first. They all write to the same out_.
  std::unique_ptr<Logger> newLogger() {
    return std::make_unique<Logger>("", 0, Logger::Options{.out = &out_, .err = &out_});
  }

  // A failed start is recorded here and comes back as a null pointer, so the caller must still
  // assert on the result before using it.
  std::unique_ptr<Store> start(Logger& log) {
    auto s = InitDatabase(path_, log);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return s ? std::move(*s) : nullptr;
  }

  static std::vector<std::string> messages(const Logger& log, std::string_view level = "") {
    std::vector<std::string> out;
    // An empty level, the default, lets entries of every level through.
    for (auto& e : log.Snapshot())
      if (level.empty() || e.level == level) out.push_back(e.msg);
    return out;
  }

  static std::set<std::string> names(Store& s, std::string_view type) {
    auto l = s.lease();
    // Indexes that SQLite builds itself for PRIMARY KEY or UNIQUE have a NULL sql, so only those
    // made by a CREATE statement are listed.
    SQLite::Statement q(l.db(), "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' AND sql IS NOT NULL");
    q.bind(1, std::string(type));
    std::set<std::string> out;
    while (q.executeStep()) out.insert(q.getColumn(0).getString());
    return out;
  }

  static std::string schema(Store& s) {
    auto l = s.lease();
    // Joining NULL with || gives NULL, so COALESCE keeps the type and name of an automatic index
    // in the text. Ordering by name makes two snapshots comparable whatever the order of creation.
    SQLite::Statement q(l.db(), "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    std::string out;
    while (q.executeStep()) out += q.getColumn(0).getString() + "\n";
    return out;
  }

  static void exec(Store& s, const std::string& sql) {
    auto l = s.lease();
    l.db().exec(sql);
  }

  // Gives the first column of the first row as text. The two markers keep "no row" apart from "a
  // row holding NULL", and both apart from an empty string.
  static std::string one(Store& s, const std::string& sql) {
    auto l = s.lease();
    SQLite::Statement q(l.db(), sql);
    if (!q.executeStep()) return "<none>";
    return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
  }

  std::unique_ptr<testing::ScratchDir> scratch_;
  fs::path dir_;
  std::string path_;
  // A member rather than a local, so it outlives the loggers in the test bodies that hold its
  // address.
  std::ostringstream out_;
};

TEST_F(StoreTest, FreshStoreGetsTheSixTablesTenIndexesAndConnectionSettings) {
  auto log = newLogger();
  auto s = start(*log);
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::exists(path_));

  // Sets are compared whole, so a table too many fails as surely as one missing.
  EXPECT_EQ(names(*s, "table"), (std::set<std::string>{"connections", "entity_sync_log", "integrations",
                                                         "pending_invoices", "sync_logs", "sync_profiles"}));
  EXPECT_EQ(names(*s, "index"),
            (std::set<std::string>{"idx_connections_status", "idx_entity_sync_log_sync_id", "idx_integrations_connection_id",
                                   "idx_integrations_connection_database_server", "idx_sync_logs_profile_id",
                                   "idx_sync_logs_started_at", "idx_entity_sync_log_synced_at",
                                   "idx_entity_sync_log_type_status", "idx_pending_invoices_inserted",
                                   "idx_pending_invoices_integration"}));
  // WAL mode is stored in the file, while the next three settings belong to a connection. They
  // have to be asked through the store's own lease, since a separately opened connection would
  // show its own values.
  EXPECT_EQ(one(*s, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one(*s, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(one(*s, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(one(*s, "PRAGMA foreign_keys"), "1");

  // Columns added after the first release are there, in their place.
  EXPECT_EQ(one(*s, "SELECT group_concat(name, ',') FROM pragma_table_info('connections')"),
            "id,name,type,host,port,database,username,password,api_url,api_key,status,last_sync,created_at,"
            "updated_at,norvix_image_path,norvix_image_url");
  EXPECT_EQ(one(*s, "SELECT group_concat(name, ',') FROM pragma_table_info('integrations')"),
            "id,name,connection_id,database,server_url,status,last_sync,created_at,updated_at,description,poll_cursor");

  // The whole list is compared, so a fresh start must log these three lines in this order and no
  // warning.
  EXPECT_EQ(messages(*log), (std::vector<std::string>{"[CONFIG] DB path: " + path_, "Database connected successfully",
                                                      "Database migrations completed"}));
}

TEST_F(StoreTest, SecondStartChangesNothing) {
  std::string before;
  {
    auto log = newLogger();
    auto s = start(*log);
    ASSERT_TRUE(s);
    // Rows are left between the two starts so that a start-up statement which rebuilt or emptied a
    // table would show in the counts below.
    exec(*s, "INSERT INTO connections (id, name, type) VALUES ('c1', 'ERP', 'mysql')");
    exec(*s, "INSERT INTO integrations (id, name, connection_id, server_url) VALUES ('i1', 'Loja', 'c1', 'http://x')");
    before = schema(*s);
  }
  auto log = newLogger();
  auto s = start(*log);
  ASSERT_TRUE(s);
  EXPECT_EQ(schema(*s), before);
  EXPECT_EQ(one(*s, "SELECT count(*) FROM integrations"), "1");
  // The insert named no description, and one() would give "<null>" for NULL, so this shows that
  // the column defaults to an empty string.
  EXPECT_EQ(one(*s, "SELECT description FROM integrations"), "");
  EXPECT_TRUE(messages(*log, "warn").empty());
  EXPECT_EQ(messages(*log).back(), "Database migrations completed");
}

TEST_F(StoreTest, LegacySalesTableIsCopiedAsSaleRowsAndDropped) {
  {
    auto log = newLogger();
    auto s = start(*log);
    ASSERT_TRUE(s);
    // A row already present under the key of a legacy row stays as it is.
    exec(*s, "INSERT INTO entity_sync_log (integration_id, entity_type, entity_id, status, display_name) "
             "VALUES ('i1', 'sale', '30', 'faturado', 'kept')");
    // The first start has already made the current tables. Adding the old table by hand gives the
    // next start something to migrate.
    exec(*s, R"(CREATE TABLE sales_sync_log (
        integration_id TEXT, order_id INTEGER, sync_id TEXT, order_number TEXT, client_name TEXT,
        total_amount REAL, status TEXT, nf_numero TEXT, nf_chave TEXT, error_code TEXT,
        error_message TEXT, synced_at DATETIME))");
    // Order 10 has every field the copy uses, order 20 lacks the number, client and invoice key
    // and so needs fallbacks, and order 30 collides with the row inserted above.
    exec(*s, "INSERT INTO sales_sync_log VALUES "
             "('i1', 10, 's-10', 'PED-A1', 'Maria', 99.5, 'faturado', '123', 'KEY10', NULL, NULL, '2025-01-02 03:04:05'),"
             "('i1', 20, 's-20', NULL, NULL, 5, 'erro_erp', NULL, NULL, 'E1', 'falhou', '2025-01-03 00:00:00'),"
             "('i1', 30, 's-30', 'PED-X', 'Joao', 1, 'enviado', NULL, NULL, NULL, NULL, '2025-01-04 00:00:00')");
  }
  auto log = newLogger();
  auto s = start(*log);
  ASSERT_TRUE(s);
  EXPECT_EQ(names(*s, "table").count("sales_sync_log"), 0u);

  // One NULL part makes the whole joined text NULL, so this helper suits only a row with every
  // listed column filled. Order 20 has a NULL external_id and gets its own query.
  auto row = [&](const std::string& id) {
    return one(*s, "SELECT entity_type || '|' || external_id || '|' || display_name || '|' || secondary_label || '|' "
                   "|| amount || '|' || status || '|' || synced_at FROM entity_sync_log WHERE entity_id = '" + id + "'");
  };
  // The invoice key becomes external_id, the order number becomes display_name, and the client
  // name gets the prefix "Cliente: ".
  EXPECT_EQ(row("10"), "sale|KEY10|PED-A1|Cliente: Maria|99.5|faturado|2025-01-02 03:04:05");
  // Without an order number the name is built from the id, 20 giving PED-20; without a client the
  // label falls back to sync_id, s-20. The missing invoice key stays NULL.
  EXPECT_EQ(one(*s, "SELECT display_name || '|' || secondary_label || '|' || error_code || '|' || error_message "
                    "|| '|' || (external_id IS NULL) FROM entity_sync_log WHERE entity_id = '20'"),
            "PED-20|s-20|E1|falhou|1");
  // The legacy row said PED-X and enviado; neither value replaced the existing ones.
  EXPECT_EQ(one(*s, "SELECT display_name || '|' || status FROM entity_sync_log WHERE entity_id = '30'"), "kept|faturado");
  // One row was there before and two were copied, so the collision added none.
  EXPECT_EQ(one(*s, "SELECT count(*) FROM entity_sync_log"), "3");
  EXPECT_TRUE(messages(*log, "warn").empty());
}

TEST_F(StoreTest, DuplicateTrioOnlyWarnsAndTheStartGoesOn) {
  {
    auto log = newLogger();
    auto s = start(*log);
    ASSERT_TRUE(s);
    // A store from before the unique index: two integrations share connection,
    // database (NULL and '' count alike) and server URL.
    exec(*s, "DROP INDEX idx_integrations_connection_database_server");
    // With the unique index dropped above, the two integrations can be inserted. The next start
    // then tries to create the index over them and fails.
    exec(*s, "INSERT INTO connections (id, name, type) VALUES ('c1', 'ERP', 'mysql')");
    exec(*s, "INSERT INTO integrations (id, name, connection_id, database, server_url) VALUES "
             "('i1', 'A', 'c1', NULL, 'http://x'), ('i2', 'B', 'c1', '', 'http://x')");
  }
  auto log = newLogger();
  auto s = start(*log);
  ASSERT_TRUE(s);
  auto warns = messages(*log, "warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with(
      "[migrations] UNIQUE em integrations(connection_id, database, server_url) não pôde ser criado — há duplicatas "
      "do trio. Limpe manualmente. Erro: "))
      << warns[0];
  // SQLite's own reason must follow the fixed text of the warning.
  EXPECT_NE(warns[0].find("UNIQUE constraint failed"), std::string::npos) << warns[0];
  EXPECT_EQ(names(*s, "index").count("idx_integrations_connection_database_server"), 0u);
  // Later statements still ran.
  EXPECT_EQ(one(*s, "SELECT count(*) FROM pragma_table_info('connections') WHERE name = 'norvix_image_url'"), "1");
  EXPECT_EQ(messages(*log).back(), "Database migrations completed");
}

TEST_F(StoreTest, UntoleratedFailureStopsTheList) {
  {
    // The file is prepared through SQLiteCpp directly, before any start, and closed at the end of
    // the block. CREATE TABLE IF NOT EXISTS leaves a table of that name as it is, whatever its
    // columns.
    SQLite::Database db(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // A foreign table under one of our names, without the column an index needs.
    db.exec("CREATE TABLE pending_invoices (orcamento_id INTEGER PRIMARY KEY)");
  }
  auto log = newLogger();
  auto s = InitDatabase(path_, *log);
  ASSERT_FALSE(s.has_value());
  // Compared whole: the error is SQLite's message with no context added.
  EXPECT_EQ(s.error().message, "no such column: inserted_at");
  for (auto& m : messages(*log)) EXPECT_NE(m, "Database migrations completed");
}

TEST_F(StoreTest, UnopenablePathFailsWithTheDriversError) {
  auto log = newLogger();
  // SQLite can create a missing file but not missing folders, so opening fails even with
  // permission to create.
  auto s = InitDatabase((dir_ / "missing" / "folder" / "merivo.db").string(), *log);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message.find("unable to open database file"), std::string::npos) << s.error().message;
  EXPECT_EQ(messages(*log).size(), 1u);  // only the path line
}

TEST_F(StoreTest, DeletingAConnectionCascadesThroughForeignKeys) {
  auto log = newLogger();
  auto s = start(*log);
  ASSERT_TRUE(s);
  // c2 and its integration are there to show that the delete reaches only what hangs from c1.
  exec(*s, "INSERT INTO connections (id, name, type) VALUES ('c1', 'ERP', 'mysql'), ('c2', 'Other', 'mysql')");
  exec(*s, "INSERT INTO integrations (id, name, connection_id, server_url) VALUES ('i1', 'A', 'c1', 'u'), ('i2', 'B', 'c2', 'u')");
  exec(*s, "INSERT INTO sync_profiles (id, connection_id, name) VALUES ('p1', 'c1', 'P')");
  exec(*s, "INSERT INTO sync_logs (profile_id, status) VALUES ('p1', 'ok')");
  // One delete works through two levels: c1 takes i1 and p1 with it, and p1 takes its log row.
  // SQLite does this only on a connection with foreign_keys on.
  exec(*s, "DELETE FROM connections WHERE id = 'c1'");
  EXPECT_EQ(one(*s, "SELECT group_concat(id) FROM integrations"), "i2");
  EXPECT_EQ(one(*s, "SELECT count(*) FROM sync_profiles"), "0");
  EXPECT_EQ(one(*s, "SELECT count(*) FROM sync_logs"), "0");
}

TEST_F(StoreTest, TransactionCommitsOrRollsBackOnTheLeasedConnection) {
  auto log = newLogger();
  auto s = start(*log);
  ASSERT_TRUE(s);
  {
    auto tx = s->begin();
    ASSERT_TRUE(tx);
    tx->db().exec("INSERT INTO connections (id, name, type) VALUES ('gone', 'x', 'mysql')");
  }  // destroyed without commit
  {
    auto tx = s->begin();
    ASSERT_TRUE(tx);
    tx->db().exec("INSERT INTO connections (id, name, type) VALUES ('kept', 'x', 'mysql')");
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());  // a finished transaction says so
  }
  // The second begin() also shows that the abandoned transaction gave its write connection back.
  EXPECT_EQ(one(*s, "SELECT group_concat(id) FROM connections"), "kept");
}

// A reader's long transaction holds the write connection; reads go past it and
// see only what was committed before it.
TEST_F(StoreTest, ReadsSeeTheCommittedStateWhileAWriteTransactionIsOpen) {
  auto log = newLogger();
  auto s = start(*log);
  ASSERT_TRUE(s);
  exec(*s, "INSERT INTO connections (id, name, type) VALUES ('before', 'x', 'mysql')");
  // Each call takes a new read lease and drops it on return, so a call after the commit can see
  // the new row. The inner ORDER BY keeps the joined ids in a fixed order.
  auto readIds = [&] {
    auto r = s->read();
    SQLite::Statement q(r.db(), "SELECT group_concat(id) FROM (SELECT id FROM connections ORDER BY id)");
    q.executeStep();
    return textCol(q, 0);
  };
  auto tx = s->begin();
  ASSERT_TRUE(tx);
  tx->db().exec("INSERT INTO connections (id, name, type) VALUES ('during', 'x', 'mysql')");
  // From the thread that holds the write lease, and from others at once.
  EXPECT_EQ(readIds(), "before");
  std::vector<std::future<std::string>> others;
  // Twice as many readers as read connections, so some may have to wait for another to finish, and
  // they too must see the state before the commit.
  for (int i = 0; i < 2 * Store::kReadConnections; ++i) others.push_back(std::async(std::launch::async, readIds));
  for (auto& f : others) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), "before");
  }
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(readIds(), "before,during");
}

TEST_F(StoreTest, NothingCanBeWrittenThroughARead) {
  auto log = newLogger();
  auto s = start(*log);
  ASSERT_TRUE(s);
  auto r = s->read();
  try {
    r.db().exec("INSERT INTO connections (id, name, type) VALUES ('x', 'x', 'mysql')");
    // ADD_FAILURE records the failure and does not throw by default, so the catch below does not
    // mistake it for SQLite's refusal.
    ADD_FAILURE() << "a read connection accepted a write";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("readonly database"), std::string::npos) << e.what();
  }
  EXPECT_EQ(one(*s, "SELECT count(*) FROM connections"), "0");
}

// Waits for `cond`, at most 10 s; false when it never held.
template <class Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more look, for a condition that came true during the last sleep.
  return cond();
}

// The dashboard's reads (under YieldingReads) never take the last free read
// connection, and when both kinds wait for one the other reader goes first.
TEST_F(StoreTest, YieldingReadsLeaveAConnectionAndGoLast) {
  auto log = newLogger();
  auto s = start(*log);
  ASSERT_TRUE(s);
  std::vector<ReadLease> held;
  {
    YieldingReads dashboard;
    // Takes all read connections but one; if there were 4, this would hold 3. The leases go into a
    // vector outside the block, so they stay held after the yielding scope ends.
    for (int i = 0; i + 1 < Store::kReadConnections; ++i) held.push_back(s->read());
  }
  // Every yielding reader beyond that waits, while another reader is served at once.
  auto yielding = std::async(std::launch::async, [&] {
    // Created inside the task because the read that should yield runs on that thread.
    YieldingReads dashboard;
    auto r = s->read();
    return true;
  });
  // Makes sure the yielding reader is already queued before the other one starts; otherwise the
  // other could finish first and prove nothing.
  ASSERT_TRUE(eventually([&] { return s->readWaiters() == 1; }));
  auto other = std::async(std::launch::async, [&] { return s->read().db().execAndGet("SELECT 1").getInt(); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), 1);
  // A zero wait only asks for the state. The other reader has returned its connection, so one is
  // free again, and the yielding reader still must not take it.
  EXPECT_EQ(yielding.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Now two are free, so the yielding reader can take one and still leave one.
  held.pop_back();
  ASSERT_EQ(yielding.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Every connection taken; a yielding reader and another one wait: the one
  // given back goes to the other reader, the next to the yielding one.
  held.clear();
  // This thread is not under YieldingReads here, so it may take the last connection too.
  for (int i = 0; i < Store::kReadConnections; ++i) held.push_back(s->read());
  std::vector<std::string> order;
  std::mutex orderMu;
  const auto reader = [&](bool yields, std::string name) {
    // The flag and the name are copied because reader() has returned by the time the task may use
    // them. The rest is captured by reference and lives in the test body.
    return std::async(std::launch::async, [&, yields, name] {
      std::optional<YieldingReads> dashboard;
      // Held in an optional of the task's scope, so that when it is set it covers the read that
      // follows.
      if (yields) dashboard.emplace();
      auto r = s->read();
      std::lock_guard lk(orderMu);
      // The name is recorded while the lease r is still held, so no one can receive this same
      // connection before the order is noted.
      order.push_back(name);
      return r.db().execAndGet("SELECT 1").getInt();
    });
  };
  auto last = reader(true, "dashboard");
  // The dashboard is queued first on purpose: if connections went by order of arrival, it would
  // win and the final check would fail.
  ASSERT_TRUE(eventually([&] { return s->readWaiters() == 1; }));
  auto first = reader(false, "uploader");
  ASSERT_TRUE(eventually([&] { return s->readWaiters() == 2; }));
  held.pop_back();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The uploader's connection comes back when it ends, but that alone is the last free one. This
  // second release lets the dashboard go on.
  held.pop_back();
  ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"uploader", "dashboard"}));
}

// Under a ReadTogether the thread's reads share one connection, kept from the
// first read to the end of the scope: a reader waiting for a connection meanwhile
// gets it only then. An inner ReadTogether changes nothing.
TEST_F(StoreTest, ReadsTogetherShareOneConnectionUntilTheScopeEnds) {
  auto log = newLogger();
  auto s = start(*log);
  ASSERT_TRUE(s);
  std::vector<ReadLease> held;
  // One connection stays free, the one the scope below will take and keep.
  for (int i = 0; i + 1 < Store::kReadConnections; ++i) held.push_back(s->read());
  // Declared outside the scope because the destructor of a future from std::async waits for its
  // task. Inside, it would wait for a connection that the scope itself is holding.
  std::future<SQLite::Database*> waiting;
  {
    ReadTogether together;
    SQLite::Database* first = nullptr;
    {
      auto r = s->read();
      // The address identifies the connection, so later leases can be compared with it.
      first = &r.db();
      EXPECT_EQ(r.db().execAndGet("SELECT 1").getInt(), 1);
    }
    // The connection stays with the scope though its lease is gone.
    waiting = std::async(std::launch::async, [&] { return &s->read().db(); });
    // All the other connections are in held, so a queued reader means that the scope still keeps
    // the last one.
    ASSERT_TRUE(eventually([&] { return s->readWaiters() == 1; }));
    {
      ReadTogether inner;
      auto a = s->read();
      auto b = s->read();
      // Both leases are alive at once while no connection is free, so they can only be sharing the
      // scope's own.
      EXPECT_EQ(&a.db(), first);
      EXPECT_EQ(&b.db(), first);
    }
    // The end of the inner scope must not give the connection back; that is left to the outer one.
    EXPECT_EQ(s->readWaiters(), 1);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Only rethrows what the task may have thrown; the pointer itself is not used, as its lease has
  // ended.
  waiting.get();
  EXPECT_EQ(s->readWaiters(), 0);
}

// A load's commits leave far more than the copy's mark in the WAL: each is copied
// into the file off the write connection, the WAL starts again rather than
// growing by every commit, and what was committed is there after a restart.
TEST_F(StoreTest, LargeCommitsAreCopiedIntoTheFileOffTheWriteConnection) {
  auto log = newLogger();
  auto s = start(*log);
  ASSERT_TRUE(s);
  exec(*s, "CREATE TABLE bulk (b BLOB NOT NULL)");
  // Rows of close to a page each, a little past the mark per commit.
  const int rows = WalCheckpointer::kPages + WalCheckpointer::kPages / 8;
  auto commitBulk = [&] {
    auto tx = s->begin();
    ASSERT_TRUE(tx);
    // Random bytes of 3000 each: two do not fit in a page of 4096, so each row adds about one page
    // to the log.
    SQLite::Statement ins(tx->db(), "INSERT INTO bulk (b) VALUES (randomblob(3000))");
    for (int i = 0; i < rows; ++i) {
      ins.exec();
      // A statement that has run must be reset before it can run again.
      ins.reset();
    }
    ASSERT_TRUE(tx->commit());
  };
  auto caughtUp = [&](std::uint64_t n) {
    // Polls every 5 ms for up to 60 s, since the copy is made apart from the commit and may finish
    // after commit() returns. The line after the loop looks once more.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
      if (s->walCopy().caughtUp() >= n) return true;
    return s->walCopy().caughtUp() >= n;
  };
  commitBulk();
  ASSERT_TRUE(caughtUp(1));
  // Size of the log after one commit and its copy, the yardstick for the second round.
  const auto firstWal = fs::file_size(path_ + "-wal");
  // In WAL mode a commit goes to the log first, so the main file reaches the size of the blobs
  // only once they have been copied into it.
  EXPECT_GE(fs::file_size(path_), static_cast<std::uintmax_t>(rows) * 3000);
  commitBulk();
  ASSERT_TRUE(caughtUp(2));
  // Had the log simply grown, it would be about twice firstWal. A quarter of slack allows for
  // small differences between the two commits while still telling reuse from growth.
  EXPECT_LE(fs::file_size(path_ + "-wal"), firstWal + firstWal / 4);
  EXPECT_GE(fs::file_size(path_), static_cast<std::uintmax_t>(2 * rows) * 3000);

  // The first store is closed before the same path is opened again, so the count below comes from
  // a real restart.
  s.reset();
  auto again = start(*log);
  ASSERT_TRUE(again);
  EXPECT_EQ(one(*again, "SELECT count(*) FROM bulk"), std::to_string(2 * rows));
}

}  // namespace
}  // namespace livanto
