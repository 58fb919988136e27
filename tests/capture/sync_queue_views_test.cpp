// The queue's read side against plain counts of the same rows: after every way
// the queue's rows are written (the readers' inserts, rows inserted by other
// means, the uploader's marks (one that holds another integration's rows
// among them), retries until a row is retired, the purge,
// clearing an entity type, a replacing re-read, the purge and the delete of an
// integration, a store from before the counts or from before the watermark's
// bulk flag, the reset, the reset route and a numbering that starts again),
// every count the views give equals a COUNT(*) over sync_queue, so a faster
// count never gives another answer.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "admin/reset_route.h"
#include "capture/cdc_engine.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

using Counts = std::map<std::string, std::int64_t>;

class QueueCounts : public ::testing::Test {
 protected:
  void SetUp() override {
    exec("INSERT INTO connections (id, name, type) VALUES ('c1', 'erp', 'mysql')");
    for (const char* id : {"i1", "i2", "i3"})
      exec(fmt::format("INSERT INTO integrations (id, name, connection_id, server_url, status) VALUES ('{0}', '{0}', "
                       "'c1', 'http://central/{0}', 'active')",
                       id));
    ASSERT_TRUE(cdc.SetupCDCTables());
  }

  void exec(const std::string& sql) {
    auto l = ts.store().lease();
    l.db().exec(sql);
  }

  std::vector<std::int64_t> ids(const std::string& where, int limit = -1) {
    auto l = ts.store().lease();
    SQLite::Statement q(l.db(), fmt::format("SELECT id FROM sync_queue WHERE {} ORDER BY id LIMIT {}", where, limit));
    std::vector<std::int64_t> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
    return out;
  }

  // Rows through the readers' writer, in one transaction, as a load queues them.
  void put(const std::string& integ, const std::string& entity, int n, bool replace = false) {
    auto tx = ts.store().begin();
    ASSERT_TRUE(tx);
    auto w = cdc.queue().writer(*tx, integ, entity, kChangeInsert, std::string("2026-03-01 10:00:00"), replace);
    ASSERT_TRUE(w) << w.error().message;
    for (int i = 0; i < n; ++i) {
      const int k = ++serial_;
      ASSERT_EQ(w->put(fmt::format("{}-{}", entity, k), fmt::format(R"({{"n":{}}})", k), "c", "", false),
                SyncQueue::Writer::Outcome::Queued);
    }
    w->close();
    ASSERT_TRUE(tx->commit());
  }

  // Rows of any shape, as older releases, the ERP side and tests have written them.
  void raw(const std::string& integ, const std::string& entity, const std::string& status, const std::string& created,
           int n) {
    for (int i = 0; i < n; ++i)
      exec(fmt::format("INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, status, "
                       "created_at) VALUES ({}, '{}', 'r{}', 'UPDATE', '{{}}', {}, {})",
                       integ == "<null>" ? "NULL" : "'" + integ + "'", entity, ++serial_,
                       status == "<null>" ? "NULL" : "'" + status + "'",
                       created.empty() ? "CURRENT_TIMESTAMP" : "'" + created + "'"));
  }

  void completeOf(const std::string& integ, const std::string& entity, int n) {
    auto batch =
        ids(fmt::format("integration_id = '{}' AND entity_type = '{}' AND status != 'completed'", integ, entity), n);
    auto control = cdc.queue().GetOrCreateSyncControl(integ, entity);
    ASSERT_TRUE(control);
    ASSERT_TRUE(cdc.queue().MarkItemsAsProcessed(batch, *control));
  }

  void failOf(const std::string& where, bool countTry) {
    ASSERT_TRUE(cdc.queue().MarkItemsAsError(ids(where), "HTTP 422", countTry));
  }

