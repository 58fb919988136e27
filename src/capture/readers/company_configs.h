#pragma once
// Two small full-pull entity types of the ERP's sales set-up, each with one
// initial loader (deduped, "INSERT") that the poll tick also runs as its full pull:
//   queueInitialLoadCompanyConfigs  the seven settings of `companyConfigKeys` per
//                                   company from `configuracao`; external id
//                                   "<company code>:<key>", the value sent as stored;
//   queueInitialLoadMovementTypes   `tipo_movimentacao` with its sale, purchase and
//                                   inactive text flags.
// The company configs reader returns the errors of its local transaction bare.
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "capture/reader_frame.h"

namespace livanto {

// The setting keys read, in this order (bound in this order too).
extern const std::span<const std::string_view> companyConfigKeys;

Result<> queueInitialLoadCompanyConfigs(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
Result<> queueInitialLoadMovementTypes(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);

std::string companyConfigsQuery();
std::string movementTypesQuery();

}  // namespace livanto
