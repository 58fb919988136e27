// The deletion drain against the fixture ERP's deletion log: tombstones, the safe
// watermark that waits for delivery, the held-watermark warning.
#include "capture/deletion_drain.h"

#include <gtest/gtest.h>

#include <map>

#include <algorithm>

#include <fmt/format.h>

#include "capture/trigger_installer.h"
#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

// The places take the source table, the watermark being held and the highest log id: produto, 0
// and 3 when three rows are logged and none is delivered.
constexpr const char* kHeld =
    "[deletion-drain] {}: watermark segurado em {} (log vai até {}) — há tombstone não entregue; reprocessa a cada "
    "tick até a entrega";

class Drain : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
    // The log table is not part of the ERP schema loaded above, so it has to be created before a
    // test logs rows or installs the deletion triggers.
    auto t = engine_->ensureDeletionLogTable(*erp_);
    ASSERT_TRUE(t) << t.error().message;
  }
  // Runs one tick and returns the number of tombstones queued. ASSERT_TRUE needs a void function,
  // so a failed drain is reported with EXPECT_TRUE and gives -1, a count no test expects.
  std::int64_t drain(const std::string& integration = "int-1") {
    auto n = drainQuarnDeletionLog(*engine_, integration, *erp_);
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : -1;
  }
  // Writes log rows directly, without triggers or real deletions, so a test can choose ids that
  // are malformed or empty. One INSERT keeps them in the order given.
  void logRows(std::string_view table, std::vector<std::string> ids) {
    std::string sql = "INSERT INTO _quarn_deletion_log (source_table, external_id) VALUES ";
    for (std::size_t i = 0; i < ids.size(); ++i) sql += fmt::format("{}('{}', '{}')", i ? "," : "", table, ids[i]);
    erpExec(sql);
  }
  // The uploader's mark after the central service accepted the rows.
  void complete(std::string_view where = "1 = 1") {
    // The marks are made per integration because each call takes one control carrying one
    // IntegrationID. The condition is pasted into the SQL as it stands, so it must be a valid
    // expression over sync_queue columns.
    std::map<std::string, std::vector<std::int64_t>> idsByIntegration;
    {
      // The lease and the open SELECT end with this block, before the queue is asked to mark
      // anything.
      auto l = store_->lease();
      SQLite::Statement q(
          l.db(), fmt::format("SELECT id, integration_id FROM sync_queue WHERE status = 'pending' AND {}", where));
      while (q.executeStep()) idsByIntegration[q.getColumn(1).getString()].push_back(q.getColumn(0).getInt64());
    }
    for (const auto& [integration, ids] : idsByIntegration) {
      SyncControl control;  // no control row: the marks alone matter here
      control.IntegrationID = integration;
      ASSERT_TRUE(engine_->queue().MarkItemsAsProcessed(ids, control));
    }
  }
  // No row gives nullopt, which is not the same as 0: a watermark of 0 is stored when the very
  // first log row is still waiting for delivery.
  std::optional<std::int64_t> watermark(std::string_view table, std::string_view integration = "int-1") {
    auto l = store_->lease();
    SQLite::Statement q(l.db(), "SELECT last_log_id FROM quarn_deletion_watermark WHERE integration_id = ? AND "
                                "source_table = ?");
    // SQLiteCpp copies a bound std::string, so the temporary may end with the statement; a
    // string_view also need not be null-terminated.
    q.bind(1, std::string(integration));
    q.bind(2, std::string(table));
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt64();
  }
  std::vector<std::string> warnings() { return logLines("warn"); }
};

TEST(Tombstone, CompositeKeysAndTheirCount) {
  const auto& sources = deletionSources();
  ASSERT_EQ(sources.size(), 20u);
  // The table must be among the sources, since the iterator is dereferenced as it comes.
  auto find = [&](std::string_view t) {
    return *std::find_if(sources.begin(), sources.end(), [&](auto& s) { return s.SourceTable == t; });
  };
  EXPECT_EQ(*buildTombstoneFromLog(find("produto"), "ABC"), R"({"active":false,"external_id":"ABC"})");
  // A composite id is split at its colons and each part fills its own field, while external_id
  // keeps the whole text: T1:E1 gives price table T1 and company E1.
  EXPECT_EQ(*buildTombstoneFromLog(find("tabela_preco_empresa"), "T1:E1"),
            R"({"active":false,"company_external_id":"E1","external_id":"T1:E1","price_table_external_id":"T1"})");
  auto bad = buildTombstoneFromLog(find("promocao_item"), "A:B:X");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(composite external_id "A:B:X" tem 3 partes, esperava 2)");
  // Too few parts fail just as too many do; C1 alone does not fill the key of this table.
  EXPECT_FALSE(buildTombstoneFromLog(find("pessoa_titulo_bloqueio"), "C1"));
}

