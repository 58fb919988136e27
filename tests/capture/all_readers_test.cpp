#include "capture/readers/registry.h"

#include <gtest/gtest.h>

#include "capture/cdc_engine.h"
#include "capture/poll_changes.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Once every reader is registered, no entity type may fall through to "initial
// load not implemented" and no poll step may be passed over.
TEST(AllReaders, EveryEntityTypeHasALoaderAndEveryPollStepRunsInOrder) {
  testsupport::TempStore ts;
  CDCEngine engine(ts.store(), ts.logger());
  ASSERT_TRUE(engine.SetupCDCTables());
  ChangePoller poller(engine, ReaderEnv{ts.store(), ts.logger(), engine.queue(), engine.pictures()}, PollChecks{});
  registerReaders(engine, poller);

  const std::vector<std::string> entities = {
      "customers",          "products",           "product_groups",        "payment_titles",
      "payment_plans",      "payment_plan_titles", "mobile_user_groups",   "mobile_permissions",
      "external_employees", "movement_types",     "companies",             "cities",
      "product_company_stocks", "company_configs", "payment_plan_blocks", "title_blocks",
      "accounts_receivable", "promotions",        "promotion_items",       "price_tables",
      "price_table_items",  "price_table_companies", "price_table_payment_plans", "tax_rules",
      "tax_rule_movements", "orders",
  };
  EXPECT_EQ(std::vector<std::string>(allEntityTypes().begin(), allEntityTypes().end()), entities);

  // The tick runs every entity's step in the same order, then the deletion drain.
  std::vector<std::string> steps = entities;
  steps.push_back("quarn_deletions");
  std::vector<std::string> stepNames;
  for (const auto& s : poller.pollSteps()) stepNames.push_back(s.name);
  ASSERT_EQ(stepNames, steps);

  // A type without its loader would fall through to "initial load not
  // implemented", and a step without its body would be passed over by every tick.
  std::vector<std::string> missingLoaders, missingSteps;
  for (const auto& e : entities)
    if (!engine.loaders().Has(e)) missingLoaders.push_back(e);
  for (const auto& s : poller.pollSteps())
    if (!s.run) missingSteps.push_back(s.name);
  EXPECT_TRUE(missingLoaders.empty()) << "entity types without a loader: " << joined(missingLoaders);
  EXPECT_TRUE(missingSteps.empty()) << "poll steps without a body: " << joined(missingSteps);
}

}  // namespace
}  // namespace livanto
