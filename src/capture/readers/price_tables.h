#pragma once
// The price tables and what hangs off them:
//   queueInitialLoadPriceTables             `tabela_preco` -> `price_tables`
//                                           (15 keys), active tables whose period
//                                           covers the ERP's today ("Periodo") or
//                                           that list weekdays ("DiasFixos");
//   queueInitialLoadPriceTableItems         `tabela_preco_item` -> `price_table_items`
//                                           (4 keys), every item of a table that is
//                                           not inactive, whatever its period;
//   pollChangesPriceTableItems              the same items stamped after `since`, in
//                                           pages of 500, "UPDATE"; without the
//                                           `sync_timestamp` column it falls back to
//                                           the full pull it is given;
//   queueInitialLoadPriceTableCompanies     `tabela_preco_empresa` -> `price_table_companies`
//   queueInitialLoadPriceTablePaymentPlans  `tabela_preco_plano_pagamento` -> `price_table_payment_plans`
// The links' checksum is their external id, so a link is queued once. Every reader
// dedupes; the whole reads write "INSERT" and hand the store's begin, prepare and
// commit failures on as they are.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

Result<> queueInitialLoadPriceTables(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
Result<> queueInitialLoadPriceTableItems(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
// `fullPull` runs the items' full pull (the poll tick's pending guard included) when
// the ERP lacks tabela_preco_item.sync_timestamp; its result is the call's.
Result<std::int64_t> pollChangesPriceTableItems(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                                const Since& since,
                                                const std::function<Result<std::int64_t>()>& fullPull);
Result<> queueInitialLoadPriceTableCompanies(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
Result<> queueInitialLoadPriceTablePaymentPlans(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);

class ChangePoller;
// The tick step of "price_table_items": the change poll, with the poller's full
// pull of the items as its fallback.
Result<std::int64_t> pollPriceTableItems(ChangePoller& poller, std::string_view integrationId, erp::DB& erp,
                                         const Since& since);

std::string priceTablesQuery();
std::string priceTableItemsQuery();
// The change poll's page of items (keysetPageQuery's three arguments: the
// cursor's stamp twice, then its id).
std::string priceTableItemsPageQuery();

}  // namespace livanto
