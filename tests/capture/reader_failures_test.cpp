// Every reader, reached through the registry as the runs and the tick reach it,
// ends its call with its own text when the ERP refuses its query, and queues
// nothing of that call: one case per way a query of it was seen to fail (a table
// or a column it reads gone). The tick step of a type that is re-read whole is
// its load, so it fails with the load's text.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "capture/entity_types.h"
#include "capture/readers/registry.h"
#include "support/reader_harness.h"

namespace livanto {
namespace {

struct Broken {
  std::string take, giveBack;  // ERP statements that break the query, and mend it
};
Broken tableGone(const std::string& t) {
  return {"RENAME TABLE " + t + " TO " + t + "_gone", "RENAME TABLE " + t + "_gone TO " + t};
}
Broken columnGone(const std::string& t, const std::string& c) {
  return {"ALTER TABLE " + t + " RENAME COLUMN " + c + " TO " + c + "_gone",
          "ALTER TABLE " + t + " RENAME COLUMN " + c + "_gone TO " + c};
}

struct Case {
  const char* entity;
  Broken broken;
  const char* loadError;  // how the load's error begins
  const char* stepError;  // how the tick step's begins; nullptr: as the load's
  const char* line;       // a line the failed call still logs; nullptr: none asked
};

class ReaderFailures : public testsupport::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
    registerReaders(*engine_, poller());
  }
};

TEST_F(ReaderFailures, EachReaderEndsWithItsOwnTextAndQueuesNothing) {
  const Case cases[] = {
      {"customers", tableGone("cidade"), "failed to query client database: ", "failed to poll customers (iter=0): ",
       nullptr},
      {"products", tableGone("produto"), "failed to query produto: ", "failed to poll products (iter=0): ", nullptr},
      {"product_groups", tableGone("produto_grupo"), "failed to query produto_grupo: ",
       "failed to poll product groups: ", nullptr},
      {"payment_titles", tableGone("titulo"), "failed to query titulo: ", nullptr, nullptr},
      {"payment_plans", tableGone("plano_pagamento"), "failed to query plano_pagamento: ", nullptr,
       "[payment_plans] Query: SELECT COUNT(*) FROM plano_pagamento | Total: 0"},
      {"payment_plan_titles", tableGone("titulo"), "failed to query plano_pagamento_titulo: ", nullptr, nullptr},
      {"mobile_user_groups", tableGone("grupo_usuario"), "failed to query grupo_usuario: ", nullptr, nullptr},
      {"mobile_permissions", tableGone("grupo_usuario_permissao"), "failed to query grupo_usuario_permissao: ",
       nullptr, nullptr},
      {"mobile_permissions", tableGone("grupo_usuario"), "failed to query grupo_usuario: ", nullptr, nullptr},
      {"external_employees", tableGone("pessoa"), "failed to query pessoa funcionarios: ",
       "failed to poll external_employees (iter=0): ", nullptr},
      {"movement_types", tableGone("tipo_movimentacao"), "failed to query tipo_movimentacao: ", nullptr, nullptr},
      {"companies", tableGone("empresa"), "failed to query empresa: ", nullptr, nullptr},
      {"cities", columnGone("cidade", "nome"), "failed to query cidade: ", nullptr, nullptr},
      {"product_company_stocks", tableGone("empresa"), "failed to query produto_estoque_empresa: ",
       "failed to query produto_estoque_empresa delta (iter=0): ", nullptr},
      {"company_configs", tableGone("configuracao"), "failed to initial load company_configs: ", nullptr,
       "[company_configs] Total de registros na tabela configuracao: 0"},
      {"payment_plan_blocks", tableGone("pessoa_plano_pagamento_bloqueio"),
       "failed to initial load payment_plan_blocks: ", nullptr, nullptr},
      {"title_blocks", tableGone("pessoa_titulo_bloqueio"), "failed to initial load title_blocks: ", nullptr,
       "[title_blocks] Query: SELECT COUNT(*) FROM pessoa_titulo_bloqueio | Total: 0"},
      {"accounts_receivable", columnGone("receber", "historico"), "failed to initial load accounts_receivable: ",
       "failed to poll accounts_receivable (iter=0): ", nullptr},
      {"promotions", columnGone("promocao", "dias_promocao"), "failed to query promocao: ", nullptr, nullptr},
      {"promotion_items", tableGone("promocao_item"), "failed to query promocao_item: ", nullptr, nullptr},
      {"price_tables", tableGone("tabela_preco"), "failed to query tabela_preco: ", nullptr, nullptr},
      // Without the table its change poll falls back to the full pull.
      {"price_table_items", tableGone("tabela_preco_item"), "failed to query tabela_preco_item: ", nullptr, nullptr},
      {"price_table_companies", tableGone("tabela_preco_empresa"), "failed to query tabela_preco_empresa: ", nullptr,
       nullptr},
      {"price_table_payment_plans", tableGone("tabela_preco_plano_pagamento"),
       "failed to query tabela_preco_plano_pagamento: ", nullptr, nullptr},
      {"tax_rules", tableGone("tributo"), "failed to query tributo: ", nullptr, nullptr},
      {"tax_rule_movements", tableGone("regra_fiscal"), "failed to query tributo_tipo_mov_sai: ", nullptr, nullptr},
      {"orders", columnGone("orcamento", "valor_pago"), "query orcamento: ", "poll orders (iter=0): query orcamento: ",
       nullptr},
  };
  std::set<std::string> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entity) + " without " + c.broken.take);
    covered.insert(c.entity);
    const std::size_t logged = out_.str().size();
    erpExec(c.broken.take);
    auto load = engine_->loaders().QueueInitialLoad("int-1", *erp_, c.entity, "");
    auto step = runStep(c.entity);
    erpExec(c.broken.giveBack);
    ASSERT_FALSE(load);
    EXPECT_TRUE(load.error().message.starts_with(c.loadError)) << load.error().message;
    ASSERT_FALSE(step);
    const std::string stepError = c.stepError ? c.stepError : c.loadError;
    EXPECT_TRUE(step.error().message.starts_with(stepError)) << step.error().message;
    if (c.line) {
      EXPECT_NE(out_.str().find(c.line, logged), std::string::npos) << c.line;
    }
    EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 0);
  }
  // One case at least for every reader.
  for (std::string_view name : allEntityTypes()) EXPECT_TRUE(covered.count(std::string(name))) << name;
}

}  // namespace
}  // namespace livanto
