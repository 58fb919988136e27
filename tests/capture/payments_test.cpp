/*
 * Checks how payment titles, payment plans, the links between them and the customer blocks on both
 * turn into queue records, down to the exact JSON, checksum and log lines. Rows reach the queue by
 * two routes, the initial loads and the poller's full re-read steps, and the fixture registers the
 * five readers before either is used. A re-read is held back while rows of its entity are pending,
 * so tests that run a step repeatedly mark the queue completed between passes. What stays out is
 * checked as well: rows without a code or name, and links to plans that are not sent.
 */
#include "capture/readers/payments.h"
#include "capture/readers/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "capture/readers/payment_blocks.h"
#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

TEST(PaymentTitleCodes, TypesAreExactNamesAndReceiptIsExactlyAPrazo) {
  const std::pair<std::string_view, std::string_view> types[] = {
      {"Dinheiro", "cash"},          {"Cheque", "check"},
      {"cheque", "other"},           {"", "other"},
      {"PagamentoInstantaneoPIX", "pix"}, {"Programadefidelidade", "loyalty"},
      {"ProgramaDeFidelidade", "other"},  {"ValeAlimentacao", "meal_voucher_food"},
      {"SemPagamento", "no_payment"}, {" Dinheiro", "other"},
  };
  // Matching is case-sensitive and does not trim: "Cheque" is a check, but "cheque" and "
  // Dinheiro" fall to other.
  for (const auto& [in, want] : types) EXPECT_EQ(paymentTitleType(in), want) << in;
  EXPECT_EQ(paymentTitleTypeCodes.size(), 18u);
  // The spelling APrazo alone gives a_prazo; unknown names and the empty string fall to a_vista.
  const std::pair<std::string_view, std::string_view> receipts[] = {
      {"APrazo", "a_prazo"}, {"aprazo", "a_vista"}, {"A Prazo", "a_vista"}, {"", "a_vista"}, {"AVista", "a_vista"}};
  for (const auto& [in, want] : receipts) EXPECT_EQ(paymentReceiptType(in), want) << in;
}

class Payments : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
    registerReaders(*engine_, poller(),
                    {"payment_titles", "payment_plans", "payment_plan_titles", "payment_plan_blocks", "title_blocks"});
  }
  // Compares whole lines, so the counts inside a message are checked along with its words.
  bool logged(std::string_view line) {
    auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(Payments, TitlesCarryTheirTypeReceiptAndActiveFlag) {
  ASSERT_TRUE(engine_->loaders().QueueInitialLoad("int-1", *erp_, "payment_titles", "titulo"));
  auto rows = latest("payment_titles");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.at("T1").changeType, "INSERT");
  EXPECT_EQ(rows.at("T1").data,
            R"({"active":true,"erp_id":"10","external_id":"T1","id":"T1","name":"PIX","receipt_type":"a_vista",)"
            R"("type":"pix"})");
  // The checksum keeps the ERP's own type and receipt names, not the mapped codes. T2 is sent as
  // type other but its checksum says cheque, so a change from one unmapped name to another still
  // shows.
  EXPECT_EQ(rows.at("T1").checksum, "T1:PIX:PagamentoInstantaneoPIX:AVista:true");
  EXPECT_EQ(rows.at("T2").data,
            R"({"active":false,"erp_id":"11","external_id":"T2","id":"T2","name":"Cheque pré",)"
            R"("receipt_type":"a_prazo","type":"other"})");
  EXPECT_EQ(rows.at("T2").checksum, "T2:Cheque pré:cheque:APrazo:false");
  EXPECT_TRUE(logged("[payment_titles] Total in titulo table: 4"));
  EXPECT_TRUE(logged("[InitialLoad] payment_titles: 4 registros enfileirados (scanned: 4, skip_empty_id: 0, "
                     "skip_empty_name: 0)"));
}

