/*
 * Checks how results of orders, customers and invoices land in entity_sync_log, reading each row
 * back as one joined string so that a single comparison covers ten columns. The recorder's own
 * tests call it directly on a temporary store and look up rows by integration, type and id. The
 * SaleRoadTest cases go further: an order puller writes to the ERP, fills the watch list and
 * records the sale, then an invoice confirmation run reads that same watch list and updates the
 * same row. Both pullers must therefore share one store, and the order must be recorded before its
 * outcome can change anything.
 */
#include "inbound/entity_sync_recorder.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "inbound/norvix_erp_adapter.h"
#include "inbound/pending_invoices.h"
#include "inbound/sales_puller.h"
#include "support/central_fake.h"
#include "support/inbound_erp.h"
#include "support/scratch_dir.h"
#include "support/temp_store.h"

namespace livanto::inbound {
namespace {

using livanto::testing::CentralFake;
using livanto::testing::FakeReply;
using nlohmann::json;

// Leaves every field but the status at its default, for tests where the result's details play no
// part.
ErpOrderResult processando() {
  ErpOrderResult r;
  r.Status = "processando";
  return r;
}

// One entity_sync_log row as text, columns joined by "|", NULL shown as "~".
std::string rowOf(Store& store, const std::string& integration, const std::string& type, const std::string& id) {
  auto lease = store.lease();
  SQLite::Statement st(lease.db(),
                       "SELECT external_id, display_name, secondary_label, amount, status, nf_numero, nf_chave,"
                       " error_code, error_message, sync_id FROM entity_sync_log WHERE integration_id = ? AND"
                       " entity_type = ? AND entity_id = ?");
  st.bind(1, integration);
  st.bind(2, type);
  st.bind(3, id);
  // A missing row gets a text of its own, so it can't be confused with a row whose columns are all
  // NULL, which would read "~|~|~" and so on.
  if (!st.executeStep()) return "<no row>";
  std::string out;
  for (int i = 0; i < st.getColumnCount(); ++i) {
    if (i) out += "|";
    // NULL and an empty string stay distinct: the first gives "~", the second nothing between its
    // bars. A REAL column read as text keeps its decimal point, which is why an amount of 7 is
    // expected as "7.0".
    out += st.getColumn(i).isNull() ? "~" : st.getColumn(i).getString();
  }
  return out;
}

// Selects by type and id without the integration, so it is meant for a moment when only one
// integration holds that id. The caller below reads the time before it records the same sale under
// "int-2".
std::string syncedAt(Store& store, const std::string& type, const std::string& id) {
  auto lease = store.lease();
  SQLite::Statement st(lease.db(), "SELECT synced_at FROM entity_sync_log WHERE entity_type = ? AND entity_id = ?");
  st.bind(1, type);
  st.bind(2, id);
  return st.executeStep() ? st.getColumn(0).getString() : "<no row>";
}

class EntitySyncRecorderTest : public ::testing::Test {
 protected:
  Store& store() { return ts_.store(); }
  std::string row(const std::string& type, const std::string& id, const std::string& integration = "int-1") {
    return rowOf(store(), integration, type, id);
  }
  void exec(const std::string& sql) {
    auto lease = store().lease();
    lease.db().exec(sql);
  }

