#include "capture/readers/price_tables.h"
#include "capture/readers/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/poll_changes.h"
#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

// Beside the seed's TP-VAREJO (in force, two items, linked to companies 1 and 2
// and both payment plans) and the inactive TP-ANTIGA:
//   TP1         in force, all products, its item TPI-22, an item without code, an
//               item whose product is gone, one whose product has no code, and a
//               company and plan link (the company link twice)
//   TP-VENCIDA  ended in 2020: not sent, but its item TPI-V is
//   12          no code, DiasFixos: sent as "12", its item and link are not
//   TP-INATIVA  inactive: neither it nor its item
class PriceTables : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
    erpExec(R"(
      INSERT INTO produto (id, codigo_geral, descricao) VALUES (60, NULL, 'SEM CODIGO');
      INSERT INTO tabela_preco (id, codigo_geral, codigo, descricao, tipo_periodo, data_inicial, data_final,
        hora_inicial, hora_final, dias_semana, inativo, aplica_todos_produtos, desconto_padrao, acrescimo_padrao,
        observacao) VALUES
        (10, 'TP1', '010', 'TABELA UM', 'Periodo', '2024-01-01', NULL, '08:00:00', '18:00:00', NULL, b'0', b'1',
         2.5, NULL, 'obs'),
        (11, 'TP-VENCIDA', '011', 'VENCIDA', 'Periodo', '2020-01-01', '2020-12-31', NULL, NULL, NULL, b'0', b'0',
         0, 0, NULL),
        (12, NULL, '012', 'SEM CODIGO', 'DiasFixos', NULL, NULL, NULL, NULL, '2,3', NULL, NULL, NULL, NULL, NULL),
        (13, 'TP-INATIVA', '013', 'INATIVA', 'Periodo', NULL, NULL, NULL, NULL, NULL, b'1', b'0', 0, 0, NULL);
      INSERT INTO tabela_preco_item (id, codigo_geral, tabela_preco_id, produto_id, valor_venda) VALUES
        (20, 'TPI-V', 11, 1, 3), (21, 'TPI-N', 12, 1, 4), (22, 'TPI-22', 10, 2, 12.34), (23, NULL, 10, 1, NULL),
        (24, 'TPI-MISSING', 10, 999, 1), (25, 'TPI-NOCODE', 10, 60, 1), (26, 'TPI-INAT', 13, 1, 1);
      INSERT INTO tabela_preco_empresa (id, tabela_preco_id, empresa_id) VALUES (10, 10, 1), (11, 10, 1), (12, 12, 1),
        (13, 13, 1);
      INSERT INTO tabela_preco_plano_pagamento (id, tabela_preco_id, plano_pagamento_id) VALUES (10, 10, 1),
        (11, 12, 1))");
  }
};

