#include "capture/readers/registry.h"

#include "capture/deletion_drain.h"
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
#include "capture/readers/reader_registration.h"
#include "capture/readers/promotions.h"
#include "capture/readers/tax_rules.h"

namespace livanto {

namespace {

using LoadFn = Result<> (*)(ReaderEnv&, std::string_view, erp::Querier&);
using PollFn = Result<std::int64_t> (*)(ReaderEnv&, std::string_view, erp::Querier&, const Since&);

// One line per entity: its initial load and, when it has one, its change poll
// (an entity without one is re-read whole at its step).
struct ReaderEntry {
  const char* entity;
  LoadFn load;
  PollFn poll;
};

constexpr ReaderEntry kReaders[] = {
    {"customers", queueInitialLoadCustomers, pollChangesCustomers},
    {"products", queueInitialLoadProducts, pollChangesProducts},
    {"external_employees", queueInitialLoadExternalEmployees, pollChangesExternalEmployees},
    {"companies", queueInitialLoadCompanies, nullptr},
    {"cities", queueInitialLoadCities, nullptr},
    {"orders", queueInitialLoadOrders, pollChangesOrders},
    {"mobile_user_groups", queueInitialLoadMobileUserGroups, nullptr},
    {"mobile_permissions", queueInitialLoadMobilePermissions, nullptr},
    {"promotions", queueInitialLoadPromotions, nullptr},
    {"promotion_items", queueInitialLoadPromotionItems, nullptr},
    {"price_tables", queueInitialLoadPriceTables, nullptr},
    {"price_table_items", queueInitialLoadPriceTableItems, nullptr},  // its poll step: below
    {"price_table_companies", queueInitialLoadPriceTableCompanies, nullptr},
    {"price_table_payment_plans", queueInitialLoadPriceTablePaymentPlans, nullptr},
    {"tax_rules", queueInitialLoadTaxRules, nullptr},
    {"tax_rule_movements", queueInitialLoadTaxRuleMovements, nullptr},
};

}  // namespace

void registerReaders(CDCEngine& engine, ChangePoller& poller) {
  ReaderEnv* env = &poller.env();
  for (const auto& r : kReaders) {
    InitialLoader loader = bindLoader(*env, r.entity, r.load);
    engine.RegisterInitialLoader(r.entity, loader);
    if (r.poll) {
      poller.SetStep(r.entity, [env, poll = r.poll](std::string_view integrationId, erp::DB& erp, const Since& since) {
        return poll(*env, integrationId, erp, since);
      });
    } else {
      poller.SetFullReRead(r.entity, loader);
    }
  }
  // The items' change poll falls back to their full pull on an ERP without the stamp column.
  registerPriceTableItemsPoll(poller);
  // Readers that register their own load and step.
  registerProductGroupReaders(engine, poller);
  registerProductCompanyStockReaders(engine, poller);
  registerCompanyConfigReaders(engine, poller);
  registerPaymentReaders(engine, poller);
  registerPaymentBlockReaders(engine, poller);
  registerAccountsReceivableReaders(engine, poller);
  poller.SetStep("quarn_deletions", [&engine](std::string_view integrationId, erp::DB& erp, const Since&) {
    return drainQuarnDeletionLog(engine, integrationId, erp);
  });
}

}  // namespace livanto
