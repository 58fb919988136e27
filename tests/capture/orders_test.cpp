// The outbound orders reader against the fixture ERP: headers, items, instalments
// and the latest outgoing invoice, page by page.
#include "capture/readers/orders.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::QueuedRow;
using testsupport::ReaderTest;

// A poll of the untouched fixture from the zero cursor sends two orders, ORC-0001 and SYNC-1;
// counts further down include them unless the test moves them behind its cursor.
class Orders : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // schema load would still run.
    if (IsSkipped()) return;
    loadErpSchema();
  }
  std::map<std::string, QueuedRow> latest() {
    std::map<std::string, QueuedRow> out;
    for (auto& r : queued("orders")) out[r.externalId] = r;
    return out;
  }
  static nlohmann::json record(const QueuedRow& r) { return nlohmann::json::parse(r.data); }
  Result<std::int64_t> poll(const Since& since = Since::Zero()) {
    return pollChangesOrders(*env_, "int-1", *erp_, since);
  }
  // An order of client C1 with the given code, issue date and invoices.
  void order(int id, const std::string& code, const std::string& issued = "CURDATE()") {
    // The code is quoted but the issue date is pasted as an SQL expression, so callers can pass
    // NULL or DATE_SUB(...) too. Net amount 10 and status Aberto are why the checksums of these
    // orders begin code:Aberto:10.0000.
    erpExec(fmt::format("INSERT INTO orcamento (id, codigo_geral, cliente_id, data_emissao, valor_liquido, situacao) "
                        "VALUES ({}, '{}', 51, {}, 10, 'Aberto')",
                        id, code, issued));
  }
};

TEST_F(Orders, ChangePollWritesTheOrderWithItsChildrenAndInvoice) {
  auto n = poll();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);
  auto rows = latest();
  const auto& sync = rows.at("SYNC-1");
  EXPECT_EQ(sync.changeType, "UPDATE");
  // The text is compared whole, so a new field, another key order or another number format fails
  // here. The amounts fit together: items 25 + 95.5 make the gross 120.5, less the discount 10.25
  // gives the net 110.25, and the instalments 55.12 + 55.13 add up to the same.
  EXPECT_EQ(sync.data,
            R"({"client_external_id":"C1","company_external_id":"2","discount_amount":10.25,"erp_id":51,)"
            R"("external_id":"SYNC-1","gross_amount":120.5,"id":"SYNC-1","invoiced_at":"","invoiced_time":"",)"
            R"("issued_at":"2026-03-02","issued_time":"14:05:09","items":[)"
            R"({"cost_price":0.8,"discount_amount":0,"erp_id":51,"external_id":"SYNC-1-I1","gross_amount":25,)"
            R"("net_amount":25,"notes":"","price_type":"V","product_external_id":"P-AGUA","quantity":10,)"
            R"("sale_price":2.5,"sequence_number":1,"source_company_external_id":"2","surcharge_amount":0,)"
            R"("unit_price":2.5},)"
            R"({"cost_price":4.1,"discount_amount":10.25,"erp_id":52,"external_id":"SYNC-1-I2","gross_amount":95.5,)"
            R"("net_amount":85.25,"notes":"sem caixa","price_type":"","product_external_id":"P-SABAO",)"
            R"("quantity":10,"sale_price":9.9,"sequence_number":2,"source_company_external_id":"",)"
            R"("surcharge_amount":0,"unit_price":9.55}],)"
            R"("items_discount":10.25,"net_amount":110.25,"nf_cstat":100,"nf_issued_at":"2026-03-02",)"
            R"("nf_key":"13260312345678000271550010000020021000020028","nf_model":"55","nf_number":"2002",)"
            R"("nf_protocol":"113260000000002","nf_protocol_dt":"2026-03-02 14:30:00","nf_series":"1",)"
            R"("nf_status":"Autorizado","nf_total_amount":110.25,"notes":"Pedido do app","paid_amount":110.25,)"
            R"("payment_plan_external_id":"PP-30-60","price_table_external_id":"TP-VAREJO","products_amount":120.5,)"
            R"("seller_external_id":"E1","status":"Faturado","surcharge_amount":0,"titles":[)"
            R"({"amount":55.12,"due_date":"2026-04-01","erp_id":51,"external_id":"SYNC-1-P1","paid_amount":55.12,)"
            R"("payment_title_external_id":"T-BOL","sequence_number":1,"status":"pending"},)"
            R"({"amount":55.13,"due_date":"2026-05-01","erp_id":52,"external_id":"SYNC-1-P2","paid_amount":55.13,)"
            R"("payment_title_external_id":"","sequence_number":2,"status":"pending"}]})");
  // Checksum parts in order: code, status, net amount with four decimals, number of items, number
  // of instalments, invoice number, invoice status, price table. SYNC-1 has two items and two
  // instalments, hence 2:2.
  EXPECT_EQ(sync.checksum, "SYNC-1:Faturado:110.2500:2:2:2002:Autorizado:TP-VAREJO");
  EXPECT_EQ(rows.at("ORC-0001").checksum, "ORC-0001:Faturado:25.0000:1:1:1001:Autorizado:TP-VAREJO");
  EXPECT_EQ(logLines("info").back(), "[orders/delta] enfileirados=2 (cursor avançado)");

  // Read again unchanged: nothing, and no line.
  clearLog();
  n = poll();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(logLines("info").empty());
}

