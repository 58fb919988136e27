// The lists derived from the entity table: each keeps the order the agent's
// behaviour depends on, and every trigger and drain source the table names is one
// the installer and the drain know, so no change or deletion goes unqueued.
#include "capture/entity_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/deletion_drain.h"
#include "capture/trigger_installer.h"

namespace livanto {
namespace {

// The explicit copy into strings lets a list of views compare with the expected vectors. Since the
// iterators are not strings themselves, the braces pick the range constructor and give one element
// for each name.
std::vector<std::string> names(std::span<const std::string_view> list) { return {list.begin(), list.end()}; }

// Both ways of reading an order are checked against one expected list: the names alone, then the
// table entries the pointers lead to. Vector equality makes a moved name fail as surely as a lost
// one.
TEST(EntityTypes, EachListKeepsItsOrder) {
  struct Case {
    const char* list;
    EntityOrder order;
    std::vector<std::string> expected;
  };
  // The first two rows are used again by index below, so a new case belongs at the end. "orders"
  // closes the tick, initial load and upload lists but is absent from the operator list, which
  // leaves 26 names against 25. Initial load and upload both open with companies, cities and
  // product_groups, ahead of customers and products.
  const std::vector<Case> cases = {
      {"tick",
       EntityOrder::Tick,
       {"customers", "products", "product_groups", "payment_titles", "payment_plans", "payment_plan_titles",
        "mobile_user_groups", "mobile_permissions", "external_employees", "movement_types", "companies", "cities",
        "product_company_stocks", "company_configs", "payment_plan_blocks", "title_blocks", "accounts_receivable",
        "promotions", "promotion_items", "price_tables", "price_table_items", "price_table_companies",
        "price_table_payment_plans", "tax_rules", "tax_rule_movements", "orders"}},
      {"operator",
       EntityOrder::Operator,
       {"customers", "products", "product_groups", "companies", "cities", "payment_titles", "payment_plans",
        "payment_plan_titles", "mobile_user_groups", "mobile_permissions", "external_employees", "movement_types",
        "product_company_stocks", "company_configs", "payment_plan_blocks", "title_blocks", "accounts_receivable",
        "promotions", "promotion_items", "price_tables", "price_table_items", "price_table_companies",
        "price_table_payment_plans", "tax_rules", "tax_rule_movements"}},
      {"initial load",
       EntityOrder::InitialLoad,
       {"companies", "cities", "product_groups", "customers", "products", "product_company_stocks", "payment_titles",
        "payment_plans", "payment_plan_titles", "mobile_user_groups", "mobile_permissions", "external_employees",
        "movement_types", "company_configs", "payment_plan_blocks", "title_blocks", "accounts_receivable",
        "promotions", "promotion_items", "price_tables", "price_table_items", "price_table_companies",
        "price_table_payment_plans", "tax_rules", "tax_rule_movements", "orders"}},
      {"upload",
       EntityOrder::Upload,
       {"companies", "cities", "product_groups", "customers", "products", "product_company_stocks", "payment_titles",
        "payment_plans", "mobile_user_groups", "movement_types", "external_employees", "company_configs",
        "payment_plan_blocks", "title_blocks", "accounts_receivable", "promotions", "promotion_items",
        "price_tables", "price_table_items", "price_table_companies", "price_table_payment_plans",
        "payment_plan_titles", "mobile_permissions", "tax_rules", "tax_rule_movements", "orders"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(entityTypeNames(c.order)), c.expected) << c.list;
    const auto types = entityTypesIn(c.order);
    // An assertion rather than an expectation: with more entries than expected, the loop below
    // would index past the end of the expected list.
    ASSERT_EQ(types.size(), c.expected.size()) << c.list;
    for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(types[i]->name, c.expected[i]) << c.list;
  }
  // The names an operator may give follow the operator order, and the full list follows the tick
  // order, so a change to either order shows here too.
  EXPECT_EQ(names(validEntityTypeNames()), cases[1].expected);
  EXPECT_EQ(names(allEntityTypes()), cases[0].expected);
  // The run reads orders from their own table, though no operator may name them.
  ASSERT_NE(findEntityType("orders"), nullptr);
  EXPECT_EQ(findEntityType("orders")->erpTable, "orcamento");
  // Lookup is case-sensitive, and an unknown name gives null rather than a default entry.
  EXPECT_EQ(findEntityType("Orders"), nullptr);
}

TEST(EntityTypes, EveryTriggerAndDrainSourceQueuesItsEntityTypes) {
  // Change triggers: each installed table queues rows of one type.
  const auto specs = cdcTriggerSpecs();
  // The marker text keeps a table without a trigger apart from a trigger whose type is empty, and
  // it shows up readably in a failure message.
  auto triggerEntity = [&](std::string_view table) -> std::string {
    auto it = std::find_if(specs.begin(), specs.end(), [&](const TriggerSpec& s) { return s.Table == table; });
    return it == specs.end() ? "<no trigger>" : std::string(it->EntityType);
  };
  for (const auto& s : specs) EXPECT_FALSE(s.EntityType.empty()) << s.Table;
  // The table name does not always suggest the type: a change in produto_estoque_empresa queues
  // products, not product_company_stocks, and one in orcamento_pag queues the order it belongs to.
  const std::pair<const char*, const char*> triggers[] = {
      {"pessoa", "customers"},      {"produto_estoque_empresa", "products"}, {"grupo_usuario_permissao", "mobile_permissions"},
      {"orcamento_pag", "orders"},  {"tabela_preco_item", "price_table_items"},
  };
  for (const auto& [table, entity] : triggers) EXPECT_EQ(triggerEntity(table), entity) << table;

  // Deletion log: each drained table tombstones its types, in table order.
  const auto sources = deletionSources();
  // A table without a drain source gives an empty list, so the comparisons below fail for a
  // missing source as well as for a wrong one.
  auto drained = [&](std::string_view table) {
    std::vector<std::string> out;
    for (const auto& s : sources)
      if (s.SourceTable == table) out.assign(s.EntityTypes.begin(), s.EntityTypes.end());
    return out;
  };
  for (const auto& s : sources) EXPECT_FALSE(s.EntityTypes.empty()) << s.SourceTable;
  // One deleted pessoa row can concern two types, while the trigger on the same table queues
  // customers only. The order of the two is part of the expectation.
  EXPECT_EQ(drained("pessoa"), (std::vector<std::string>{"customers", "external_employees"}));
  EXPECT_EQ(drained("pessoa_titulo_bloqueio"), std::vector<std::string>{"title_blocks"});
  EXPECT_EQ(drained("orcamento"), std::vector<std::string>{"orders"});

  // No source named by the table is unknown to the installer or the drain.
  for (const auto& type : entityTypes()) {
    // Unused places in triggerTables are empty and are skipped; looking them up would report a
    // missing trigger.
    for (std::string_view table : type.triggerTables) {
      if (!table.empty()) {
        EXPECT_EQ(triggerEntity(table), type.name) << table;
      }
    }
    if (!type.drainTable.empty()) {
      const auto types = drained(type.drainTable);
      // Membership is enough here because several types may share one drain table, as customers
      // and external_employees do.
      EXPECT_NE(std::find(types.begin(), types.end(), type.name), types.end()) << type.drainTable;
    }
  }
}

}  // namespace
}  // namespace livanto
