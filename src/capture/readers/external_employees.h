#pragma once
// The `external_employees` readers: the ERP's employees (`pessoa` rows whose
// `funcionario` is 1, with their user group) as the central service's sales staff.
//   queueInitialLoadExternalEmployees  every employee, "INSERT", deduped;
//   pollChangesExternalEmployees       the employees stamped after `since`,
//                                      "UPDATE", deduped.
// The external id is the person's `codigo_geral`, the same one that the person's
// `customers` record carries. No pictures.
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

Result<> queueInitialLoadExternalEmployees(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
// The number of rows queued.
Result<std::int64_t> pollChangesExternalEmployees(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                                  const Since& since);

std::string externalEmployeesInitialLoadQuery();

}  // namespace livanto