TEST_F(Payments, TitlesWithoutCodeOrNameAreCountedUnderOneReasonEach) {
  // Row 20 lacks both code and name and is counted under the code alone; row 21 shows that a NULL
  // name counts like an empty one. 4 queued + 1 + 1 make the 6 scanned.
  erpExec("INSERT INTO titulo (id, codigo_geral, descricao) VALUES (20, '', ''), (21, 'T-NONAME', NULL)");
  ASSERT_TRUE(queueInitialLoadPaymentTitles(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("payment_titles").size(), 4u);
  EXPECT_TRUE(logged("[InitialLoad] payment_titles: 4 registros enfileirados (scanned: 6, skip_empty_id: 1, "
                     "skip_empty_name: 1)"));
}

TEST_F(Payments, PlansTakeTheirDefaultsAndPrintNumbersShortest) {
  ASSERT_TRUE(engine_->loaders().QueueInitialLoad("int-1", *erp_, "payment_plans", "plano_pagamento"));
  auto rows = latest("payment_plans");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at("P1").data,
            R"({"active":true,"default_discount":2.5,"default_surcharge":0,"erp_id":"10","external_id":"P1",)"
            R"("id":"P1","installments":1,"interval_days":30,"interval_type":"Fixo","name":"30 dias",)"
            R"("payment_schedule":"0"})");
  // Parts in order: code, name, schedule, instalments, interval days, discount, surcharge. P1 has
  // discount 2.5 and surcharge 0 and ends in 2.5:0; PP-30-60 has them the other way round and ends
  // in 0:2.5.
  EXPECT_EQ(rows.at("P1").checksum, "P1:30 dias:0:1:30:2.5:0");
  EXPECT_EQ(rows.at("PP-30-60").checksum, "PP-30-60:30/60 DIAS:30/60:2:30:0:2.5");
  EXPECT_TRUE(logged("[payment_plans] Query: SELECT COUNT(*) FROM plano_pagamento | Total: 3"));
  EXPECT_TRUE(logged("[payment_plans] Query: " + paymentPlansQuery()));
  EXPECT_TRUE(logged("[InitialLoad] payment_plans: 3 registros enfileirados"));
}

TEST_F(Payments, PlanFullPullsQueueOnlyChangedPlans) {
  ASSERT_TRUE(runStep("payment_plans"));
  markAllCompleted();
  // Held back while a row of the entity is pending; otherwise an unchanged table queues nothing.
  auto n = runStep("payment_plans");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  erpExec("UPDATE plano_pagamento SET descricao = '30 dias corridos', desconto_padrao = 12.25 WHERE id = 10");
  n = runStep("payment_plans");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(latest("payment_plans").at("P1").checksum, "P1:30 dias corridos:0:1:30:12.25:0");
  // Still INSERT for a plan that was queued before: the change type of a full re-read does not
  // tell new rows from changed ones.
  EXPECT_EQ(latest("payment_plans").at("P1").changeType, "INSERT");
  // The interval type is outside the checksum but inside the record: the record
  // changed, so it is queued too (the duplicate check compares both).
  markAllCompleted();
  erpExec("UPDATE plano_pagamento SET tipo_intervalo = 'Meses' WHERE id = 10");
  n = runStep("payment_plans");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(latest("payment_plans").at("P1").checksum, "P1:30 dias corridos:0:1:30:12.25:0");
}

TEST_F(Payments, PlanTitlesLinkOnlyPlansAndTitlesThatAreSent) {
  // Plan 1 is PP-AVISTA. With no name it is not sent, so its link PPT-1 must stay out too, or it
  // would name a plan that was not sent. The plans load at the end confirms that both readers
  // apply the same rule.
  erpExec("UPDATE plano_pagamento SET descricao = '' WHERE id = 1");
  ASSERT_TRUE(engine_->loaders().QueueInitialLoad("int-1", *erp_, "payment_plan_titles", "plano_pagamento_titulo"));
  auto rows = latest("payment_plan_titles");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.count("PPT-1"), 0u);
  EXPECT_EQ(rows.at("PPT-P1-T1").data,
            R"({"active":true,"erp_id":"10","external_id":"PPT-P1-T1","id":"PPT-P1-T1",)"
            R"("payment_plan_external_id":"P1","payment_title_external_id":"T1"})");
  EXPECT_EQ(rows.at("PPT-P1-T1").checksum, "PPT-P1-T1:P1:T1");
  EXPECT_TRUE(logged("[InitialLoad] payment_plan_titles: 2 registros enfileirados"));
  ASSERT_TRUE(queueInitialLoadPaymentPlans(*env_, "int-1", *erp_));
  EXPECT_EQ(latest("payment_plans").count("PP-AVISTA"), 0u);
}

