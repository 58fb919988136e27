#pragma once
// The `products` readers over the ERP table `produto` (with unit, manufacturer,
// product group, tax rule and the stock summed over every company):
//   queueInitialLoadProducts  the whole table (at most 1,000,000 rows), 33-key
//                             records, "INSERT", no dedupe;
//   pollChangesProducts       the rows stamped after `since`, 24-key records
//                             (no tax keys), "UPDATE", deduped by checksum.
// The two checksums cover different fields, so the first change poll after an
// initial load queues each product it reads once more.
// A product with a picture queues a picture job for "produto" in the same transaction.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/constant_table.h"
#include "capture/reader_frame.h"

namespace livanto {

using EnumCodes = CodeTable<std::int64_t>;

extern const EnumCodes bcStModalityCodes;     // modalidade_bc_st
extern const EnumCodes productOriginCodes;    // origem
extern const EnumCodes merchandiseTypeCodes;  // tipo_mercadoria

// (code, found): a NULL (`present` false) or blank text gives (0, false); the text
// trimmed of white space (trimBlanks) is looked up exactly (case-sensitive), else read as a decimal
// 64-bit integer ("5" gives 5); anything else gives (0, false).
std::pair<std::int64_t, bool> parseNorvixEnum(std::string_view value, bool present, const EnumCodes& codes);

Result<> queueInitialLoadProducts(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
// The number of rows queued.
Result<std::int64_t> pollChangesProducts(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                         const Since& since);

// The query texts, for tests and the benchmark.
std::string productsInitialLoadQuery();
std::string productsChangePollQuery();

}  // namespace livanto
