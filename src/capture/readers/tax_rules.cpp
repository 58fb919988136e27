/*
 * Loads tax rules and their per-movement settings from the ERP and queues them as records. Each
 * public loader logs the table's row count, then runs its query through runStreamLoad with a spec
 * from taxSpec and a row function that builds the record and checksum. The row functions read by
 * position, so the column order of a query is bound to the order of reads; the SQL aliases play no
 * part in it.
 */
#include "capture/readers/tax_rules.h"

#include "capture/checksum.h"
#include "base/logger.h"

namespace livanto {

// An empty code is first made null and then replaced by the id, so '' with id 12 gives "12". There
// is no filter on `inativo`: inactive rules are read too and travel with `active` false.
std::string taxRulesQuery() {
  return "SELECT id, COALESCE(NULLIF(codigo_geral, ''), CAST(id AS CHAR)) AS codigo_geral, descricao, "
         "CAST(inativo AS UNSIGNED) AS inativo FROM tributo";
}

// The inner joins drop a setting that lacks its tax rule or movement type, while one without a
// company is kept. Only the setting's own code falls back to its id; the joined codes can come out
// null or empty, and movementRow deals with that.
std::string taxRuleMovementsQuery() {
  // The fiscal rule is a left join: a setting without one must still travel, and
  // `has_tax_rule` tells it from a rule whose two flags are off.
  return "SELECT ttms.id, COALESCE(NULLIF(ttms.codigo_geral, ''), CAST(ttms.id AS CHAR)) AS codigo_geral, "
         "t.codigo_geral AS tributo_codigo_geral, tm.codigo_geral AS tipo_movimentacao_codigo_geral, "
         "emp.codigo_geral AS empresa_codigo_geral, ttms.uf, ttms.modelo, ttms.cfop, ttms.cst_icms, ttms.cst_pis, "
         "ttms.cst_cofins, ttms.aliquota_icms, ttms.aliquota_icms_interno AS aliquota_icms_interna, "
         "ttms.aliquota_icms_interestadual, ttms.aliquota_icms_uf_dest AS aliquota_icms_interna_uf_destino, "
         "ttms.reducao_bc_icms AS perc_reducao_bc_icms, ttms.reducao_bc_icms_st AS perc_reducao_bc_st, "
         "CAST(rf.gerar_icms_st AS UNSIGNED) AS generates_icms_st, CAST(rf.gerar_icms AS UNSIGNED) AS generates_icms, "
         "ttms.icms_regra_fiscal_id AS icms_regra_fiscal_id "
         "FROM tributo_tipo_mov_sai ttms "
         "INNER JOIN tributo_tipo_mov ttm ON ttm.id = ttms.tributo_tipo_mov_id "
         "INNER JOIN tributo t ON t.id = ttm.tributo_id "
         "INNER JOIN tipo_movimentacao tm ON tm.id = ttm.tipo_movimentacao_id "
         "LEFT JOIN empresa emp ON emp.id = ttms.empresa_id "
         "LEFT JOIN regra_fiscal rf ON rf.id = ttms.icms_regra_fiscal_id";
}

namespace {

StreamSpec taxSpec(std::string_view entity, std::string sql, std::string_view table) {
  StreamSpec spec = dedupedStreamSpec(entity, std::move(sql), table);
  spec.bareLocalErrors = true;
  // The doubled braces survive this format call as a placeholder for the error: for tax_rules the
  // scan line becomes "[tax_rules] scan: {}".
  spec.lines = {.scanError = fmt::format("[{}] scan: {{}}", entity),
                .marshalError = {},
                .insertError = fmt::format("[{}] insert: {{}}", entity)};
  return spec;
}

RowResult taxRuleRow(const erp::Row& row) {
  RowReader r(row);
  std::string id = r.id();
  std::string code = orEmpty(r.text());
  std::string descricao = orEmpty(r.text());
  // A null `inativo` becomes 0, so the rule counts as active.
  std::int64_t inativo = orZero(r.integer());
  if (!r.ok()) return RowResult::unreadable(*r.error());
  if (code.empty()) return RowResult::skip("sem_codigo");
  RowResult out;
  out.externalId = code;
  out.record.set("external_id", code).set("erp_id", id).set("description", descricao).set("active", inativo == 0);
  out.checksum = formatChecksum("%s:%s:%d", {code, descricao, inativo});
  return out;
}

RowResult movementRow(const erp::Row& row) {
  RowReader r(row);
  std::string id = r.id();
  std::string code = orEmpty(r.text());
  std::string taxRule = orEmpty(r.text());
  std::string movementType = orEmpty(r.text());
  std::string company = orEmpty(r.text());
  std::string uf = orEmpty(r.text());
  std::string modelo = orEmpty(r.text());
  std::string cfop = orEmpty(r.text());
  std::string cstIcms = orEmpty(r.text());
  std::string cstPis = orEmpty(r.text());
  std::string cstCofins = orEmpty(r.text());
  // Six columns in select order: ICMS rate, internal, interstate and destination-state rates, then
  // the two base reductions. A null becomes 0, so a missing rate and a zero rate give the same
  // record and checksum. The loop has to stay between the CST codes and the flags, or the later
  // columns shift.
  double rates[6];
  for (double& rate : rates) rate = orZero(r.number());
  // The ST flag comes before the plain ICMS flag in the select; swapping these two reads would
  // exchange their meanings without any error.
  NullInt generatesSt = r.integer();
  NullInt generates = r.integer();
  NullInt fiscalRuleId = r.integer();
  if (!r.ok()) return RowResult::unreadable(*r.error());
  // Without one of these three codes the record could not be identified or linked. A missing
  // company is allowed and travels as an empty string.
  if (code.empty() || taxRule.empty() || movementType.empty()) return RowResult::skip("sem_codigo");
  // Taken from the setting's own reference, not from the joined flags. A reference of 7 with both
  // flags 0 gives true, false, false; a null reference gives false for all three.
  const bool hasTaxRule = fiscalRuleId.has_value();
  // Null and values other than 1 both count as off.
  const bool icms = generates.has_value() && *generates == 1;
  const bool icmsSt = generatesSt.has_value() && *generatesSt == 1;
  RowResult out;
  out.externalId = code;
  out.record.set("external_id", code)
      .set("erp_id", id)
      .set("tax_rule_external_id", taxRule)
      .set("movement_type_external_id", movementType)
      .set("company_external_id", company)
      .set("uf", uf)
      .set("model_code", modelo)
      .set("cfop", cfop)
      .set("cst_icms", cstIcms)
      .set("cst_pis", cstPis)
      .set("cst_cofins", cstCofins)
      .set("icms_rate", rates[0])
      .set("icms_internal_rate", rates[1])
      .set("icms_interstate_rate", rates[2])
      .set("dest_uf_internal_icms_rate", rates[3])
      .set("bc_icms_reduction_percent", rates[4])
      .set("bc_st_reduction_percent", rates[5])
      .set("has_tax_rule", hasTaxRule)
      .set("generates_icms", icms)
      .set("generates_icms_st", icmsSt)
      .set("active", true);
  // cst_icms comes before cfop here, unlike the select; cst_pis and cst_cofins are
  // left out, so a change to them alone is not sent again.
  out.checksum = formatChecksum("%s:%s:%s:%s:%s:%s:%s:%s:%.4f:%.4f:%.4f:%.4f:%.4f:%.4f:%d:%d:%d",
                                {code, taxRule, movementType, company, uf, modelo, cstIcms, cfop, rates[0], rates[1],
                                 rates[2], rates[3], rates[4], rates[5], std::int64_t{icmsSt}, std::int64_t{icms},
                                 std::int64_t{hasTaxRule}});
  return out;
}

}  // namespace

Result<> queueInitialLoadTaxRules(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  // The count is only for the log, to compare with the number queued below.
  env.log.info("[tax_rules] Total in tributo table: {}", countOrZero(erp, "SELECT COUNT(*) FROM tributo"));
  auto stats = runStreamLoad(env, erp, integrationId, taxSpec("tax_rules", taxRulesQuery(), "tributo"), taxRuleRow);
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] tax_rules: {} registros enfileirados", stats->queued);
  return {};
}

Result<> queueInitialLoadTaxRuleMovements(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  env.log.info("[tax_rule_movements] Total in tributo_tipo_mov_sai: {}",
               countOrZero(erp, "SELECT COUNT(*) FROM tributo_tipo_mov_sai"));
  // Settings dropped by the inner joins are in the count logged above but never reach movementRow,
  // so the two numbers can differ.
  auto stats = runStreamLoad(env, erp, integrationId,
                             taxSpec("tax_rule_movements", taxRuleMovementsQuery(), "tributo_tipo_mov_sai"),
                             movementRow);
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] tax_rule_movements: {} registros enfileirados", stats->queued);
  return {};
}


}  // namespace livanto