  Counts plainBy(const std::string& column, const std::string& integ, const std::string& entity) {
    std::string sql = fmt::format("SELECT COALESCE({0}, ''), COUNT(*) FROM sync_queue WHERE 1=1", column);
    if (!integ.empty()) sql += " AND integration_id = '" + integ + "'";
    if (!entity.empty()) sql += " AND entity_type = '" + entity + "'";
    auto l = ts.store().lease();
    SQLite::Statement q(l.db(), sql + " GROUP BY 1");
    Counts out;
    while (q.executeStep()) out[q.getColumn(0).getString()] += q.getColumn(1).getInt64();
    return out;
  }

  std::int64_t plain(const std::string& sql) {
    auto l = ts.store().lease();
    return l.db().execAndGet(sql).getInt64();
  }

  // The counts by their whole key, creation day included, against a plain GROUP BY.
  void expectKeysMatchQueue() {
    const auto byKey = [&](const std::string& sql) {
      std::map<std::string, std::int64_t> out;
      auto l = ts.store().lease();
      SQLite::Statement q(l.db(), sql);
      while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
      return out;
    };
    EXPECT_EQ(byKey("SELECT integration_id || '|' || unowned || '|' || entity_type || '|' || status || '|' || "
                    "created_day, SUM(rows) FROM sync_queue_tally GROUP BY 1 HAVING SUM(rows) != 0"),
              byKey("SELECT COALESCE(integration_id, '') || '|' || (integration_id IS NULL) || '|' || entity_type || "
                    "'|' || COALESCE(status, '') || '|' || COALESCE(date(created_at), ''), COUNT(*) FROM sync_queue "
                    "GROUP BY 1"));
  }

  // Named changes of the queue, each followed by every count against the plain ones.
  using Steps = std::vector<std::pair<std::string, std::function<void()>>>;
  void runSteps(const Steps& steps) {
    for (const auto& [name, step] : steps) {
      SCOPED_TRACE("after " + name);
      step();
      expectCountsMatchQueue();
      if (HasFatalFailure()) return;
    }
  }

