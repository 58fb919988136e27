#include "capture/readers/tax_rules.h"

#include <gtest/gtest.h>

#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

// The seed's rules (TRIB-17, one with an empty code) and settings (TTMS-1 with a
// fiscal rule that charges ICMS only; one without code, company or fiscal rule),
// plus rule 5 without a code, an inactive rule, a setting whose fiscal rule id
// points nowhere, one with NULL rates and one whose movement type has no code.
class TaxRules : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
    erpExec(R"(
      INSERT INTO tributo (id, codigo_geral, descricao, inativo) VALUES (5, NULL, 'ISENTO', NULL),
        (6, 'TRIB-INAT', 'INATIVO', b'1');
      INSERT INTO tipo_movimentacao (id, codigo_geral, descricao) VALUES (3, NULL, 'SEM CODIGO');
      INSERT INTO tributo_tipo_mov (id, tributo_id, tipo_movimentacao_id) VALUES (2, 6, 1), (3, 1, 3);
      INSERT INTO tributo_tipo_mov_sai (id, codigo_geral, tributo_tipo_mov_id, empresa_id, icms_regra_fiscal_id, uf,
        modelo, cfop, cst_icms, cst_pis, cst_cofins, aliquota_icms) VALUES
        (3, 'TTMS-ORFA', 2, 2, 99, 'AM', '65', '5405', '60', '04', '04', 18),
        (4, 'TTMS-NULL', 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
        (5, 'TTMS-SEMTM', 3, 1, 1, 'AM', '55', '5102', '00', '01', '01', 17))");
  }
};

TEST_F(TaxRules, RulesAreSentUnderTheirCodeOrTheirId) {
  ASSERT_TRUE(queueInitialLoadTaxRules(*env_, "int-1", *erp_));
  auto rows = latestRows("tax_rules");
  ASSERT_EQ(rows.size(), 4u);
  const auto& five = rows.at("5");
  EXPECT_EQ(five.changeType, "INSERT");
  EXPECT_EQ(five.data, R"({"active":true,"description":"ISENTO","erp_id":"5","external_id":"5"})");
  EXPECT_EQ(five.checksum, "5:ISENTO:0");
  EXPECT_EQ(rows.at("2").checksum, "2:SEM CODIGO:0");  // an empty code falls back to the id too
  EXPECT_EQ(rows.at("TRIB-17").checksum, "TRIB-17:ICMS 17%:0");
  EXPECT_EQ(rows.at("TRIB-INAT").data,
            R"({"active":false,"description":"INATIVO","erp_id":"6","external_id":"TRIB-INAT"})");
  EXPECT_EQ(rows.at("TRIB-INAT").checksum, "TRIB-INAT:INATIVO:1");
  auto info = logLines("info");
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info.front(), "[tax_rules] Total in tributo table: 4");
  EXPECT_EQ(info.back(), "[InitialLoad] tax_rules: 4 registros enfileirados");

  // A second read queues nothing; a new description queues that rule alone.
  ASSERT_TRUE(queueInitialLoadTaxRules(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("tax_rules").size(), 4u);
  erpExec("UPDATE tributo SET descricao = 'ISENTO ICMS' WHERE id = 5");
  ASSERT_TRUE(queueInitialLoadTaxRules(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("tax_rules").size(), 5u);
  EXPECT_EQ(queued("tax_rules").back().checksum, "5:ISENTO ICMS:0");
}

TEST_F(TaxRules, MovementsCarryRatesCodesAndTheFiscalRuleFlags) {
  ASSERT_TRUE(queueInitialLoadTaxRuleMovements(*env_, "int-1", *erp_));
  auto rows = latestRows("tax_rule_movements");
  ASSERT_EQ(rows.size(), 4u);  // TTMS-SEMTM has a movement type without code
  EXPECT_EQ(rows.count("TTMS-SEMTM"), 0u);
  const auto& m = rows.at("TTMS-1");
  EXPECT_EQ(m.data,
            R"({"active":true,"bc_icms_reduction_percent":0,"bc_st_reduction_percent":0,"cfop":"5102",)"
            R"("company_external_id":"1","cst_cofins":"01","cst_icms":"00","cst_pis":"01",)"
            R"("dest_uf_internal_icms_rate":20,"erp_id":"1","external_id":"TTMS-1","generates_icms":true,)"
            R"("generates_icms_st":false,"has_tax_rule":true,"icms_internal_rate":20,"icms_interstate_rate":12,)"
            R"("icms_rate":17,"model_code":"55","movement_type_external_id":"TM-VENDA",)"
            R"("tax_rule_external_id":"TRIB-17","uf":"AM"})");
  EXPECT_EQ(m.checksum,
            "TTMS-1:TRIB-17:TM-VENDA:1:AM:55:00:5102:17.0000:20.0000:12.0000:20.0000:0.0000:0.0000:0:1:1");
  // No company and no fiscal rule: both flags and has_tax_rule off.
  EXPECT_EQ(rows.at("2").checksum,
            "2:TRIB-17:TM-VENDA::SP:55:10:6102:12.0000:18.0000:12.0000:18.0000:0.0000:10.0000:0:0:0");
  // A fiscal rule id that points at no rule: has_tax_rule on, flags off.
  EXPECT_EQ(rows.at("TTMS-ORFA").checksum,
            "TTMS-ORFA:TRIB-INAT:TM-VENDA:2:AM:65:60:5405:18.0000:0.0000:0.0000:0.0000:0.0000:0.0000:0:0:1");
  EXPECT_EQ(rows.at("TTMS-NULL").checksum,
            "TTMS-NULL:TRIB-INAT:TM-VENDA::::::0.0000:0.0000:0.0000:0.0000:0.0000:0.0000:0:0:0");
  EXPECT_NE(rows.at("TTMS-NULL").data.find(R"("icms_rate":0,)"), std::string::npos);
  auto info = logLines("info");
  EXPECT_EQ(info.front(), "[tax_rule_movements] Total in tributo_tipo_mov_sai: 5");
  EXPECT_EQ(info.back(), "[InitialLoad] tax_rule_movements: 4 registros enfileirados");
}

TEST_F(TaxRules, AMovementIsQueuedAgainOnlyWhenItsRecordChanges) {
  ASSERT_TRUE(queueInitialLoadTaxRuleMovements(*env_, "int-1", *erp_));
  ASSERT_TRUE(queueInitialLoadTaxRuleMovements(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("tax_rule_movements").size(), 4u);
  // cst_pis is outside the checksum, yet the record differs, and the queue's
  // duplicate check compares the record too.
  erpExec("UPDATE tributo_tipo_mov_sai SET cst_pis = '99' WHERE id = 1");
  ASSERT_TRUE(queueInitialLoadTaxRuleMovements(*env_, "int-1", *erp_));
  auto all = queued("tax_rule_movements");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_NE(all.back().data.find(R"("cst_pis":"99")"), std::string::npos);
  EXPECT_EQ(all.back().checksum,
            "TTMS-1:TRIB-17:TM-VENDA:1:AM:55:00:5102:17.0000:20.0000:12.0000:20.0000:0.0000:0.0000:0:1:1");
  erpExec("UPDATE tributo_tipo_mov_sai SET cfop = '5405' WHERE id = 1");
  ASSERT_TRUE(queueInitialLoadTaxRuleMovements(*env_, "int-1", *erp_));
  all = queued("tax_rule_movements");
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back().checksum,
            "TTMS-1:TRIB-17:TM-VENDA:1:AM:55:00:5405:17.0000:20.0000:12.0000:20.0000:0.0000:0.0000:0:1:1");
}

}  // namespace
}  // namespace livanto
