/*
 * Runs the company settings and movement type readers against a fixture ERP database and checks
 * the rows they leave in the local sync queue. Each test edits the ERP with plain SQL, starts an
 * initial load or a poll step, then compares the queued records and checksums. Both readers have
 * to be registered on the engine and poller first, which the fixture does after loading the
 * schema. Marking the queue completed between polls shows that later pulls queue only rows whose
 * content changed.
 */
#include "capture/readers/company_configs.h"
#include "capture/readers/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

class SalesSetup : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // A skip raised in the base SetUp returns only from that call, so without this check the SQL
    // below would still run in a skipped test.
    if (IsSkipped()) return;
    loadErpSchema();
    // Gives company 1 the code E1 and company 2 the code E2, the prefixes that the external ids
    // below are built from.
    erpExec("UPDATE empresa SET codigo_geral = CONCAT('E', id)");
    // Pins the value that the first test compares in full, in the record and in the checksum.
    erpExec("UPDATE configuracao SET valor = '1' WHERE empresa_id = 1 AND chave = 'bloquear_venda_sem_estoque'");
    registerReaders(*engine_, poller(), {"company_configs", "movement_types"});
  }
};

TEST_F(SalesSetup, CompanyConfigsCarryTheSevenKeysPerCompany) {
  ASSERT_TRUE(engine_->loaders().QueueInitialLoad("int-1", *erp_, "company_configs", "configuracao"));
  auto rows = latest("company_configs");
  // Company E1 has all seven keys; E2 one of them and one key outside the list.
  ASSERT_EQ(rows.size(), 8u);
  const auto& block = rows.at("E1:bloquear_venda_sem_estoque");
  EXPECT_EQ(block.changeType, "INSERT");
  EXPECT_EQ(block.data, R"({"company_external_id":"E1","key":"bloquear_venda_sem_estoque","value":"1"})");
  EXPECT_EQ(block.checksum, "E1:bloquear_venda_sem_estoque:1");
  EXPECT_EQ(rows.count("E2:chave_nao_usada"), 0u);
  EXPECT_EQ(logLines("info"),
            (std::vector<std::string>{
                "Starting initial load for company_configs from table configuracao (integration=int-1)",
                "[company_configs] Chaves permitidas: [venda.adicionar_desconto_alterando_preco_venda "
                "bloquear_venda_sem_estoque bloquear_cliente_inadimplente tipo_movimentacao_venda_id "
                "controlar_limite_credito calcular_icms_st_venda venda.transferir_estoque_faturar_venda]",
                "[company_configs] Query: SELECT ... FROM configuracao WHERE chave IN (?,?,?,?,?,?,?)",
                "[company_configs] Total de registros na tabela configuracao: 9",
                "[InitialLoad] company_configs: 8 registros enfileirados",
            }));
}

TEST_F(SalesSetup, FullPullsQueueOnlyChangedSettings) {
  // A NULL value is still a setting: it is queued as an empty string, and its checksum ends in the
  // bare colon.
  erpExec("UPDATE configuracao SET valor = NULL WHERE empresa_id = 2 AND chave = 'tipo_movimentacao_venda_id'");
  auto n = runStep("company_configs");
  ASSERT_TRUE(n) << n.error().message;
  // Nothing was queued before, so the first pull takes the 7 keys of E1 and the 1 listed key of
  // E2.
  EXPECT_EQ(*n, 8);
  EXPECT_EQ(latest("company_configs").at("E2:tipo_movimentacao_venda_id").data,
            R"({"company_external_id":"E2","key":"tipo_movimentacao_venda_id","value":""})");
  EXPECT_EQ(latest("company_configs").at("E2:tipo_movimentacao_venda_id").checksum, "E2:tipo_movimentacao_venda_id:");
  // Completed rows still count as known versions, so the unchanged pull that follows queues 0.
  markAllCompleted();
  n = runStep("company_configs");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  erpExec("UPDATE configuracao SET valor = '0' WHERE empresa_id = 2 AND chave = 'tipo_movimentacao_venda_id'");
  // A setting outside the seven never counts, changed or not.
  erpExec("UPDATE configuracao SET valor = 'y' WHERE chave = 'chave_nao_usada'");
  n = runStep("company_configs");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(latest("company_configs").at("E2:tipo_movimentacao_venda_id").checksum, "E2:tipo_movimentacao_venda_id:0");
}

TEST_F(SalesSetup, CompanyConfigsWithoutCompanyCodeOrKeyArePassedOver) {
  // With an empty code there is no external id to build, so E2's one listed key drops out, 8 - 1 =
  // 7, and no warning is written.
  erpExec("UPDATE empresa SET codigo_geral = '' WHERE id = 2");
  ASSERT_TRUE(queueInitialLoadCompanyConfigs(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("company_configs").size(), 7u);
  EXPECT_TRUE(logLines("warn").empty());
}

TEST_F(SalesSetup, MovementTypesReadTheirTextFlags) {
  ASSERT_TRUE(engine_->loaders().QueueInitialLoad("int-1", *erp_, "movement_types", "tipo_movimentacao"));
  auto rows = latest("movement_types");
  ASSERT_EQ(rows.size(), 3u);
  const auto& mt1 = rows.at("MT1");
  EXPECT_EQ(mt1.changeType, "INSERT");
  EXPECT_EQ(mt1.data,
            R"({"active":true,"erp_id":"10","external_id":"MT1","id":"MT1","is_purchase":false,"is_sale":true,)"
            R"("name":"Venda balcão"})");
  // The checksum runs code, name, ERP id, sale, purchase, active. The last is the inverse of
  // inativo, so TM-COMPRA, a purchase type in use, ends in false:true:true.
  EXPECT_EQ(mt1.checksum, "MT1:Venda balcão:10:true:false:true");
  EXPECT_EQ(rows.at("TM-COMPRA").checksum, "TM-COMPRA:COMPRA:2:false:true:true");
  EXPECT_EQ(logLines("info"),
            (std::vector<std::string>{
                "Starting initial load for movement_types from table tipo_movimentacao (integration=int-1)",
                "[movement_types] Query: SELECT COUNT(*) FROM tipo_movimentacao | Total: 3",
                "[movement_types] Query: SELECT id, codigo_geral, descricao, venda, compra, inativo FROM "
                "tipo_movimentacao",
                "[InitialLoad] movement_types: 3 registros enfileirados",
            }));
}

TEST_F(SalesSetup, MovementTypeFullPullsQueueNewAndChangedTypesOnly) {
  // The empty descricao keeps MT-X out without a warning, so only the three seeded types are
  // queued.
  erpExec("INSERT INTO tipo_movimentacao (id, codigo_geral, descricao, venda) VALUES (11, 'MT-X', '', 'S')");
  ASSERT_TRUE(runStep("movement_types"));
  EXPECT_EQ(queued("movement_types").size(), 3u);
  EXPECT_TRUE(logLines("warn").empty());
  markAllCompleted();
  auto n = runStep("movement_types");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // Both 'S' and '1' read as true in these text flags, which turns the ending true:false:true into
  // true:true:false.
  erpExec("UPDATE tipo_movimentacao SET inativo = 'S', compra = '1' WHERE id = 10");
  n = runStep("movement_types");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(latest("movement_types").at("MT1").checksum, "MT1:Venda balcão:10:true:true:false");
}

}  // namespace
}  // namespace livanto
