#pragma once
// The `companies` reader: every row of the ERP company table `empresa` (with its
// default price table) as one record, "INSERT", deduped by checksum. It serves the
// initial load and the poll tick's full pull alike; a company with a picture queues
// a picture job for "empresa" in the same transaction. A company whose
// `codigo_geral` is empty travels under its id.
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

Result<> queueInitialLoadCompanies(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);

// True for a set inactive flag whichever way the ERP stores it: a text flag
// (getInactive) or a number other than 0 ("1", "2"; a BIT arrives as a byte).
bool companyInactive(const NullText& inativo);

std::string companiesQuery();

}  // namespace livanto