TEST_F(Orders, TheLatestOutgoingInvoiceAloneDecides) {
  struct Case {
    const char* code;
    const char* invoices;  // nota_fiscal rows (orcamento_id filled in)
    const char* checksumTail;
    const char* nfStatus;  // "" when the order carries no invoice
    const char* nfNumber;
  };
  // Rows are inserted as listed, so the last Saida row is the latest. NF-CANCEL: the cancelled row
  // without a number wins over 900, leaving a status but no number. NF-ZERO: number 0 counts as no
  // invoice. NF-REJ: the rejected 902 hides 901 rather than falling back to it. NF-CONF: the
  // Entrada row is ignored, so 903 stays.
  const Case cases[] = {
      {"NF-CANCEL", "('Saida', 900, 'Autorizado'), ('Saida', NULL, 'Cancelado')", "::Cancelado:", "Cancelado", ""},
      {"NF-ZERO", "('Saida', 0, 'Autorizado')", ":::", "", ""},
      {"NF-REJ", "('Saida', 901, 'Autorizado'), ('Saida', 902, 'Rejeitado')", ":::", "", ""},
      {"NF-CONF", "('Saida', 903, 'Confirmada'), ('Entrada', 5, 'Autorizado')", ":903:Confirmada:", "Confirmada",
       "903"},
      {"NF-NONE", "", ":::", "", ""},
  };
  int id = 100;
  for (const auto& c : cases) {
    order(++id, c.code);
    if (*c.invoices) {
      std::string values = c.invoices;
      // For order 101, "('Saida', 900, 'Autorizado')" turns into "(101, 'Saida', 900,
      // 'Autorizado')": the substring starts after the opening parenthesis and its length takes in
      // the closing one.
      std::string rowsSql;
      // Each "(tipo, numero, situacao)" becomes a row of this order.
      for (std::size_t p = values.find('('); p != std::string::npos; p = values.find('(', p + 1))
        rowsSql += fmt::format("{}({}, {}", rowsSql.empty() ? "" : ",", id, values.substr(p + 1, values.find(')', p) - p));
      erpExec("INSERT INTO nota_fiscal (orcamento_id, tipo, numero, situacao) VALUES " + rowsSql);
    }
  }
  auto n = poll();
  ASSERT_TRUE(n) << n.error().message;
  auto rows = latest();
  for (const auto& c : cases) {
    ASSERT_TRUE(rows.count(c.code)) << c.code;
    const auto& r = rows.at(c.code);
    EXPECT_EQ(r.checksum, fmt::format("{}:Aberto:10.0000:0:0{}", c.code, c.checksumTail)) << c.code;
    auto rec = record(r);
    EXPECT_EQ(rec.value("nf_status", ""), c.nfStatus) << c.code;
    EXPECT_EQ(rec.value("nf_number", ""), c.nfNumber) << c.code;
    // On a non-const object, operator[] adds a null for an absent key, so items and titles are
    // both counted in the size checked below.
    EXPECT_TRUE(rec["items"].is_null()) << c.code;
    EXPECT_TRUE(rec["titles"].is_null()) << c.code;
    // A record without an invoice has 23 keys, which is SYNC-1's 33 less its ten nf_ keys. Empty
    // invoice fields are left out, not sent blank: NF-CANCEL adds the status for 24, NF-CONF adds
    // status and number for 25.
    EXPECT_EQ(rec.size(), 23u + (*c.nfStatus ? 1u + (*c.nfNumber ? 1u : 0u) : 0u)) << c.code << r.data;
  }
}