TEST_F(Drain, DeletedRowsBecomeTombstonesReleasedOnlyOnceDelivered) {
  TriggerInstallReport report;
  // The triggers must be in place before the deletions below, as they are what writes the log
  // rows.
  ASSERT_TRUE(engine_->installDeletionTriggers(*erp_, report));
  erpExec("DELETE FROM produto WHERE id = 1");
  erpExec("DELETE FROM pessoa WHERE id = 51");
  erpExec("DELETE FROM promocao_item WHERE id = 2");

  // Three deletions make log rows 1 to 3, but a person is both a customer and an employee entity,
  // so that row yields two tombstones: 1 + 2 + 1 = 4.
  EXPECT_EQ(drain(), 4);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].entityType, "products");
  EXPECT_EQ(rows[0].changeType, "DELETE");
  EXPECT_EQ(rows[0].data, R"({"active":false,"external_id":"P-AGUA"})");
  // The checksum joins the log id and the entity type. The id sets apart repeated deletions of one
  // row, and the type sets apart the two tombstones of one person.
  EXPECT_EQ(rows[0].checksum, "quarn-del:1:products");
  EXPECT_EQ(rows[1].entityType, "customers");
  EXPECT_EQ(rows[1].checksum, "quarn-del:2:customers");
  EXPECT_EQ(rows[2].entityType, "external_employees");
  EXPECT_EQ(rows[2].checksum, "quarn-del:2:external_employees");
  EXPECT_EQ(rows[1].data, R"({"active":false,"external_id":"C1"})");
  EXPECT_EQ(rows[2].data, rows[1].data);
  EXPECT_EQ(rows[3].entityType, "promotion_items");
  EXPECT_EQ(rows[3].data,
            R"({"active":false,"external_id":"PROMO-FDS:P-SABAO","product_external_id":"P-SABAO",)"
            R"("promotion_external_id":"PROMO-FDS"})");
  EXPECT_EQ(rows[3].checksum, "quarn-del:3:promotion_items");
  // A held watermark stands just below the oldest undelivered log id of its source: rows 1, 2 and
  // 3 are waiting, so the three sources stand at 0, 1 and 2.
  EXPECT_EQ(watermark("produto"), 0);
  EXPECT_EQ(watermark("pessoa"), 1);
  EXPECT_EQ(watermark("promocao_item"), 2);
  EXPECT_EQ(engine_->lastHeldWatermark("int-1:pessoa"), 1);
  EXPECT_EQ(logLines("info").back(), "[deletion-drain] 4 tombstones enfileirados no tick");

  // Not yet accepted: read again, queued once (duplicate rule 6).
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(queued().size(), 4u);
  // One of the two tombstones of the person accepted: still held.
  complete("entity_type IN ('products', 'customers', 'promotion_items')");
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(watermark("produto"), 1);
  EXPECT_EQ(watermark("promocao_item"), 3);
  EXPECT_EQ(watermark("pessoa"), 1);
  complete();
  // Drops the earlier held warnings, so the empty list below speaks for the last tick alone.
  clearLog();
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(watermark("pessoa"), 2);
  // Releasing the watermark also forgets the remembered held value.
  EXPECT_FALSE(engine_->lastHeldWatermark("int-1:pessoa"));
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(queued().size(), 4u);
}

TEST_F(Drain, TheHeldWatermarkIsWarnedOncePerValue) {
  logRows("produto", {"A", "B", "C"});
  EXPECT_EQ(drain(), 3);
  EXPECT_EQ(watermark("produto"), 0);
  EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format(kHeld, "produto", 0, 3)});
  clearLog();
  // The watermark is still held at 0, the value already warned about, so this tick stays silent.
  EXPECT_EQ(drain(), 0);
  EXPECT_TRUE(warnings().empty());
  // Delivering log row 1 lifts the watermark to 1, just below row 2. That is a new held value, so
  // it is warned about once more.
  complete("checksum = 'quarn-del:1:products'");
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format(kHeld, "produto", 1, 3)});
  complete();
  EXPECT_EQ(drain(), 0);
  // With nothing left waiting, the watermark reaches the last log id, 3.
  EXPECT_EQ(watermark("produto"), 3);
  logRows("produto", {"D"});
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(queued().back().checksum, "quarn-del:4:products");
}

TEST_F(Drain, BadCompositeIdsAreSkippedAndEmptyIdsNeverCount) {
  // The rows get log ids 1 and 2. The first splits into promotion P1 and product X9; the second
  // has three parts and can never become a tombstone.
  logRows("promocao_item", {"P1:X9", "A:B:X"});
  logRows("tributo", {""});
  EXPECT_EQ(drain(), 1);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].data,
            R"({"active":false,"external_id":"P1:X9","product_external_id":"X9","promotion_external_id":"P1"})");
  // Searched for rather than compared as a whole list, because the undelivered P1:X9 brings a
  // held-watermark warning of its own.
  auto w = warnings();
  EXPECT_NE(std::find(w.begin(), w.end(),
                      R"([deletion-drain] promocao_item: skip external_id="A:B:X" (composite external_id "A:B:X" tem )"
                      R"(3 partes, esperava 2))"),
            w.end());
  EXPECT_FALSE(watermark("tributo"));  // nothing usable: the row is not touched
  complete();
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(watermark("promocao_item"), 2);  // the bad row does not hold it
}

