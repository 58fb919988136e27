// The readers of the sales catalogue (groups, stocks, settings, movement types,
// payments, blocks, receivables) registered together, run by real poll ticks.
#include <gtest/gtest.h>


#include "capture/readers/accounts_receivable.h"
#include "capture/readers/registry.h"
#include "capture/readers/company_configs.h"
#include "capture/readers/payment_blocks.h"
#include "capture/readers/payments.h"
#include "capture/readers/product_company_stocks.h"
#include "capture/readers/product_groups.h"
#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

// Each pair holds the entity type that names a loader and the ERP table handed to QueueInitialLoad
// with it. The test loads them in this order, and the same entity names are registered in SetUp.
const char* const kEntities[][2] = {
    {"product_groups", "produto_grupo"},
    {"product_company_stocks", "produto_estoque_empresa"},
    {"company_configs", "configuracao"},
    {"movement_types", "tipo_movimentacao"},
    {"payment_titles", "titulo"},
    {"payment_plans", "plano_pagamento"},
    {"payment_plan_titles", "plano_pagamento_titulo"},
    {"payment_plan_blocks", "pessoa_plano_pagamento_bloqueio"},
    {"title_blocks", "pessoa_titulo_bloqueio"},
    {"accounts_receivable", "receber"},
};

class SalesReadersTick : public ReaderTest {
 protected:
  // The zone is set before the base fixture prepares anything. A skip inside the base SetUp
  // returns only from that function, so IsSkipped() must be asked here; otherwise the schema load
  // would go on without a usable harness.
  void SetUp() override {
    setLocalZone("America/Sao_Paulo");
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
    registerReaders(*engine_, poller(),
                    {"product_groups", "product_company_stocks", "company_configs", "movement_types", "payment_titles",
                     "payment_plans", "payment_plan_titles", "payment_plan_blocks", "title_blocks",
                     "accounts_receivable"});
  }
  // Runs one poll, marks the rows completed and returns the number of changes. A failed poll gives
  // -1, which no expected count equals, so the caller's comparison fails too. Completing the rows
  // makes the next tick compare with handled versions, as it would after a successful send.
  std::int64_t tick() {
    auto out = poller().PollChanges("int-1", *erp_, Since::Zero());
    EXPECT_TRUE(out) << out.error().message;
    if (!out) return -1;
    EXPECT_TRUE(out->failedSteps.empty());
    markAllCompleted();
    return out->total;
  }
};

TEST_F(SalesReadersTick, LaterTicksQueueNothingUnchangedAndOneRowPerChange) {
  for (const auto& [entity, table] : kEntities) {
    auto r = engine_->loaders().QueueInitialLoad("int-1", *erp_, entity, table);
    ASSERT_TRUE(r) << entity << ": " << r.error().message;
  }
  // The loaded rows are completed before the first tick, so that tick is judged against records
  // already handled.
  markAllCompleted();
  // The first tick adds only the two settled receivables that the load left out:
  // the product groups it reads under another checksum are the same records.
  EXPECT_EQ(tick(), 2);
  EXPECT_EQ(tick(), 0);

  // One change for each of the ten entities, each touching a single ERP row. The second member
  // names the entity whose queue must grow.
  const std::pair<const char*, const char*> changes[] = {
      {"UPDATE produto_grupo SET descricao = 'BEBIDAS GELADAS' WHERE id = 1", "product_groups"},
      {"UPDATE produto_estoque_empresa SET estoque = 11 WHERE id = 1", "product_company_stocks"},
      {"UPDATE configuracao SET valor = 'false' WHERE empresa_id = 1 AND chave = 'controlar_limite_credito'",
       "company_configs"},
      {"UPDATE tipo_movimentacao SET inativo = 'S' WHERE id = 2", "movement_types"},
      {"UPDATE titulo SET inativo = '1' WHERE id = 10", "payment_titles"},
      {"UPDATE plano_pagamento SET quantidade_parcelas = 3 WHERE id = 10", "payment_plans"},
      {"UPDATE plano_pagamento_titulo SET titulo_id = 11 WHERE id = 10", "payment_plan_titles"},
      {"UPDATE pessoa_plano_pagamento_bloqueio SET pessoa_id = 3 WHERE id = 7", "payment_plan_blocks"},
      {"UPDATE pessoa_titulo_bloqueio SET titulo_id = 10 WHERE id = 7", "title_blocks"},
      {"UPDATE receber SET situacao = 'Baixado', valor_baixado = 150 WHERE id = 812", "accounts_receivable"},
  };
  // Changes are never undone, so each tick also rereads the rows altered before it. A total of 1
  // therefore shows both that the new change was found and that no earlier one was queued again.
  for (const auto& [sql, entity] : changes) {
    const auto before = queued(entity).size();
    erpExec(sql);
    EXPECT_EQ(tick(), 1) << sql;
    EXPECT_EQ(queued(entity).size(), before + 1) << sql;
  }
}

}  // namespace
}  // namespace livanto