TEST_F(Orders, OrdersWithoutCodesAndChildrenWithoutCodesAreLeftOut) {
  order(201, "ITENS-SEM-CODIGO");
  // Three ways for an item to be left out: no code of its own, no product, and product 99. The
  // instalment below has an empty code, which counts like a missing one.
  erpExec(R"(INSERT INTO orcamento_item (codigo_geral, orcamento_id, sequencia, produto_id) VALUES
    (NULL, 201, 1, 1), ('X-1', 201, 2, NULL), ('X-2', 201, 3, 99))");
  erpExec("INSERT INTO orcamento_pag (codigo_geral, orcamento_id, sequencia) VALUES ('', 201, 1)");
  order(202, "");
  erpExec("INSERT INTO orcamento (id, codigo_geral, cliente_id) VALUES (203, 'SEM-CLIENTE', 4), (204, 'X', NULL)");
  ASSERT_TRUE(poll());
  auto rows = latest();
  EXPECT_EQ(rows.size(), 3u);  // ORC-0001, SYNC-1 and the order whose children all lack codes
  auto rec = record(rows.at("ITENS-SEM-CODIGO"));
  EXPECT_TRUE(rec["items"].is_null());
  EXPECT_TRUE(rec["titles"].is_null());
  // The counts are of children sent, not of rows in the ERP: three items and one instalment exist,
  // yet the checksum says 0:0.
  EXPECT_EQ(rows.at("ITENS-SEM-CODIGO").checksum, "ITENS-SEM-CODIGO:Aberto:10.0000:0:0:::");
}

TEST_F(Orders, InitialLoadReadsTheLastThirtyDaysByPage) {
  // Both sides of the window's edge: an order issued exactly 30 days ago is read, one of 31 days
  // is not, and one with no issue date falls outside too.
  order(301, "D-30", "DATE_SUB(CURDATE(), INTERVAL 30 DAY)");
  order(302, "D-31", "DATE_SUB(CURDATE(), INTERVAL 31 DAY)");
  order(303, "D-NULL", "NULL");
  std::string sql = "INSERT INTO orcamento (id, codigo_geral, cliente_id, data_emissao, situacao) VALUES ";
  for (int i = 0; i < 250; ++i) sql += fmt::format("{}({}, 'B-{}', 51, CURDATE(), 'Aberto')", i ? "," : "", 1000 + i, i);
  erpExec(sql);
  ASSERT_TRUE(queueInitialLoadOrders(*env_, "int-1", *erp_));
  auto rows = latest();
  EXPECT_EQ(rows.size(), 252u);  // ORC-0001, D-30 and the 250
  EXPECT_TRUE(rows.count("D-30"));
  EXPECT_FALSE(rows.count("D-31"));
  EXPECT_FALSE(rows.count("SYNC-1"));
  // The initial load queues orders as UPDATE, the same change type the poll uses.
  EXPECT_EQ(rows.at("B-0").changeType, "UPDATE");
  auto info = logLines("info");
  EXPECT_EQ(info.front(), "[orders] InitialLoad window=30d, candidatos=252");
  EXPECT_EQ(info.back(), "[InitialLoad] orders: 252 enfileirados (de 252 candidatos)");
}

