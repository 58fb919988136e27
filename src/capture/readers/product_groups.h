#pragma once
// The `product_groups` readers over the ERP table `produto_grupo` (no change
// stamp, at most 1000 rows, in the ERP's own order):
//   queueInitialLoadProductGroups  every group, "INSERT", no dedupe, checksum
//                                  "%s:%s" (code, description);
//   pollChangesProductGroups       the same rows at every tick whatever `since`,
//                                  "UPDATE", deduped, checksum "%s:%s:%v" (code,
//                                  description, active).
// The two checksums differ, so the first poll after an initial load queues every
// group once more; after that only new or changed groups are queued.
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

Result<> queueInitialLoadProductGroups(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
// The number of rows queued; `since` plays no part.
Result<std::int64_t> pollChangesProductGroups(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                              const Since& since);

std::string productGroupsQuery();

}  // namespace livanto
