#pragma once
// The `cities` reader: every row of the optional ERP table `cidade` as one record,
// "INSERT", deduped by checksum; it serves the initial load and the poll tick's full
// pull alike. The columns that vary between ERP databases (code, uf or a state
// link, IBGE code, inactive flag) are probed at every call and the query is composed
// from the fixed expressions of the ones present. A city travels as "ibge-<code>"
// when it has an IBGE code, else under its code column.
//
// Two rows of one read that would travel under the same external id are queued
// once, for the lowest id, with a warning naming the others: queuing both would
// make them overwrite each other at the central service and be queued again at
// every full pull.
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

// Succeeds without queuing anything when the ERP has no `cidade` table.
Result<> queueInitialLoadCities(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);

// The query for the columns present, as composed at each call.
struct CityColumns {
  bool codigoGeral = false, uf = false, cidadeEstadoId = false, codigoIbge = false, inativo = false;
};
std::string citiesQuery(const CityColumns& present);

}  // namespace livanto
