#pragma once
// The `companies` reader: every row of the ERP company table `empresa` (with its
// default price table) as one record, "INSERT", deduped by checksum. It serves the
// initial load and the poll tick's full pull alike; a company with a picture queues
// a picture job for "empresa" in the same transaction. A company whose
// `codigo_geral` is empty travels under its id; one is inactive when
// CAST(empresa.inativo AS UNSIGNED) is neither NULL nor 0.
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

Result<> queueInitialLoadCompanies(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);

std::string companiesQuery();

}  // namespace livanto
