#pragma once
// The payment catalogue: means of payment (`titulo`, `payment_titles`), payment
// plans (`plano_pagamento`, `payment_plans`) and the links saying which means a
// plan accepts (`plano_pagamento_titulo`, `payment_plan_titles`). None of the
// tables has a change stamp, so each reader reads its whole table every time, as
// the initial load and as the poll tick's full pull; each dedupes and writes
// "INSERT". A link is read only when both its plan and its title are ones that the
// other two readers send (non-empty code and description).

#include <string>
#include <string_view>

#include "base/constant_table.h"
#include "capture/reader_frame.h"

namespace livanto {

// `tipo_titulo` names to the record's type codes; the comparison is exact and any
// other value (the empty text included) is "other".
extern const CodeTable<std::string_view> paymentTitleTypeCodes;
std::string paymentTitleType(std::string_view tipoTitulo);
// "a_prazo" exactly for "APrazo", else "a_vista".
std::string paymentReceiptType(std::string_view tipoRecebimento);

Result<> queueInitialLoadPaymentTitles(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
Result<> queueInitialLoadPaymentPlans(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
Result<> queueInitialLoadPaymentPlanTitles(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);

std::string paymentTitlesQuery();
std::string paymentPlansQuery();
std::string paymentPlanTitlesQuery();

}  // namespace livanto
