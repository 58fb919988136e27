/*
 * Gives each inbound writer test a database of its own and a well-formed order to write into it.
 * SetUp() loads the tables, then the capture columns, then removes the seeded rows. After that a
 * test changes data through sql() and reads single values back through one(). The two take
 * different routes: sql() runs on a connection of its own per script, one() on the shared pool, so
 * one() relies on what sql() has committed.
 */
#include "support/inbound_erp.h"

namespace livanto::testsupport {

void InboundErpTest::SetUp() {
  // The macro returns from SetUp() here, so mdb_ stays null and gtest does not run the test body.
  if (!MariaDBServer::fromEnv())
    LIVANTO_SKIP_WITHOUT_MARIADB("no test MariaDB configured (run the tests through scripts/test)");
  auto d = MariaDBDatabase::Create("inb");
  ASSERT_TRUE(d) << d.error().message;
  mdb_ = std::move(*d);
  ASSERT_TRUE(mdb_->runSQLFile(erpSchemaPath()));
  ASSERT_TRUE(mdb_->runSQLFile(erpCaptureColumnsPath()));
  // The seed's sample order, customer and employee serve the outbound readers;
  // these tests count the rows the writers add, so they start without them.
  ASSERT_TRUE(mdb_->runSQL("DELETE FROM nota_fiscal WHERE orcamento_id = 51;"
                           "DELETE FROM orcamento_pag WHERE orcamento_id = 51;"
                           "DELETE FROM orcamento_item WHERE orcamento_id = 51;"
                           "DELETE FROM orcamento WHERE id = 51;"
                           "DELETE FROM pessoa WHERE id IN (51, 52);"));
}

std::string InboundErpTest::one(const std::string& q, const erp::Args& args) {
  auto r = db()->queryRow(q, args);
  EXPECT_TRUE(r) << q << ": " << r.error().message;
  if (!r || !*r) return "<none>";
  auto t = (*r)->text(0);
  return t ? *t : "<null>";
}

void InboundErpTest::sql(const std::string& script) {
  auto r = mdb_->runSQL(script);
  // A failure leaves only this helper; the calling test goes on, already marked as failed.
  ASSERT_TRUE(r) << r.error().message;
}

nlohmann::json validOrderJSON(std::int64_t orderID, const std::string& syncID) {
  nlohmann::json o = nlohmann::json::parse(R"({
    "order_number": "PED-1", "account_id": 9,
    "client": {"id": 5, "name": "MARIA DA SILVA", "trade_name": "  ", "document": "123.456.789-09",
               "external_id": "C-MARIA"},
    "seller": {"id": 8, "name": "Carlos", "person_id": 3},
    "company_external_id": "",
    "total_amount": 30.4, "discount_amount": 1, "gross_amount": 0, "net_amount": 29.4, "products_amount": 20,
    "items_discount": 0.5, "surcharge_amount": 0.25, "paid_amount": 0, "freight_amount": 5,
    "payment_method": "", "movement_type": {"erp_id": null, "name": "VENDA EXTERNA"}, "icms_st_total": 0.75,
    "payment_plan_external_id": "PP-30-60", "price_table_external_id": "TP-VAREJO", "notes": "entregar cedo",
    "created_at": "2024-05-01T02:30:00Z",
    "delivery": {"street": "Rua das Flores", "number": "", "complement": "", "neighborhood": "Centro",
                 "city_external_id": "", "city": "Manaus", "state": "AM", "phone": "92999990000"},
    "items": [
      {"product_external_id": "P-AGUA", "product_name": " AGUA MINERAL ", "quantity": 4, "unit_price": 2.5,
       "unit_price_original": 0, "cost_price": 0.8, "price_type": "", "discount_amount": 0.5,
       "total_amount": 10, "gross_item_amount": 0, "net_item_amount": 9.5, "commission_percent": 2},
      {"product_external_id": "P-SABAO", "product_name": "SABAO", "quantity": 1.5, "unit_price": 9.9,
       "unit_price_original": 10.5, "cost_price": 4.1, "price_type": "A", "total_amount": 14.85,
       "gross_item_amount": 15, "net_item_amount": 0, "source_company_external_id": "2"}
    ],
    "titles": [
      {"installment_number": 1, "due_date": "2024-06-10T00:00:00-03:00", "amount": 15.2,
       "payment_title_external_id": "T-DIN"},
      {"installment_number": 2, "due_date": "2024-07-10", "amount": 15.2, "payment_title_external_id": "T-BOL"}
    ]
  })");
  // Set after parsing, so several orders can differ in these two ids alone.
  o["order_id"] = orderID;
  o["sync_id"] = syncID;
  return o;
}

}  // namespace livanto::testsupport