  // Every count of the views, under every filter, against the plain counts.
  void expectCountsMatchQueue() {
    expectKeysMatchQueue();
    SyncQueueViews& views = cdc.views();
    for (const std::string integ : {"", "i1", "i2", "i3", "nobody"}) {
      for (const std::string entity : {"", "products", "customers", "orders"}) {
        SCOPED_TRACE(fmt::format("integration '{}', entity type '{}'", integ, entity));
        for (auto [column, name] : {std::pair{QueueCountColumn::Status, "status"},
                                    std::pair{QueueCountColumn::EntityType, "entity_type"}}) {
          Counts got;
          ASSERT_TRUE(views.CountQueueBy(column, integ, entity, got));
          EXPECT_EQ(got, plainBy(name, integ, entity)) << name;
        }
        if (integ.empty() || entity.empty()) continue;
        const std::string pair = fmt::format("integration_id = '{}' AND entity_type = '{}'", integ, entity);
        EXPECT_EQ(*views.countPending(integ, entity),
                  plain("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending' AND " + pair));
        EXPECT_EQ(*views.countRows(integ, entity), plain("SELECT COUNT(*) FROM sync_queue WHERE " + pair));
      }
      expectListingMatchesQueue(integ);
      if (integ.empty()) continue;
      SCOPED_TRACE("integration " + integ);
      const std::string owned = fmt::format("(integration_id = '{}' OR integration_id IS NULL)", integ);
      auto status = views.statusCounts(integ);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->pending, plain("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending' AND " + owned));
      EXPECT_EQ(status->completedToday, plain("SELECT COUNT(*) FROM sync_queue WHERE status = 'completed' AND "
                                              "DATE(created_at) = DATE('now') AND " +
                                              owned));
      EXPECT_EQ(status->errors, plain("SELECT COUNT(*) FROM sync_queue WHERE status = 'error' AND " + owned));
      expectSummariesMatchQueue(integ);
    }
  }

  // The listing finds its groups in the counts: it still lists every row.
  void expectListingMatchesQueue(const std::string& integ) {
    auto rows = cdc.views().ListQueueRows(QueueFilter{.IntegrationID = integ, .EntityType = "", .Status = ""}, 500);
    ASSERT_TRUE(rows);
    std::vector<std::int64_t> got;
    for (const auto& r : *rows) got.push_back(r.ID);
    std::vector<std::int64_t> expected;
    auto l = ts.store().lease();
    SQLite::Statement q(l.db(), fmt::format("SELECT id FROM sync_queue WHERE {} ORDER BY updated_at DESC, id DESC "
                                            "LIMIT 500",
                                            integ.empty() ? "1=1" : "integration_id = '" + integ + "'"));
    while (q.executeStep()) expected.push_back(q.getColumn(0).getInt64());
    EXPECT_EQ(got, expected) << "listing of '" << integ << "'";
  }

  // The consistency check's groups, as a plain GROUP BY gives them.
  void expectSummariesMatchQueue(const std::string& integ) {
    auto got = cdc.views().entitySummaries(integ);
    ASSERT_TRUE(got);
    auto l = ts.store().lease();
    SQLite::Statement q(l.db(),
                        "SELECT entity_type, COUNT(*), COUNT(CASE WHEN status = 'pending' THEN 1 END), "
                        "COUNT(CASE WHEN status = 'completed' THEN 1 END), COUNT(CASE WHEN status = 'error' THEN 1 "
                        "END), MAX(created_at) FROM sync_queue WHERE integration_id = ? GROUP BY entity_type "
                        "ORDER BY entity_type");
    q.bind(1, integ);
    std::size_t i = 0;
    for (; q.executeStep(); ++i) {
      ASSERT_LT(i, got->size());
      const QueueEntitySummary& s = (*got)[i];
      EXPECT_EQ(s.entityType, q.getColumn(0).getString());
      EXPECT_EQ(s.total, q.getColumn(1).getInt64()) << s.entityType;
      EXPECT_EQ(s.pending, q.getColumn(2).getInt64()) << s.entityType;
      EXPECT_EQ(s.completed, q.getColumn(3).getInt64()) << s.entityType;
      EXPECT_EQ(s.errors, q.getColumn(4).getInt64()) << s.entityType;
      EXPECT_EQ(s.newestCreatedAt, optTextCol(q, 5)) << s.entityType;
    }
    EXPECT_EQ(i, got->size());
  }

  testsupport::TempStore ts;
  CDCEngine cdc{ts.store(), ts.logger()};
  IntegrationManager integrations{ts.store(), ts.logger()};
  int serial_ = 0;
};

