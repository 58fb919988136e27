#pragma once
// The tax setup the mobile product computes sale taxes from, read whole at every
// call (neither ERP table has a change stamp) and deduped by checksum:
//   queueInitialLoadTaxRules          `tributo` -> `tax_rules` (4 keys)
//   queueInitialLoadTaxRuleMovements  `tributo_tipo_mov_sai` with its tax rule,
//                                     movement type, company and ICMS fiscal rule
//                                     -> `tax_rule_movements` (21 keys)
// Both write "INSERT", log their summary after the commit, and return the store's
// begin, prepare and commit failures as they are.
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

Result<> queueInitialLoadTaxRules(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
Result<> queueInitialLoadTaxRuleMovements(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);


std::string taxRulesQuery();
std::string taxRuleMovementsQuery();

}  // namespace livanto
