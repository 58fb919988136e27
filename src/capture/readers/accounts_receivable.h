#pragma once
// The `accounts_receivable` readers over `receber`, one record per receivable of a
// customer that carries a code, external id the receivable's id in decimal:
//   queueInitialLoadAccountsReceivable  only the open and partly paid ("Aberto",
//                                       "Parcial") receivables, "INSERT";
//   pollChangesAccountsReceivable       every receivable stamped after `since`,
//                                       whatever its status, in pages of 500,
//                                       "UPDATE".
// Both dedupe on "%d:%s:%.2f:%.2f:%s" (id, status, amount, paid amount, due date),
// copy the dates as RFC 3339 in the agent's local zone, and return the errors of
// their local transaction bare.
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

Result<> queueInitialLoadAccountsReceivable(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
// The number of rows queued.
Result<std::int64_t> pollChangesAccountsReceivable(ReaderEnv& env, std::string_view integrationId,
                                                   erp::Querier& erp, const Since& since);

std::string accountsReceivableInitialLoadQuery();

}  // namespace livanto
