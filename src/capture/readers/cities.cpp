/*
 * Loads `cidade` in one pass, with SQL fitted to the columns the database has. The loader checks
 * the table, probes five optional columns, builds the query from the answers and gives it to the
 * stream runner with a row rule. That rule records the external ids seen during this call in a map
 * held by the loader, which reads it again after a successful run to warn about repeats. Nothing
 * is remembered between calls.
 */
#include "capture/readers/cities.h"

#include <map>
#include <vector>

#include <fmt/ranges.h>

#include "capture/checksum.h"
#include "capture/trigger_installer.h"
#include "base/logger.h"
#include "base/text.h"

namespace livanto {

namespace {

constexpr std::string_view kEntity = "cities";

// Changes ASCII letters only and consults no locale: "sp" becomes "SP", while the bytes of an
// accented UTF-8 letter pass through untouched.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool probe(erp::Querier& erp, std::string_view column) {
  auto r = columnExists(erp, "cidade", column);
  return r && *r;  // a failed probe counts as an absent column
}

}  // namespace

// Each combination of flags yields the same six columns in the same order, with NULL standing in
// for an absent one, so the positional reads in the row rule hold for every database.
std::string citiesQuery(const CityColumns& c) {
  // NULL and '' both fall back to the id: an empty code on row 17 gives "17". The cast keeps the
  // column text in either case.
  const char* code = c.codigoGeral ? "COALESCE(NULLIF(cidade.codigo_geral, ''), CAST(cidade.id AS CHAR)) AS codigo_geral"
                                   : "CAST(cidade.id AS CHAR) AS codigo_geral";
  // The city's own `uf` wins over the state link. The subquery keeps a city whose state is not
  // found, with a NULL uf, where an inner join would drop it.
  const char* uf = c.uf ? "cidade.uf AS uf"
                   : c.cidadeEstadoId
                       ? "(SELECT estado.uf FROM estado WHERE estado.id = cidade.cidade_estado_id) AS uf"
                       : "NULL AS uf";
  const char* ibge = c.codigoIbge ? "cidade.codigo_ibge AS codigo_ibge" : "NULL AS codigo_ibge";
  const char* inativo = c.inativo ? "cidade.inativo AS inativo" : "NULL AS inativo";
  // Ordered by id so that, of two rows with one external id, the lowest id is queued.
  return fmt::format("SELECT cidade.id, {}, cidade.nome, {}, {}, {} FROM cidade ORDER BY cidade.id", code, uf, ibge,
                     inativo);
}

Result<> queueInitialLoadCities(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  auto exists = tableExists(erp, "cidade");
  if (!exists) return fail(wrap("check cidade table", exists.error()));
  if (!*exists) {
    env.log.warn("[cities] tabela `cidade` não existe no Norvix — sync de cidades desabilitada");
    return {};
  }
  env.log.info("[cities] Total in cidade table: {}", countOrZero(erp, "SELECT COUNT(*) FROM cidade"));
  CityColumns present;
  present.codigoGeral = probe(erp, "codigo_geral");
  present.uf = probe(erp, "uf");
  present.cidadeEstadoId = probe(erp, "cidade_estado_id");
  present.codigoIbge = probe(erp, "codigo_ibge");
  present.inativo = probe(erp, "inativo");

  StreamSpec spec;
  spec.entityType = kEntity;
  spec.changeType = "INSERT";
  spec.sql = citiesQuery(present);
  spec.queryError = "failed to query cidade";
  spec.dedupe = true;
  spec.lines = {.scanError = "[cities] scan: {}", .marshalError = "", .insertError = "[cities] insert: {}"};

  // External id -> the ids of the rows that carried it, the queued one first.
  std::map<std::string, std::vector<std::string>, std::less<>> claimed;
  auto rule = [&claimed](const erp::Row& row) {
    RowReader r(row);
    std::string id = r.id();
    NullText code = r.text(), nome = r.text(), uf = r.text(), ibgeRaw = r.text(), inativo = r.text();
    if (!r.ok()) return RowResult::unreadable(*r.error());
    const std::string ibge(trimBlanks(orEmpty(ibgeRaw)));
    // An IBGE value of " 3550308 " travels as "ibge-3550308"; a NULL or blank one leaves the code
    // column to serve. The prefix keeps an IBGE code apart from a plain ERP code with the same
    // digits.
    const std::string externalId = ibge.empty() ? orEmpty(code) : "ibge-" + ibge;
    if (externalId.empty()) return RowResult::skip("skip_empty_id");
    const std::string name(trimBlanks(orEmpty(nome)));
    if (name.empty()) return RowResult::skip("skip_empty_name");
    // The id is claimed only after the empty-id and empty-name tests, so a nameless row cannot
    // take it from a later usable one. If rows 4, 9 and 12 share an external id, 4 goes on and the
    // other two are skipped but kept for the warning.
    auto& ids = claimed[externalId];
    ids.push_back(id);
    if (ids.size() > 1) return RowResult::skip("external_id_repetido");
    const bool active = !getInactive(inativo);
    RowResult out;
    out.externalId = externalId;
    out.record.set("id", externalId)
        .set("external_id", externalId)
        .set("erp_id", id)
        .set("name", name)
        .set("uf", upper(std::string(trimBlanks(orEmpty(uf)))))
        .set("ibge_code", ibge)
        .set("active", active);
    out.checksum = formatChecksum("%s:%s:%s:%s:%v", {externalId, name, orEmpty(uf), ibge, active});
    return out;
  };
  auto stats = runStreamLoad(env, erp, integrationId, spec, rule);
  if (!stats) return fail(stats.error());
  // Only once committed: the line names the city that was queued.
  for (const auto& [externalId, ids] : claimed) {
    // A single id means no repeat. For 4, 9 and 12 the line names 4 as queued and "9,12" as
    // ignored.
    if (ids.size() < 2) continue;
    env.log.warn("[cities] external_id {} repetido: enfileirada a cidade id={}, ignoradas ids={}", externalId,
                 ids.front(), fmt::join(ids.begin() + 1, ids.end(), ","));
  }
  env.log.info(
      "[InitialLoad] cities: {} registros enfileirados (scanned: {}, skip_empty_id: {}, skip_empty_name: {})",
      stats->queued, stats->read, stats->skips("skip_empty_id"), stats->skips("skip_empty_name"));
  return {};
}

}  // namespace livanto
