#pragma once
// The `product_company_stocks` readers: one record per row of
// `produto_estoque_empresa` whose product and company both carry a code (inner
// joins), external id "<product code>::<company code>", checksum "%s:%.6f" over
// the external id and the stock. Both readers dedupe and both write "INSERT":
//   queueInitialLoadProductCompanyStocks  the whole table;
//   pollChangesProductCompanyStocks       the rows stamped after `since` in pages
//                                         of 500, or, while the ERP lacks the
//                                         stamp column, the initial load as a full
//                                         pull (held back while rows are pending).
// Stock rows have no deletion tracking: a removed row is never retracted.
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

class ChangePoller;

Result<> queueInitialLoadProductCompanyStocks(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
// The number of rows queued (in the fallback, the growth of the entity's queue).
// A failed column probe fails with "checking sync_timestamp column: ...".
Result<std::int64_t> pollChangesProductCompanyStocks(ChangePoller& poller, std::string_view integrationId,
                                                     erp::DB& erp, const Since& since);

std::string productCompanyStocksQuery();

}  // namespace livanto
