#pragma once
// The `customers` readers over the ERP person table `pessoa` (every person, with
// their price table and city): customers, employees and suppliers alike, each
// record flagged with the person's roles.
//   queueInitialLoadCustomers  the whole table (at most 1,000,000 rows), "INSERT",
//                              no dedupe: every person read is queued again;
//   pollChangesCustomers       the persons stamped after `since`, "UPDATE", deduped.
// Both write the same 27-key record and 13-field checksum; a person with a picture
// queues a picture job for "pessoa" in the same transaction.
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

Result<> queueInitialLoadCustomers(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
// The number of rows queued.
Result<std::int64_t> pollChangesCustomers(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                          const Since& since);

// The query texts, for tests and the benchmark.
std::string customersInitialLoadQuery();
std::string customersChangePollQuery();

}  // namespace livanto
