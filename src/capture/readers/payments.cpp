#include "capture/readers/payments.h"

#include <fmt/format.h>

#include "capture/checksum.h"
#include "base/logger.h"

namespace livanto {

namespace {
constexpr Code<std::string_view> kPaymentTitleTypes[] = {
    {"Dinheiro", "cash"},
    {"Cheque", "check"},
    {"CartaoCredito", "credit_card"},
    {"CartaoDebito", "debit_card"},
    {"CreditoLoja", "store_credit"},
    {"ValeCredito", "store_voucher"},
    {"ValePresente", "gift_voucher"},
    {"ValeRefeicao", "meal_voucher"},
    {"ValeAlimentacao", "meal_voucher_food"},
    {"ValeCombustivel", "fuel_voucher"},
    {"BoletoBancario", "boleto"},
    {"DepositoBancario", "bank_deposit"},
    {"DuplicataMercantil", "trade_note"},
    {"PagamentoPosterior", "deferred_payment"},
    {"Programadefidelidade", "loyalty"},
    {"Transferenciabancaria", "transfer"},
    {"PagamentoInstantaneoPIX", "pix"},
    {"SemPagamento", "no_payment"},
};
}  // namespace
constexpr CodeTable<std::string_view> paymentTitleTypeCodes{kPaymentTitleTypes};

std::string paymentTitleType(std::string_view tipoTitulo) {
  const std::string_view* code = findCode(paymentTitleTypeCodes, tipoTitulo);
  return std::string(code ? *code : "other");
}

std::string paymentReceiptType(std::string_view tipoRecebimento) {
  return tipoRecebimento == "APrazo" ? "a_prazo" : "a_vista";
}

namespace {

// The shared shape of the three loaders: a whole-table read, deduped, "INSERT",
// with "[<entity>] scan: ..." and "[<entity>] insert: ..." at error level.
StreamSpec catalogueSpec(std::string_view entity, std::string sql, std::string_view table) {
  StreamSpec spec;
  spec.entityType = entity;
  spec.changeType = "INSERT";
  spec.sql = std::move(sql);
  spec.queryError = fmt::format("failed to query {}", table);
  spec.dedupe = true;
  spec.lines = {.scanError = fmt::format("[{}] scan: {{}}", entity),
                .marshalError = "",
                .insertError = fmt::format("[{}] insert: {{}}", entity)};
  return spec;
}

}  // namespace

std::string paymentTitlesQuery() {
  return "SELECT id, codigo_geral, descricao, tipo_titulo, tipo_recebimento, inativo FROM titulo";
}

std::string paymentPlansQuery() {
  return "SELECT id, codigo_geral, descricao, quantidade_parcelas, intervalo_dias, tipo_intervalo,"
         " condicao_pagamento, desconto_padrao, acrescimo_padrao FROM plano_pagamento";
}

std::string paymentPlanTitlesQuery() {
  return "SELECT ppt.id, ppt.codigo_geral, pp.codigo_geral AS plano_codigo_geral, t.codigo_geral AS titulo_codigo_geral"
         " FROM plano_pagamento_titulo ppt"
         " JOIN plano_pagamento pp ON pp.id = ppt.plano_pagamento_id"
         " JOIN titulo t ON t.id = ppt.titulo_id"
         " WHERE pp.codigo_geral IS NOT NULL AND pp.codigo_geral != ''"
         " AND pp.descricao IS NOT NULL AND pp.descricao != ''"
         " AND t.codigo_geral IS NOT NULL AND t.codigo_geral != ''"
         " AND t.descricao IS NOT NULL AND t.descricao != ''";
}

Result<> queueInitialLoadPaymentTitles(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  env.log.info("[payment_titles] Total in titulo table: {}", countOrZero(erp, "SELECT COUNT(*) FROM titulo"));
  StreamSpec spec = catalogueSpec("payment_titles", paymentTitlesQuery(), "titulo");
  auto stats = runStreamLoad(env, erp, integrationId, spec, [](const erp::Row& row) {
    RowReader r(row);
    std::string id = r.id();
    NullText code = r.text();
    NullText name = r.text();
    NullText type = r.text();
    NullText receipt = r.text();
    NullText inactive = r.text();
    if (!r.ok()) return RowResult::unreadable(*r.error());
    const std::string& c = orEmpty(code);
    const std::string& n = orEmpty(name);
    if (c.empty()) return RowResult::skip("skip_empty_id");
    if (n.empty()) return RowResult::skip("skip_empty_name");
    const bool active = !getInactive(inactive);
    RowResult out;
    out.externalId = c;
    out.record = identityRecord(c, id);
    out.record.set("name", n)
        .set("type", paymentTitleType(orEmpty(type)))
        .set("receipt_type", paymentReceiptType(orEmpty(receipt)))
        .set("active", active);
    out.checksum = formatChecksum("%s:%s:%s:%s:%v", {c, n, orEmpty(type), orEmpty(receipt), active});
    return out;
  });
  if (!stats) return fail(stats.error());
  env.log.info(
      "[InitialLoad] payment_titles: {} registros enfileirados (scanned: {}, skip_empty_id: {}, skip_empty_name: {})",
      stats->queued, stats->read, stats->skips("skip_empty_id"), stats->skips("skip_empty_name"));
  return {};
}

Result<> queueInitialLoadPaymentPlans(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  env.log.info("[payment_plans] Query: SELECT COUNT(*) FROM plano_pagamento | Total: {}",
               countOrZero(erp, "SELECT COUNT(*) FROM plano_pagamento"));
  StreamSpec spec = catalogueSpec("payment_plans", paymentPlansQuery(), "plano_pagamento");
  env.log.info("[payment_plans] Query: {}", spec.sql);
  auto stats = runStreamLoad(env, erp, integrationId, spec, [](const erp::Row& row) {
    RowReader r(row);
    std::string id = r.id();
    NullText code = r.text();
    NullText name = r.text();
    NullInt installments = r.integer();
    NullInt intervalDays = r.integer();
    NullText intervalType = r.text();
    NullText schedule = r.text();
    NullNumber discount = r.number();
    NullNumber surcharge = r.number();
    if (!r.ok()) return RowResult::unreadable(*r.error());
    const std::string& c = orEmpty(code);
    const std::string& n = orEmpty(name);
    if (c.empty()) return RowResult::skip("sem_codigo_geral");
    if (n.empty()) return RowResult::skip("sem_descricao");
    const std::string type = orEmpty(intervalType).empty() ? "Fixo" : *intervalType;
    const std::string paymentSchedule = orEmpty(schedule).empty() ? "0" : *schedule;
    RowResult out;
    out.externalId = c;
    out.record = identityRecord(c, id);
    out.record.set("name", n)
        .set("installments", orZero(installments))
        .set("interval_days", orZero(intervalDays))
        .set("interval_type", type)
        .set("payment_schedule", paymentSchedule)
        .set("default_discount", orZero(discount))
        .set("default_surcharge", orZero(surcharge))
        .set("active", true);
    out.checksum = formatChecksum("%s:%s:%s:%d:%d:%v:%v", {c, n, paymentSchedule, orZero(installments),
                                                           orZero(intervalDays), orZero(discount), orZero(surcharge)});
    return out;
  });
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] payment_plans: {} registros enfileirados", stats->queued);
  return {};
}

Result<> queueInitialLoadPaymentPlanTitles(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  StreamSpec spec = catalogueSpec("payment_plan_titles", paymentPlanTitlesQuery(), "plano_pagamento_titulo");
  auto stats = runStreamLoad(env, erp, integrationId, spec, [](const erp::Row& row) {
    RowReader r(row);
    std::string id = r.id();
    NullText code = r.text();
    NullText plan = r.text();
    NullText title = r.text();
    if (!r.ok()) return RowResult::unreadable(*r.error());
    const std::string& c = orEmpty(code);
    const std::string& p = orEmpty(plan);
    const std::string& t = orEmpty(title);
    if (c.empty() || p.empty() || t.empty()) return RowResult::skip("sem_codigo_geral");
    RowResult out;
    out.externalId = c;
    out.record = identityRecord(c, id);
    out.record.set("payment_plan_external_id", p)
        .set("payment_title_external_id", t)
        .set("active", true);
    out.checksum = formatChecksum("%s:%s:%s", {c, p, t});
    return out;
  });
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] payment_plan_titles: {} registros enfileirados", stats->queued);
  return {};
}


}  // namespace livanto
