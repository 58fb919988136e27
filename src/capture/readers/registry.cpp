/*
 * Ties entity type names to their load and poll functions in one constant table and registers them
 * with the engine and the poller. Registration looks up a name in the table, binds its load
 * function to the poller's env, gives that loader to the engine, and gives the poller either a
 * step made for the type or the same loader as a full re-read. The full registration follows the
 * order of entityTypes() and ends with the deletion drain.
 */
#include "capture/readers/registry.h"

#include <algorithm>
#include <iterator>

#include "capture/deletion_drain.h"
#include "capture/entity_types.h"
#include "capture/poll_changes.h"
#include "capture/readers/accounts_receivable.h"
#include "capture/readers/cities.h"
#include "capture/readers/companies.h"
#include "capture/readers/company_configs.h"
#include "capture/readers/customers.h"
#include "capture/readers/external_employees.h"
#include "capture/readers/mobile_user_groups.h"
#include "capture/readers/orders.h"
#include "capture/readers/payment_blocks.h"
#include "capture/readers/payments.h"
#include "capture/readers/price_tables.h"
#include "capture/readers/product_company_stocks.h"
#include "capture/readers/product_groups.h"
#include "capture/readers/products.h"
#include "capture/readers/promotions.h"
#include "capture/readers/tax_rules.h"

namespace livanto {
namespace {

using LoadFn = Result<> (*)(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
// Makes the tick step of a type that has a change poll of its own.
using StepFn = PollStepFn (*)(ChangePoller& poller);

// A change poll that reads with the poller's env.
template <auto Poll>
PollStepFn envStep(ChangePoller& poller) {
  // The env is captured by reference, so the step must not be used after the poller's env is gone.
  // Taking Poll as a template argument makes each instance a plain function, which the constant
  // table can hold as a pointer.
  return [&env = poller.env()](std::string_view integrationId, erp::DB& erp, const Since& since) {
    return Poll(env, integrationId, erp, since);
  };
}

// A change poll that may fall back to the poller's full pull of its type.
template <auto Poll>
PollStepFn pollerStep(ChangePoller& poller) {
  return [&poller](std::string_view integrationId, erp::DB& erp, const Since& since) {
    return Poll(poller, integrationId, erp, since);
  };
}

// One row of the table. It holds only a name and function pointers, so it can be constexpr; the
// steps themselves are made at registration, when a poller exists.
struct ReaderBinding {
  std::string_view entityType;
  LoadFn load;
  StepFn step;  // nullptr for a type the tick re-reads whole with `load`
};

// In tick order, as the entity table.
constexpr ReaderBinding kBindings[] = {
    {"customers", queueInitialLoadCustomers, envStep<pollChangesCustomers>},
    {"products", queueInitialLoadProducts, envStep<pollChangesProducts>},
    {"product_groups", queueInitialLoadProductGroups, envStep<pollChangesProductGroups>},
    {"payment_titles", queueInitialLoadPaymentTitles, nullptr},
    {"payment_plans", queueInitialLoadPaymentPlans, nullptr},
    {"payment_plan_titles", queueInitialLoadPaymentPlanTitles, nullptr},
    {"mobile_user_groups", queueInitialLoadMobileUserGroups, nullptr},
    {"mobile_permissions", queueInitialLoadMobilePermissions, nullptr},
    {"external_employees", queueInitialLoadExternalEmployees, envStep<pollChangesExternalEmployees>},
    {"movement_types", queueInitialLoadMovementTypes, nullptr},
    {"companies", queueInitialLoadCompanies, nullptr},
    {"cities", queueInitialLoadCities, nullptr},
    {"product_company_stocks", queueInitialLoadProductCompanyStocks, pollerStep<pollChangesProductCompanyStocks>},
    {"company_configs", queueInitialLoadCompanyConfigs, nullptr},
    {"payment_plan_blocks", queueInitialLoadPaymentPlanBlocks, nullptr},
    {"title_blocks", queueInitialLoadTitleBlocks, nullptr},
    {"accounts_receivable", queueInitialLoadAccountsReceivable, envStep<pollChangesAccountsReceivable>},
    {"promotions", queueInitialLoadPromotions, nullptr},
    {"promotion_items", queueInitialLoadPromotionItems, nullptr},
    {"price_tables", queueInitialLoadPriceTables, nullptr},
    {"price_table_items", queueInitialLoadPriceTableItems, pollerStep<pollPriceTableItems>},
    {"price_table_companies", queueInitialLoadPriceTableCompanies, nullptr},
    {"price_table_payment_plans", queueInitialLoadPriceTablePaymentPlans, nullptr},
    {"tax_rules", queueInitialLoadTaxRules, nullptr},
    {"tax_rule_movements", queueInitialLoadTaxRuleMovements, nullptr},
    {"orders", queueInitialLoadOrders, envStep<pollChangesOrders>},
};

// Finds the row by exact name, or returns nullptr if there is none. The pointer leads into the
// static table and stays valid for the whole run.
const ReaderBinding* bindingOf(std::string_view entityType) {
  auto it = std::find_if(std::begin(kBindings), std::end(kBindings),
                         [&](const ReaderBinding& b) { return b.entityType == entityType; });
  return it == std::end(kBindings) ? nullptr : &*it;
}

void registerOne(CDCEngine& engine, ChangePoller& poller, const ReaderBinding& b) {
  InitialLoader loader = bindLoader(poller.env(), b.entityType, b.load);
  // The engine takes a copy here because the loader may be moved into the poller below;
  // registering after that move would hand over an emptied function.
  engine.loaders().Register(std::string(b.entityType), loader);
  // For example, "products" has a step and polls for changes, while "promotions" has nullptr and
  // is read whole with its loader.
  if (b.step) poller.SetStep(b.entityType, b.step(poller));
  else poller.SetFullReRead(b.entityType, std::move(loader));
}

}  // namespace

// The walk goes over the entity table, not over kBindings, so a type listed there without a
// binding is passed over silently.
void registerReaders(CDCEngine& engine, ChangePoller& poller) {
  for (const EntityType& type : entityTypes())
    if (const ReaderBinding* b = bindingOf(type.name)) registerOne(engine, poller, *b);
  // Set after the loop so that it follows the entity steps. It captures the engine by reference
  // and ignores the `since` value.
  poller.SetStep(kDeletionDrainStep, [&engine](std::string_view integrationId, erp::DB& erp, const Since&) {
    return drainQuarnDeletionLog(engine, integrationId, erp);
  });
}

void registerReaders(CDCEngine& engine, ChangePoller& poller, std::initializer_list<std::string_view> entityTypes) {
  // Here `entityTypes` is the parameter, which hides the function of that name. Registration
  // follows the caller's order, and the deletion drain is not added.
  for (std::string_view name : entityTypes)
    if (const ReaderBinding* b = bindingOf(name)) registerOne(engine, poller, *b);
}

}  // namespace livanto