TEST_F(QueueCounts, EveryWayOfWritingKeepsTheCountsOfAPlainCount) {
  const Steps steps = {
      {"an empty queue", [] {}},
      {"the readers' inserts",
       [&] {
         put("i1", "products", 40);
         put("i1", "customers", 25);
         put("i2", "products", 30);
         put("i3", "orders", 5);
         put("", "products", 3);
       }},
      {"rows of any shape: without an integration, without a status, of other days",
       [&] {
         raw("<null>", "products", "pending", "", 4);
         raw("<null>", "customers", "error", "", 2);
         raw("i1", "products", "<null>", "", 1);
         raw("i1", "products", "completed", "2001-01-01 08:00:00", 6);
         raw("i2", "customers", "completed", "2001-01-02 23:59:59", 3);
         raw("i2", "products", "completed", "ontem", 2);
         raw("i1", "customers", "pending", "2026-03-01T14:05:09-03:00", 2);
       }},
      {"a writer's rows after rows of its own pair and status from another day",
       [&] {
         put("i1", "orders", 0);  // the rows before counted, so these are the only new ones
         raw("i1", "products", "pending", "2001-01-05 08:00:00", 2);
         put("i1", "products", 3);
       }},
      {"the uploader's marks",
       [&] {
         completeOf("i1", "products", 15);
         completeOf("i2", "products", 30);
         completeOf("", "products", 1);
       }},
      {"a batch marked for one integration that holds another's rows",
       [&] {
         auto batch = ids("integration_id = 'i3' AND status = 'pending'", 3);
         auto control = cdc.queue().GetOrCreateSyncControl("i1", "orders");
         ASSERT_TRUE(control);
         ASSERT_TRUE(cdc.queue().MarkItemsAsProcessed(batch, *control));
         EXPECT_EQ(plain("SELECT COUNT(*) FROM sync_queue WHERE integration_id = 'i3' AND status = 'completed'"), 0);
       }},
      {"refusals counted and outages not",
       [&] {
         failOf("integration_id = 'i1' AND entity_type = 'customers' AND status = 'pending' AND id % 2 = 0", true);
         failOf("integration_id = 'i3' AND status = 'pending'", false);
       }},
      {"retries until retired, then delivered",
       [&] {
         for (int k = 0; k < 3; ++k) failOf("integration_id = 'i1' AND entity_type = 'customers' AND status = 'error'", true);
         completeOf("i3", "orders", 2);
       }},
      {"the purge of old completed rows", [&] { ASSERT_TRUE(cdc.queue().PurgeCompletedOlderThan(7)); }},
      {"clearing one entity type", [&] { ASSERT_TRUE(cdc.queue().ClearQueueForEntity("i2", "customers")); }},
      {"a replacing re-read", [&] { put("i1", "products", 12, true); }},
      {"the purge of an integration", [&] { ASSERT_TRUE(cdc.queue().PurgeForIntegration("i3")); }},
      {"the delete of an integration", [&] { ASSERT_TRUE(cdc.queue().DeleteIntegration(integrations, "i2")); }},
      {"rows deleted by a statement of another writer", [&] { exec("DELETE FROM sync_queue WHERE id % 3 = 0"); }},
      {"a store from before the counts",
       [&] {
         exec("DROP VIEW sync_queue_tally; DROP TRIGGER sync_queue_counts_delete; DROP TABLE sync_queue_counts; "
              "DROP TABLE sync_queue_counted");
         put("i1", "orders", 4);
         ASSERT_TRUE(cdc.SetupCDCTables());
         completeOf("i1", "orders", 2);
       }},
      {"a store whose watermark is from before its bulk flag, with that release's trigger",
       [&] {
         exec("DROP VIEW sync_queue_tally; DROP TRIGGER sync_queue_counts_delete; CREATE TABLE old_counted AS SELECT "
              "through FROM sync_queue_counted; DROP TABLE sync_queue_counted; ALTER TABLE old_counted RENAME TO "
              "sync_queue_counted; CREATE TRIGGER sync_queue_counts_delete AFTER DELETE ON sync_queue WHEN OLD.id <= "
              "(SELECT through FROM sync_queue_counted) BEGIN UPDATE sync_queue_counts SET rows = rows - 1 WHERE "
              "(integration_id, unowned, entity_type, status, created_day) = (COALESCE(OLD.integration_id, ''), "
              "OLD.integration_id IS NULL, OLD.entity_type, COALESCE(OLD.status, ''), COALESCE(date(OLD.created_at), "
              "'')); END");
         ASSERT_TRUE(cdc.SetupCDCTables());
         EXPECT_EQ(plain("SELECT bulk FROM sync_queue_counted"), 0);
         put("i1", "orders", 3, true);  // a delete of SyncQueue's own, past the old trigger
       }},
      {"the reset", [&] { exec("DELETE FROM sync_queue"); }},
      {"inserts after the reset, numbered from 1 again",
       [&] {
         exec("DELETE FROM sqlite_sequence WHERE name = 'sync_queue'");
         raw("i1", "customers", "pending", "", 2);
         put("i1", "products", 3);
         completeOf("i1", "products", 1);
       }},
  };
  runSteps(steps);
}