TEST_F(Drain, ALargeLogIsTakenTwoThousandRowsAtATime) {
  // One INSERT per table puts the empty titulo rows at log ids 1 to 2000 and the produto rows at
  // 2001 to 4001, one more than a page.
  std::vector<std::string> empty(kDeletionDrainPage, "");
  logRows("titulo", empty);
  std::vector<std::string> codes;
  for (int i = 0; i < kDeletionDrainPage + 1; ++i) codes.push_back(fmt::format("P{}", i));
  logRows("produto", codes);

  // A full page without one usable row is stepped over instead of blocking the source.
  EXPECT_EQ(drain(), kDeletionDrainPage);
  EXPECT_EQ(watermark("titulo"), kDeletionDrainPage);
  EXPECT_EQ(watermark("produto"), kDeletionDrainPage);  // the first produto row is log id 2001
  // The first page is still undelivered, so the same rows are read again and the duplicates
  // dropped; row 4001 has to wait.
  EXPECT_EQ(drain(), 0);
  // Once the first 2000 are delivered the watermark jumps past them, and the tick
  // after reads the next page.
  complete();
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(watermark("produto"), 2 * kDeletionDrainPage);
  // Reading now starts after 4000 and finds the one row left, P2000 at log id 4001.
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(queued().back().externalId, fmt::format("P{}", kDeletionDrainPage));
}

TEST_F(Drain, EachIntegrationWaitsForItsOwnDelivery) {
  // The explicit id 7 leaves a gap below it, which shows that the held value is computed as 7 - 1
  // = 6 and not taken from an existing row.
  erpExec("INSERT INTO _quarn_deletion_log (id, source_table, external_id) VALUES (7, 'orcamento', 'ORC-7')");
  EXPECT_EQ(drain("int-1"), 1);
  // The same log row is queued once for each integration, so the duplicate check does not reach
  // across them.
  EXPECT_EQ(drain("int-2"), 1);
  complete("integration_id = 'int-1'");
  drain("int-1");
  drain("int-2");
  EXPECT_EQ(watermark("orcamento", "int-1"), 7);
  EXPECT_EQ(watermark("orcamento", "int-2"), 6);
}

// A tombstone refused on each of its tries has been handled: the watermark passes
// it (a log held behind it would hold the source for good), nothing queues it
// again (duplicate rule 6), and a later deletion of the same row is a tombstone
// of its own.
TEST_F(Drain, AFailedTombstoneIsNotQueuedAgainAndHoldsTheWatermarkUntilItsTriesAreSpent) {
  logRows("empresa", {"3"});
  EXPECT_EQ(drain(), 1);
  // The queue holds a single row here, so reading its id as a count returns exactly that id.
  const std::int64_t id = countLocal("SELECT id FROM sync_queue");
  // The first refusal leaves tries to spend, so the tombstone still counts as undelivered and the
  // watermark stays at 0.
  ASSERT_TRUE(engine_->queue().MarkItemsAsError({&id, 1}, "HTTP 500", true));
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 1);
  EXPECT_EQ(watermark("empresa"), 0);

  // Two more refusals make three in all, which spends the tries and lets the watermark move to 1.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(engine_->queue().MarkItemsAsError({&id, 1}, "HTTP 422", true));
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 1);
  EXPECT_EQ(watermark("empresa"), 1);

  // The same company logged again gets log id 2 and with it a new checksum, so the spent tombstone
  // does not block it.
  logRows("empresa", {"3"});
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending' AND checksum = 'quarn-del:2:companies'"),
            1);
}

TEST_F(Drain, WithoutTheLogTableEveryTickWarnsAndQueuesNothing) {
  erpExec("DROP TABLE _quarn_deletion_log");
  // A missing log table is no error: the tick returns 0. Unlike the held-watermark warning, this
  // one is repeated on each tick, hence two equal lines.
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(warnings(),
            std::vector<std::string>(2, "[deletion-drain] _quarn_deletion_log não existe no Norvix — pulando tick "
                                        "(rode InstallTriggersOnClient)"));
  // An empty integration id is an error even with the log table gone, so it is not passed over as
  // a skipped tick.
  auto empty = drainQuarnDeletionLog(*engine_, "", *erp_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "drainQuarnDeletionLog: integrationID vazio");
}

}  // namespace
}  // namespace livanto