TEST_F(Orders, ChangePollPagesByStampAndIdAcrossEqualStamps) {
  erpExec("UPDATE orcamento SET sync_timestamp = '2020-01-01 00:00:00'");
  std::string sql = "INSERT INTO orcamento (id, codigo_geral, cliente_id, situacao, sync_timestamp) VALUES ";
  // With one stamp shared by 401 orders, the stamp alone cannot say where the next page starts:
  // asking for later stamps would lose the rest, asking for the same stamp would read the first
  // page again. The id settles it.
  for (int i = 0; i < 401; ++i)
    sql += fmt::format("{}({}, 'K-{}', 51, 'Aberto', '2026-03-01 10:00:00')", i ? "," : "", 1000 + i, i);
  erpExec(sql);
  // Order 1400 is K-400, the last by id, so the 1 in its checksum shows that children are read for
  // the last page too.
  erpExec("INSERT INTO orcamento_item (codigo_geral, orcamento_id, sequencia, produto_id) VALUES ('K-400-1', 1400, 1, 1)");
  auto n = poll(Since{"2026-03-01 09:00:00"});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 401);
  EXPECT_EQ(countLocal("SELECT COUNT(DISTINCT external_id) FROM sync_queue WHERE external_id LIKE 'K-%'"), 401);
  EXPECT_EQ(latest().at("K-400").checksum, "K-400:Aberto:0.0000:1:0:::");
  // A change to an item alone leaves the order's stamp, and the poll, alone.
  erpExec("UPDATE orcamento_item SET quantidade = 2 WHERE orcamento_id = 1400");
  // The cursor lies one second past the K- orders' stamp. Had the item update moved order 1400's
  // stamp beyond it, the poll would return 1.
  n = poll(Since{"2026-03-01 10:00:01"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

// An ERP whose instalments query fails the `n`th time; every other call goes to the real ERP.
class FailingInstalments : public erp::Querier {
 public:
  FailingInstalments(erp::Querier& real, int n) : real_(real), n_(n) {}
  Result<std::unique_ptr<erp::Rows>> query(std::string_view sql, const erp::Args& args) override {
    // The && keeps other statements out of the count, so calls_ counts instalment queries alone.
    // The poll sends one for a page of orders, so `n` is also the page that fails.
    if (sql.find("FROM orcamento_pag") != std::string_view::npos && ++calls_ == n_)
      return fail("Lost connection to server during query");
    return real_.query(sql, args);
  }
  Result<std::optional<erp::Row>> queryRow(std::string_view sql, const erp::Args& args) override {
    return real_.queryRow(sql, args);
  }
  Result<erp::ExecResult> exec(std::string_view sql, const erp::Args& args) override { return real_.exec(sql, args); }

 private:
  erp::Querier& real_;
  int n_;
  int calls_ = 0;
};

// Later pages are read while earlier ones are written: a page that cannot be read
// ends the run with the pages before it queued and none of its own or after it,
// as reading and writing in turn would leave them; the store is free afterwards.
TEST_F(Orders, APageThatCannotBeReadEndsThePollWithTheEarlierPagesQueued) {
  erpExec("UPDATE orcamento SET sync_timestamp = '2020-01-01 00:00:00'");
  std::string sql = "INSERT INTO orcamento (id, codigo_geral, cliente_id, situacao, sync_timestamp) VALUES ";
  // Pages hold 200 orders, so the 650 make pages of 200, 200, 200 and 50, and the failure of the
  // third leaves K-0 to K-399 queued.
  for (int i = 0; i < 650; ++i)
    sql += fmt::format("{}({}, 'K-{}', 51, 'Aberto', TIMESTAMPADD(SECOND, {}, '2026-03-01 10:00:00'))", i ? "," : "",
                       1000 + i, i, i);
  erpExec(sql);
  FailingInstalments erp(*erp_, 3);
  auto n = pollChangesOrders(*env_, "int-1", erp, Since{"2026-03-01 09:00:00"});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "query orcamento_pag: Lost connection to server during query");
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue WHERE external_id LIKE 'K-%'"), 400);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue WHERE external_id IN ('K-399', 'K-400')"), 1);

  // Same cursor as the failed run, now with the real ERP: the 400 orders already queued are not
  // queued again, so 650 - 400 = 250 remain.
  n = poll(Since{"2026-03-01 09:00:00"});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 250);
  EXPECT_EQ(countLocal("SELECT COUNT(DISTINCT external_id) FROM sync_queue WHERE external_id LIKE 'K-%'"), 650);
}

TEST_F(Orders, AFailedInvoiceQueryFailsThePageUnlessThereAreNoInvoices) {
  // A missing column is a broken query, not an ERP without invoices, so the orders are held back
  // rather than sent as if they had none.
  erpExec("ALTER TABLE nota_fiscal DROP COLUMN valor_nota");
  auto n = poll();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message.starts_with("query nota_fiscal: ")) << n.error().message;
  EXPECT_TRUE(queued().empty());

  // Without the table the ERP is taken to have no invoices: both orders go out without invoice
  // fields, at the price of one warning.
  erpExec("DROP TABLE nota_fiscal");
  n = poll();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);
  EXPECT_FALSE(record(latest().at("SYNC-1")).contains("nf_number"));
  auto warns = logLines("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("[orders/nf] consulta nota_fiscal falhou (NF não será incluída): ")) << warns[0];
}

TEST_F(Orders, FailuresOfTheHeadersAndChildrenEndTheRun) {
  erpExec("ALTER TABLE orcamento_pag DROP COLUMN vencimento");
  auto n = poll();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message.starts_with("query orcamento_pag: ")) << n.error().message;
  // The instalments table is still broken, but the header query runs first and its error is the
  // one reported. The poll prefixes it with the iteration, here 0, while the initial load reports
  // it bare.
  erpExec("ALTER TABLE orcamento DROP COLUMN valor_pago");
  n = poll();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message.starts_with("poll orders (iter=0): query orcamento: ")) << n.error().message;
  auto load = queueInitialLoadOrders(*env_, "int-1", *erp_);
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().message.starts_with("query orcamento: ")) << load.error().message;
  EXPECT_TRUE(queued().empty());

  // The stamp column is looked for before the headers are read: the poll warns and returns 0,
  // although valor_pago is still missing and the header query would fail.
  erpExec("ALTER TABLE orcamento DROP COLUMN sync_timestamp");
  clearLog();
  n = poll();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(logLines("warn").back(), "[orders] coluna orcamento.sync_timestamp não existe — pollChangesOrders pulado");
}

}  // namespace
}  // namespace livanto