// The newest creation time of a type is kept beside its counts: taking away the
// row that had it (delivered and purged, deleted by another writer, its type
// cleared and queued again with older rows) leaves the newest of the rows that
// are left, as a plain MAX(created_at) gives it. Every row here is older than
// the purge's week, the newest of each type queued first.
TEST_F(QueueCounts, TheNewestCreationTimeOfATypeOutlivesItsNewestRow) {
  const auto fold = [&] { put("i1", "orders", 0); };  // a writer's close folds every new row
  const Steps steps = {
      {"old rows, counted",
       [&] {
         raw("i1", "products", "pending", "2001-01-01 09:00:00", 1);
         raw("i1", "products", "pending", "2001-01-01 08:00:00", 2);
         raw("i1", "customers", "pending", "2001-01-02 10:00:00", 1);
         raw("i1", "customers", "pending", "2001-01-02 07:00:00", 1);
         raw("i2", "products", "pending", "2001-01-03 10:00:00", 1);
         raw("i2", "products", "pending", "2001-01-03 06:00:00", 1);
         fold();
       }},
      {"the newest row delivered", [&] { completeOf("i1", "products", 1); }},
      {"and purged", [&] { ASSERT_TRUE(cdc.queue().PurgeCompletedOlderThan(7)); }},
      {"the newest row of another type deleted by another writer",
       [&] { exec("DELETE FROM sync_queue WHERE entity_type = 'customers' AND created_at = '2001-01-02 10:00:00'"); }},
      {"and the next fold", fold},
      {"a type cleared, then queued again with older rows of the same day",
       [&] {
         ASSERT_TRUE(cdc.queue().ClearQueueForEntity("i2", "products"));
         raw("i2", "products", "pending", "2001-01-03 05:00:00", 1);
         fold();
       }},
      {"counts from before the newest time",
       [&] {
         exec("DROP VIEW sync_queue_tally; DROP TRIGGER sync_queue_counts_delete; ALTER TABLE sync_queue_counts DROP "
              "COLUMN newest");
         ASSERT_TRUE(cdc.SetupCDCTables());
       }},
  };
  runSteps(steps);
  if (HasFatalFailure()) return;
  EXPECT_EQ(plain("SELECT COUNT(*) FROM sync_queue WHERE entity_type != 'orders'"), 4);
  // Folded since the deletes: the counts alone answer again, no type's rows walked.
  EXPECT_EQ(plain("SELECT COUNT(*) FROM sync_queue_stale"), 0);
}

// The reset route empties the queue with the rest of the agent's state: the
// counts follow, and the rows queued after it are counted from the first.
TEST_F(QueueCounts, TheResetRouteLeavesTheCountsOfAPlainCount) {
  put("i1", "products", 20);
  put("i2", "customers", 10);
  raw("<null>", "orders", "error", "2001-01-01 08:00:00", 3);
  completeOf("i1", "products", 12);
  failOf("integration_id = 'i2' AND id % 2 = 0", true);
  expectCountsMatchQueue();
  ASSERT_TRUE(admin::resetLocalState(integrations, ts.logger()));
  EXPECT_EQ(plain("SELECT COUNT(*) FROM sync_queue"), 0);
  expectCountsMatchQueue();
  put("i1", "products", 4);
  raw("i3", "orders", "pending", "", 2);
  completeOf("i1", "products", 1);
  expectCountsMatchQueue();
}

// A key whose rows are all gone is no group: it is not shown, and the purge
// drops it.
TEST_F(QueueCounts, KeysWithoutRowsAreNotShownAndThePurgeDropsThem) {
  put("i1", "products", 3);
  completeOf("i1", "products", 3);
  Counts byStatus;
  ASSERT_TRUE(cdc.views().CountQueueBy(QueueCountColumn::Status, "i1", "", byStatus));
  EXPECT_EQ(byStatus, (Counts{{"completed", 3}}));
  ASSERT_TRUE(cdc.queue().ClearQueueForEntity("i1", "products"));
  auto summaries = cdc.views().entitySummaries("i1");
  ASSERT_TRUE(summaries);
  EXPECT_TRUE(summaries->empty());
  EXPECT_EQ(plain("SELECT COUNT(*) FROM sync_queue_counts WHERE rows = 0"), 2);
  ASSERT_TRUE(cdc.queue().PurgeCompletedOlderThan(7));
  EXPECT_EQ(plain("SELECT COUNT(*) FROM sync_queue_counts"), 0);
}

}  // namespace
}  // namespace livanto
