/*
 * Passes the same engine and poller to five registration functions in turn; a reader family added
 * to the program needs its own call here to be registered along with them.
 */
#include "capture/readers/all_readers.h"

#include "capture/readers/mobile_user_groups.h"
#include "capture/readers/price_tables.h"
#include "capture/readers/products.h"
#include "capture/readers/promotions.h"
#include "capture/readers/tax_rules.h"

namespace livanto {

void registerAllReaders(CDCEngine& engine, ChangePoller& poller) {
  registerProductReaders(engine, poller);
  registerMobileUserGroupReaders(engine, poller);
  registerPromotionReaders(engine, poller);
  registerPriceTableReaders(engine, poller);
  registerTaxRuleReaders(engine, poller);
}

}  // namespace livanto