TEST_F(PriceTables, TablesInForceAreSentWithTheirTerms) {
  ASSERT_TRUE(queueInitialLoadPriceTables(*env_, "int-1", *erp_));
  EXPECT_EQ(latestIds("price_tables"), (std::vector<std::string>{"12", "TP-VAREJO", "TP1"}));
  auto rows = latestRows("price_tables");
  EXPECT_EQ(rows.at("TP1").changeType, "INSERT");
  EXPECT_EQ(rows.at("TP1").data,
            R"({"active":true,"apply_all_products":true,"code":"010","default_discount":2.5,)"
            R"("default_surcharge":0,"description":"TABELA UM","end_date":"","end_time":"18:00:00","erp_id":10,)"
            R"("external_id":"TP1","notes":"obs","period_type":"Periodo","start_date":"2024-01-01",)"
            R"("start_time":"08:00:00","weekdays":""})");
  EXPECT_EQ(rows.at("TP1").checksum, "TP1:TABELA UM:Periodo:2024-01-01::08:00:00:18:00:00::true:true:2.5000:0.0000");
  // NULL switches: active, not for all products.
  EXPECT_EQ(rows.at("12").checksum, "12:SEM CODIGO:DiasFixos:::::2,3:true:false:0.0000:0.0000");
  auto info = logLines("info");
  EXPECT_EQ(info.front(), "[price_tables] Total: 6 | Vigentes: 3");
  EXPECT_EQ(info.back(), "[InitialLoad] price_tables: 3 registros enfileirados");

  // An unchanged read queues nothing. Code and notes are outside the checksum, but
  // the queue's duplicate check compares the record too, so their change still travels.
  ASSERT_TRUE(queueInitialLoadPriceTables(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("price_tables").size(), 3u);
  erpExec("UPDATE tabela_preco SET codigo = '999', observacao = 'outra' WHERE id = 10");
  ASSERT_TRUE(queueInitialLoadPriceTables(*env_, "int-1", *erp_));
  ASSERT_EQ(queued("price_tables").size(), 4u);
  EXPECT_EQ(queued("price_tables").back().checksum, rows.at("TP1").checksum);
  erpExec("UPDATE tabela_preco SET desconto_padrao = 3 WHERE id = 10");
  ASSERT_TRUE(queueInitialLoadPriceTables(*env_, "int-1", *erp_));
  ASSERT_EQ(queued("price_tables").size(), 5u);
  EXPECT_EQ(queued("price_tables").back().checksum,
            "TP1:TABELA UM:Periodo:2024-01-01::08:00:00:18:00:00::true:true:3.0000:0.0000");
}

TEST_F(PriceTables, ItemsOfEveryActiveTableAreSentWhateverItsPeriod) {
  ASSERT_TRUE(queueInitialLoadPriceTableItems(*env_, "int-1", *erp_));
  EXPECT_EQ(latestIds("price_table_items"), (std::vector<std::string>{"2", "23", "TPI-1", "TPI-22", "TPI-V"}));
  auto rows = latestRows("price_table_items");
  EXPECT_EQ(rows.at("TPI-22").data,
            R"({"external_id":"TPI-22","price_table_external_id":"TP1","product_external_id":"P-SABAO",)"
            R"("unit_price":12.34})");
  EXPECT_EQ(rows.at("TPI-22").checksum, "TPI-22:TP1:P-SABAO:12.3400");
  EXPECT_EQ(rows.at("23").checksum, "23:TP1:P-AGUA:0.0000");
  EXPECT_EQ(logLines("info").back(), "[InitialLoad] price_table_items: 5 registros enfileirados");
}

TEST_F(PriceTables, LinksAreQueuedOnceUnderBothCodes) {
  ASSERT_TRUE(queueInitialLoadPriceTableCompanies(*env_, "int-1", *erp_));
  ASSERT_TRUE(queueInitialLoadPriceTablePaymentPlans(*env_, "int-1", *erp_));
  EXPECT_EQ(latestIds("price_table_companies"), (std::vector<std::string>{"TP-VAREJO:1", "TP-VAREJO:2", "TP1:1"}));
  EXPECT_EQ(queued("price_table_companies").size(), 3u);  // the doubled TP1 link is one row
  auto c = latestRows("price_table_companies").at("TP1:1");
  EXPECT_EQ(c.data, R"({"company_external_id":"1","external_id":"TP1:1","price_table_external_id":"TP1"})");
  EXPECT_EQ(c.checksum, "TP1:1");
  EXPECT_EQ(latestIds("price_table_payment_plans"),
            (std::vector<std::string>{"TP-VAREJO:PP-30-60", "TP-VAREJO:PP-AVISTA", "TP1:PP-AVISTA"}));
  auto p = latestRows("price_table_payment_plans").at("TP1:PP-AVISTA");
  EXPECT_EQ(p.data,
            R"({"external_id":"TP1:PP-AVISTA","payment_plan_external_id":"PP-AVISTA","price_table_external_id":"TP1"})");
  EXPECT_EQ(p.checksum, "TP1:PP-AVISTA");
  auto info = logLines("info");
  EXPECT_EQ(info[0], "[InitialLoad] price_table_companies: 3 registros enfileirados");
  EXPECT_EQ(info[1], "[InitialLoad] price_table_payment_plans: 3 registros enfileirados");

  ASSERT_TRUE(queueInitialLoadPriceTableCompanies(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("price_table_companies").size(), 3u);
}

class PriceTableItemsPoll : public PriceTables {
 protected:
  void SetUp() override {
    PriceTables::SetUp();
    if (IsSkipped()) return;
    poller_ = std::make_unique<ChangePoller>(*engine_, *env_, PollChecks{});
    registerReaders(*engine_, *poller_, {"price_table_items"});
  }
  Result<std::int64_t> step(const Since& since) {
    for (const auto& s : poller_->pollSteps())
      if (s.name == "price_table_items") return s.run("int-1", *erp_, since);
    return fail("no step");
  }
  std::unique_ptr<ChangePoller> poller_;
};

TEST_F(PriceTableItemsPoll, ChangedItemsAreQueuedAndUnlinkedOnesCounted) {
  auto n = step(Since::Zero());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 5);
  auto rows = latestRows("price_table_items");
  EXPECT_EQ(rows.at("TPI-22").changeType, "UPDATE");
  EXPECT_EQ(rows.at("TPI-22").checksum, "TPI-22:TP1:P-SABAO:12.3400");
  EXPECT_EQ(logLines("info").back(),
            "[PollChanges] price_table_items: 7 linha(s) com sync_timestamp > cursor → enfileiradas=5, "
            "dedup_checksum=0, sem_vinculo=2");

  // Nothing changed: every row is held back, and the line is still written.
  ASSERT_EQ(*step(Since::Zero()), 0);
  EXPECT_EQ(logLines("info").back(),
            "[PollChanges] price_table_items: 7 linha(s) com sync_timestamp > cursor → enfileiradas=0, "
            "dedup_checksum=5, sem_vinculo=2");

  // Only rows stamped after the cursor are read.
  erpExec("UPDATE tabela_preco_item SET sync_timestamp = '2026-01-01 10:00:00'");
  erpExec("UPDATE tabela_preco_item SET valor_venda = 13, sync_timestamp = '2026-01-02 10:00:00' WHERE id = 22");
  ASSERT_EQ(*step(Since{"2026-01-01 12:00:00"}), 1);
  EXPECT_EQ(latestRows("price_table_items").at("TPI-22").checksum, "TPI-22:TP1:P-SABAO:13.0000");
  EXPECT_EQ(logLines("info").back(),
            "[PollChanges] price_table_items: 1 linha(s) com sync_timestamp > cursor → enfileiradas=1, "
            "dedup_checksum=0, sem_vinculo=0");
}

TEST_F(PriceTableItemsPoll, WithoutTheStampColumnItFallsBackToTheFullPull) {
  erpExec("ALTER TABLE tabela_preco_item DROP COLUMN sync_timestamp");
  auto n = step(Since::Zero());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(latestRows("price_table_items").at("TPI-22").changeType, "INSERT");
  auto warns = logLines("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0],
            "[price_table_items] coluna sync_timestamp ausente — usando fallback full-pull (rode "
            "InstallTriggersOnClient)");
  // The full pull's guard: pending rows of the entity keep the next tick from reading.
  ASSERT_EQ(*step(Since::Zero()), 0);
}

// The page reads the stamp index in order and stops at its 500 rows, however many
// items share the cursor's stamp: the install of the stamp column stamps a whole
// table alike. Its plan neither sorts nor builds a temporary table.
TEST_F(PriceTableItemsPoll, APageOfItemsSharingOneStampIsReadInIndexOrderWithoutASort) {
  // A shop's one price table in force and its items, as many as make MariaDB
  // choose its plan by their count.
  erpExec("DELETE FROM tabela_preco_item");
  erpExec("DELETE FROM tabela_preco_empresa");
  erpExec("DELETE FROM tabela_preco_plano_pagamento");
  erpExec("DELETE FROM tabela_preco WHERE id <> 10");
  erpExec("INSERT INTO tabela_preco_item (id, codigo_geral, tabela_preco_id, produto_id, valor_venda) "
          "SELECT 1000 + seq, CONCAT('TPI-B', seq), 10, 1 + seq % 2, 1 FROM seq_1_to_10000");
  erpExec("UPDATE tabela_preco_item SET sync_timestamp = '2026-01-01 10:00:00'");
  erpExec("ANALYZE TABLE tabela_preco_item, tabela_preco, produto");
  const std::string stamp = "2026-01-01 10:00:00";
  auto plan = erp_->query("EXPLAIN " + priceTableItemsPageQuery(), erp::Args{stamp, stamp, std::int64_t{1500}});
  ASSERT_TRUE(plan) << plan.error().message;
  std::vector<std::string> extras;
  while ((*plan)->next()) {
    const erp::Row& row = (*plan)->row();
    extras.push_back(row.text(row.size() - 1).value_or(""));
  }
  ASSERT_EQ(extras.size(), 3u);
  for (const auto& e : extras) {
    EXPECT_EQ(e.find("filesort"), std::string::npos) << e;
    EXPECT_EQ(e.find("temporary"), std::string::npos) << e;
  }

  // The pages still walk every item of the stamp, in key order.
  auto n = step(Since{"2026-01-01 09:00:00"});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 10000);
  const auto rows = queued("price_table_items");
  ASSERT_EQ(rows.size(), 10000u);
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].externalId, "TPI-B" + std::to_string(i + 1));
}

}  // namespace
}  // namespace livanto
