#pragma once
// Customer credit blocks: a payment plan (`pessoa_plano_pagamento_bloqueio`,
// `payment_plan_blocks`) or a means of payment (`pessoa_titulo_bloqueio`,
// `title_blocks`) forbidden to a customer. Twin whole-table readers, run as the
// initial load and as the poll tick's full pull; both dedupe, write "INSERT" and
// return the errors of their local transaction bare. A block's external id is its
// ERP id in decimal; its checksum covers only the two codes, so a block recreated
// for the same pair is a new record and a block moved to another customer is a
// changed one.
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

Result<> queueInitialLoadPaymentPlanBlocks(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
Result<> queueInitialLoadTitleBlocks(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);

std::string paymentPlanBlocksQuery();
std::string titleBlocksQuery();

}  // namespace livanto