TEST_F(Payments, BlocksNameTheCustomerAndThePlanOrTitle) {
  ASSERT_TRUE(engine_->loaders().QueueInitialLoad("int-1", *erp_, "payment_plan_blocks", "pessoa_plano_pagamento_bloqueio"));
  ASSERT_TRUE(engine_->loaders().QueueInitialLoad("int-1", *erp_, "title_blocks", "pessoa_titulo_bloqueio"));
  auto plans = latest("payment_plan_blocks");
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans.at("7").changeType, "INSERT");
  // The ERP row id identifies the block: it is the external id in text form and erp_id in number
  // form.
  EXPECT_EQ(plans.at("7").data,
            R"({"client_external_id":"C-MARIA","erp_id":7,"external_id":"7","payment_plan_external_id":"P1"})");
  // The id stays out of the checksum, which holds just the customer and plan codes.
  EXPECT_EQ(plans.at("7").checksum, "C-MARIA:P1");
  auto titles = latest("title_blocks");
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles.at("7").data,
            R"({"client_external_id":"C-MARIA","erp_id":7,"external_id":"7","payment_title_external_id":"T2"})");
  EXPECT_EQ(titles.at("7").checksum, "C-MARIA:T2");
  EXPECT_TRUE(logged("[payment_plan_blocks] Query: SELECT COUNT(*) FROM pessoa_plano_pagamento_bloqueio | Total: 2"));
  EXPECT_TRUE(logged("[payment_plan_blocks] Query: " + paymentPlanBlocksQuery()));
  EXPECT_TRUE(logged("[InitialLoad] payment_plan_blocks: 2 registros enfileirados"));
  EXPECT_TRUE(logged("[title_blocks] Query: SELECT COUNT(*) FROM pessoa_titulo_bloqueio | Total: 2"));
  EXPECT_TRUE(logged("[title_blocks] Query: " + titleBlocksQuery()));
  EXPECT_TRUE(logged("[InitialLoad] title_blocks: 2 registros enfileirados"));
}

TEST_F(Payments, BlockFullPullsFollowTheBlocksIdsAndCodes) {
  ASSERT_TRUE(runStep("payment_plan_blocks"));
  markAllCompleted();
  struct Case {
    const char* change;
    std::int64_t queued;
  };
  // The cases build on one another, each applied to the tables as the one before left them. The
  // first queues nothing because a block carries the customer's code and not the name; the delete
  // queues nothing because a re-read sees only the rows still present.
  const Case cases[] = {
      {"UPDATE pessoa SET nome_fantasia = 'OUTRO' WHERE id = 1", 0},
      // Moved to another customer: same external id, new checksum.
      {"UPDATE pessoa_plano_pagamento_bloqueio SET pessoa_id = 3 WHERE id = 7", 1},
      // Recreated for the same pair: a new id, so a new record.
      {"DELETE FROM pessoa_plano_pagamento_bloqueio WHERE id = 1", 0},
      {"INSERT INTO pessoa_plano_pagamento_bloqueio (id, pessoa_id, plano_pagamento_id) VALUES (8, 2, 2)", 1},
      // A customer without a code is not read.
      {"INSERT INTO pessoa_plano_pagamento_bloqueio (id, pessoa_id, plano_pagamento_id) VALUES (9, 4, 2)", 0},
  };
  for (const auto& c : cases) {
    erpExec(c.change);
    auto n = runStep("payment_plan_blocks");
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, c.queued) << c.change;
    // Without this the rows just queued would hold the next step back, and it would return 0
    // whatever the change.
    markAllCompleted();
  }
  EXPECT_EQ(latest("payment_plan_blocks").at("7").checksum, "F-CARLOS:P1");
  EXPECT_EQ(latest("payment_plan_blocks").at("8").checksum, "C-JOAO:PP-30-60");
  EXPECT_EQ(latest("payment_plan_blocks").count("9"), 0u);
}

}  // namespace
}  // namespace livanto
