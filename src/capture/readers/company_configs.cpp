/*
 * Runs two independent loads: chosen company settings from `configuracao`, and the whole of
 * `tipo_movimentacao`. Each fills a StreamSpec and supplies a lambda that decodes a row in SELECT
 * order, then either skips it with a named reason or builds its external id, record and checksum.
 * The stream runner drives the lambda and returns the counts, and the queued total is logged only
 * when it succeeds. The settings query holds placeholders alone, so its text and the bound keys
 * must come from the same list.
 */
#include "capture/readers/company_configs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "capture/checksum.h"
#include "base/logger.h"
#include "base/text.h"

namespace livanto {

namespace {
constexpr std::string_view kCompanyConfigKeys[] = {
    "venda.adicionar_desconto_alterando_preco_venda",
    "bloquear_venda_sem_estoque",
    "bloquear_cliente_inadimplente",
    "tipo_movimentacao_venda_id",
    "controlar_limite_credito",
    "calcular_icms_st_venda",
    "venda.transferir_estoque_faturar_venda",
};
}  // namespace
// The header's extern declaration gives this constant external linkage, which a namespace-scope
// constexpr would otherwise lack. The span only points at the array, which has static storage and
// so stays valid for the whole run; its length follows when a key is added.
constexpr std::span<const std::string_view> companyConfigKeys{kCompanyConfigKeys};

std::string companyConfigsQuery() {
  // The inner join drops settings whose company does not exist. A company with a NULL or empty
  // code still comes through and is skipped later by the row rule.
  return fmt::format(
      "SELECT e.codigo_geral AS empresa_external_id, c.chave, c.valor FROM configuracao c"
      " JOIN empresa e ON e.id = c.empresa_id WHERE c.chave IN ({})",
      sqlPlaceholders(companyConfigKeys.size()));
}

std::string movementTypesQuery() { return "SELECT id, codigo_geral, descricao, venda, compra, inativo FROM tipo_movimentacao"; }

Result<> queueInitialLoadCompanyConfigs(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  env.log.info("[company_configs] Chaves permitidas: [{}]", fmt::join(companyConfigKeys, " "));
  env.log.info("[company_configs] Query: SELECT ... FROM configuracao WHERE chave IN ({})",
               sqlPlaceholders(companyConfigKeys.size()));
  env.log.info("[company_configs] Total de registros na tabela configuracao: {}",
               countOrZero(erp, "SELECT COUNT(*) FROM configuracao"));
  StreamSpec spec;
  spec.entityType = "company_configs";
  spec.changeType = "INSERT";
  spec.sql = companyConfigsQuery();
  // One argument for each placeholder: seven keys now, seven bound values. Any other count would
  // not match the statement's IN list.
  for (std::string_view key : companyConfigKeys) spec.args.emplace_back(std::string(key));
  spec.queryError = "failed to initial load company_configs";
  spec.dedupe = true;
  spec.bareLocalErrors = true;
  auto stats = runStreamLoad(env, erp, integrationId, spec, [](const erp::Row& row) {
    RowReader r(row);
    NullText company = r.text();
    NullText key = r.text();
    NullText value = r.text();
    if (!r.ok()) return RowResult::unreadable(*r.error());
    const std::string& c = orEmpty(company);
    const std::string& k = orEmpty(key);
    if (c.empty()) return RowResult::skip("sem_empresa");
    if (k.empty()) return RowResult::skip("sem_chave");
    RowResult out;
    // One company can have several settings, so its code alone would not tell them apart. Code
    // "12" gives "12:bloquear_venda_sem_estoque" for that key.
    out.externalId = fmt::format("{}:{}", c, k);
    // A NULL value is sent as empty text and the row is still queued; only a missing company code
    // or key causes a skip.
    out.record.set("company_external_id", c).set("key", k).set("value", orEmpty(value));
    out.checksum = formatChecksum("%s:%s:%s", {c, k, orEmpty(value)});
    return out;
  });
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] company_configs: {} registros enfileirados", stats->queued);
  return {};
}

Result<> queueInitialLoadMovementTypes(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  env.log.info("[movement_types] Query: SELECT COUNT(*) FROM tipo_movimentacao | Total: {}",
               countOrZero(erp, "SELECT COUNT(*) FROM tipo_movimentacao"));
  StreamSpec spec;
  spec.entityType = "movement_types";
  spec.changeType = "INSERT";
  spec.sql = movementTypesQuery();
  env.log.info("[movement_types] Query: {}", spec.sql);
  spec.queryError = "failed to query tipo_movimentacao";
  spec.dedupe = true;
  spec.lines = {.scanError = "[movement_types] scan: {}", .marshalError = "", .insertError = "[movement_types] insert: {}"};
  auto stats = runStreamLoad(env, erp, integrationId, spec, [](const erp::Row& row) {
    RowReader r(row);
    std::string id = r.id();
    NullText code = r.text();
    NullText name = r.text();
    NullText sale = r.text();
    NullText purchase = r.text();
    NullText inactive = r.text();
    if (!r.ok()) return RowResult::unreadable(*r.error());
    const std::string& c = orEmpty(code);
    const std::string& n = orEmpty(name);
    // The code is the external id and the row id does not replace it here, unlike in the cities
    // query, so a type without a code cannot be sent.
    if (c.empty()) return RowResult::skip("sem_codigo_geral");
    if (n.empty()) return RowResult::skip("sem_descricao");
    // The sale and purchase flags are text flags like `inativo`, read by the same rule.
    const bool isSale = getInactive(sale);
    const bool isPurchase = getInactive(purchase);
    const bool active = !getInactive(inactive);
    RowResult out;
    out.externalId = c;
    out.record = identityRecord(c, id);
    out.record.set("name", n)
        .set("is_sale", isSale)
        .set("is_purchase", isPurchase)
        .set("active", active);
    // Uses the decoded flags and not their raw text, so two spellings that getInactive reads alike
    // give the same checksum and do not count as a change.
    out.checksum = formatChecksum("%s:%s:%s:%v:%v:%v", {c, n, id, isSale, isPurchase, active});
    return out;
  });
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] movement_types: {} registros enfileirados", stats->queued);
  return {};
}


}  // namespace livanto