  // Declared before the recorder, which is built on this store; members are destroyed in reverse,
  // so the store outlives it.
  testsupport::TempStore ts_;
  EntitySyncRecorder rec_{ts_.store()};
};

TEST_F(EntitySyncRecorderTest, SaleRowsFollowTheDisplayRules) {
  struct Case {
    std::string name;
    std::int64_t id;
    std::string number, client, syncID;
    double net, total;
    std::string want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The amounts pin down when the net value is used: 99.9 is positive and wins over the total of
  // 10, while 0, -1 and NaN all give way to the total (150.5, -2 and 7). The client " " shows that
  // a name is not trimmed before it counts as present, hence "Cliente:" followed by two spaces.
  const std::vector<Case> cases = {
      {"no number, no client, no sync id", 42, "", "", "", 0, 150.5, "~|PED-42|~|150.5|processando|~|~|~|~|~"},
      {"number and client", 43, "A-17", "Maria", "s-43", 99.9, 10, "~|A-17|Cliente: Maria|99.9|processando|~|~|~|~|s-43"},
      {"sync id stands in for the client", 44, "", "", "s-44", -1, -2, "~|PED-44|s-44|-2.0|processando|~|~|~|~|s-44"},
      {"a NaN net amount falls back to the total", 45, "", " ", "", nan, 7, "~|PED-45|Cliente:  |7.0|processando|~|~|~|~|~"},
  };
  for (const auto& c : cases) {
    Order o;
    o.OrderID = c.id;
    o.OrderNumber = c.number;
    o.Client.Name = c.client;
    o.SyncID = c.syncID;
    o.NetAmount = c.net;
    o.TotalAmount = c.total;
    ErpOrderResult r;
    r.Status = "processando";
    ASSERT_TRUE(rec_.RecordSalesResult("int-1", o, r)) << c.name;
    EXPECT_EQ(row("sale", std::to_string(c.id)), c.want) << c.name;
  }
}

TEST_F(EntitySyncRecorderTest, ALaterResultReplacesEveryColumnAndMovesTheTime) {
  Order o;
  o.OrderID = 7;
  o.SyncID = "s-7";
  o.TotalAmount = 10;
  ErpOrderResult first;
  first.Status = "erro_erp";
  first.ErrorCode = "CLIENT_NOT_LINKED";
  first.ErrorMsg = "sem cliente";
  ASSERT_TRUE(rec_.RecordSalesResult("int-1", o, first));
  // Plants an old time, since two results recorded within the same second could otherwise carry
  // equal times and the later check would prove nothing.
  exec("UPDATE entity_sync_log SET synced_at = '2000-01-01 00:00:00'");

  // Carries no error code or message, so the expected "~" in both columns shows that the first
  // result's errors are cleared rather than kept.
  ErpOrderResult second;
  second.Status = "processando";
  o.TotalAmount = 12;
  ASSERT_TRUE(rec_.RecordSalesResult("int-1", o, second));
  EXPECT_EQ(row("sale", "7"), "~|PED-7|s-7|12.0|processando|~|~|~|~|s-7");
  EXPECT_NE(syncedAt(store(), "sale", "7"), "2000-01-01 00:00:00");

  // The same id under another integration, and as a customer, are rows of their own.
  ASSERT_TRUE(rec_.RecordSalesResult("int-2", o, first));
  Customer c;
  c.ID = 7;
  ASSERT_TRUE(rec_.RecordCustomerResult("int-1", c, CustomerResult{"error", "", "ADAPTER_ERROR", "boom"}));
  auto lease = store().lease();
  SQLite::Statement n(lease.db(), "SELECT COUNT(*) FROM entity_sync_log");
  n.executeStep();
  // Three rows: sale 7 of "int-1", written twice but kept as one, sale 7 of "int-2", and customer
  // 7 of "int-1".
  EXPECT_EQ(n.getColumn(0).getInt(), 3);
}

TEST_F(EntitySyncRecorderTest, CustomerRowsFollowTheDisplayRules) {
  Customer anon;
  anon.ID = 7;
  // The external id comes from the adapter's result; the customer's own is left empty here, yet
  // the row shows "uuid-7".
  ASSERT_TRUE(rec_.RecordCustomerResult("int-1", anon, CustomerResult{"success", "uuid-7", "", ""}));
  EXPECT_EQ(row("customer", "7"), "uuid-7|Cliente #7|~|~|success|~|~|~|~|~");

  Customer named;
  named.ID = 8;
  named.Name = "Loja da Ana";
  named.Document = "12.345.678/0001-90";
  // An empty external id in a failed result is stored as NULL, not as an empty string.
  ASSERT_TRUE(rec_.RecordCustomerResult("int-1", named, CustomerResult{"error", "", "DUPLICATE", "Duplicate entry"}));
  EXPECT_EQ(row("customer", "8"), "~|Loja da Ana|12.345.678/0001-90|~|error|~|~|DUPLICATE|Duplicate entry|~");
}

TEST_F(EntitySyncRecorderTest, InvoiceOutcomesMoveTheSaleRowOfTheirSyncID) {
  Order o;
  o.OrderID = 50;
  o.SyncID = "s-50";
  o.TotalAmount = 99;
  ErpOrderResult r;
  r.Status = "processando";
  ASSERT_TRUE(rec_.RecordSalesResult("int-1", o, r));
  // The same sync id under a second integration: the outcome for "int-1" below must leave this row
  // at "processando".
  ASSERT_TRUE(rec_.RecordSalesResult("int-2", o, r));

  // An outcome names no order id, so the sale is found by integration and sync id. The invoice key
  // then fills two columns, external_id and nf_chave.
  statusResult invoiced;
  invoiced.SyncID = "s-50";
  invoiced.Status = "faturado";
  invoiced.NfNumero = "1234";
  invoiced.NfChave = "KEY50";
  ASSERT_TRUE(rec_.RecordInvoiceOutcome("int-1", invoiced));
  EXPECT_EQ(row("sale", "50"), "KEY50|PED-50|s-50|99.0|faturado|1234|KEY50|~|~|s-50");
  EXPECT_EQ(row("sale", "50", "int-2"), "~|PED-50|s-50|99.0|processando|~|~|~|~|s-50");

  // A cancellation without an invoice clears the invoice columns; an unknown sync id changes nothing.
  statusResult cancelled;
  cancelled.SyncID = "s-50";
  cancelled.Status = "cancelado";
  ASSERT_TRUE(rec_.RecordInvoiceOutcome("int-1", cancelled));
  EXPECT_EQ(row("sale", "50"), "~|PED-50|s-50|99.0|cancelado|~|~|~|~|s-50");
  cancelled.SyncID = "s-unknown";
  // Matching no sale still counts as success, and no row is created for it.
  ASSERT_TRUE(rec_.RecordInvoiceOutcome("int-1", cancelled));
  EXPECT_EQ(row("sale", "s-unknown"), "<no row>");
}

TEST_F(EntitySyncRecorderTest, WatchListAndDatabaseErrorsComeBackUnchanged) {
  // The watch list the puller is handed beside the recorder, on the same store.
  PendingInvoiceStore watch(ts_.store());
  ASSERT_TRUE(watch.Add(10, "s-10", 9, "int-1"));
  auto bad = watch.Add(0, "", 9, "int-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "pending_invoices.Add: orcamento_id e sync_id são obrigatórios");

  // Makes the recorder's statement fail inside SQLite, whose own wording has to come through in
  // the returned error. The watch list is checked first and does not depend on this table.
  exec("DROP TABLE entity_sync_log");
  Order o;
  auto r = rec_.RecordSalesResult("int-1", o, processando());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no such table: entity_sync_log"), std::string::npos);
}

// The whole road against the ERP and the central fake: the order puller records the
// written order, the invoice confirmation reports its invoice and records it too.
class SaleRoadTest : public testsupport::InboundErpTest {
 protected:
  void SetUp() override {
    InboundErpTest::SetUp();
  }
  testsupport::TempStore ts_;
  std::ostringstream out_, err_;
  Logger logger_{"", 500, Logger::Options{Logger::kRotateBytes, &out_, &err_}};
  CentralFake fake_;
};

TEST_F(SaleRoadTest, AWrittenOrderIsRecordedWatchedAndThenShownInvoiced) {
  fake_.enqueue("GET", "/api/workers/7/pending-sales",
                FakeReply::json(200, {{"data",
                                       {{"batch_id", "b-1"},
                                        {"orders", json::array({testsupport::validOrderJSON(101, "sync-101")})}}}}));
  fake_.always("POST", "/api/workers/7/push-ack", FakeReply::json(200, {}));
  fake_.always("POST", "/api/workers/7/sales-status", FakeReply::json(200, {}));
  WorkerConfig cfg;
  cfg.APIBaseURL = fake_.baseURL();
  cfg.WorkerID = 7;
  cfg.WorkerKey = "k";
  cfg.Log = &logger_;

  EntitySyncRecorder rec(ts_.store());
  PendingInvoiceStore watch(ts_.store());
  NorvixErpAdapter::Options noWait;
  // Any pause the adapter takes through this hook returns at once, so the test never sleeps.
  noWait.wait = [](std::chrono::milliseconds) -> Result<> { return {}; };
  NorvixErpAdapter adapter(db(), noWait);
  Puller puller(cfg, adapter, "int-1");
  // The watch list is filled by this cycle alone; the test adds nothing to it by hand, so the
  // invoice run below finds the order only if the puller put it there.
  puller.WithRecorder(&rec).WithWatchlist(&watch);
  ASSERT_TRUE(puller.cycle());
  // The ERP order carries the sync id in codigo_geral; its generated id is what ties the invoice
  // inserted below to it.
  const std::string erpID = one("SELECT id FROM orcamento WHERE codigo_geral = 'sync-101'");
  EXPECT_EQ(rowOf(ts_.store(), "int-1", "sale", "101"),
            "~|PED-1|Cliente: MARIA DA SILVA|29.4|processando|~|~|~|~|sync-101");

  sql("INSERT INTO nota_fiscal (orcamento_id, tipo, numero, chave_acesso, situacao, cstat, valor_nota) VALUES (" +
      erpID + ", 'Saida', 777, 'KEY-777', 'Autorizado', 100, 29.4)");
  NFConfirmationPuller nf(db(), watch, cfg, "int-1");
  nf.WithRecorder(&rec);
  ASSERT_TRUE(nf.cycle());
  EXPECT_EQ(rowOf(ts_.store(), "int-1", "sale", "101"),
            "KEY-777|PED-1|Cliente: MARIA DA SILVA|29.4|faturado|777|KEY-777|~|~|sync-101");
  // The last report is the one to look at, because the order cycle has already posted to the same
  // path.
  EXPECT_EQ(fake_.requests("POST", "/api/workers/7/sales-status").back().json()["results"][0]["status"], "faturado");
}

TEST_F(SaleRoadTest, AnOutcomeTheCentralServiceRefusedIsNotRecordedYet) {
  Order o;
  o.OrderID = 5;
  o.SyncID = "S10";
  EntitySyncRecorder rec(ts_.store());
  ASSERT_TRUE(rec.RecordSalesResult("int-1", o, processando()));
  // Already "Faturado" but without a nota_fiscal row, so the outcome has no number or key and the
  // invoice columns stay "~" to the end.
  sql("INSERT INTO orcamento (id, codigo_geral, situacao, origem, data_emissao) VALUES"
      " (10, 'S10', 'Faturado', 'VendaExterna', CURDATE())");
  PendingInvoiceStore watch(ts_.store());
  ASSERT_TRUE(watch.Add(10, "S10", 9, "int-1"));
  // The queued 500 is used up by the first report; later ones get the standing 200.
  fake_.enqueue("POST", "/api/workers/7/sales-status", FakeReply::text(500, "down"));
  fake_.always("POST", "/api/workers/7/sales-status", FakeReply::json(200, {}));
  WorkerConfig cfg;
  cfg.APIBaseURL = fake_.baseURL();
  cfg.WorkerID = 7;
  cfg.Log = &logger_;
  NFConfirmationPuller nf(db(), watch, cfg, "int-1");
  nf.WithRecorder(&rec);
  // The report goes out before the outcome is recorded, so a refused report leaves the local row
  // as it was.
  ASSERT_FALSE(nf.cycle());
  EXPECT_EQ(rowOf(ts_.store(), "int-1", "sale", "5"), "~|PED-5|S10|0.0|processando|~|~|~|~|S10");
  // Succeeds without a new Add: the refused outcome stayed on the watch list and is sent again.
  ASSERT_TRUE(nf.cycle());
  EXPECT_EQ(rowOf(ts_.store(), "int-1", "sale", "5"), "~|PED-5|S10|0.0|faturado|~|~|~|~|S10");
}

}  // namespace
}  // namespace livanto::inbound
