/*
 * Reads promotions and their item prices from the ERP database and queues them as records through
 * runStreamLoad. Each loader pairs a SQL text, which decides what is in force, with a row rule
 * that turns one row into a record and its checksum, a skip or an unreadable result. The rules
 * take columns by position from a RowReader, so a select list and the reads of its rule must
 * change together. Both queries share one date window, which the item query narrows further by
 * hour.
 */
#include "capture/readers/promotions.h"

#include <set>

#include "capture/checksum.h"
#include "base/logger.h"

namespace livanto {

namespace {

// A null bound leaves that end open and both ends are inclusive, so a promotion whose data_final
// is today still passes. The text names the alias `p`, which a query using it must give to
// `promocao`.
constexpr std::string_view kDateWindow =
    "(p.data_inicial IS NULL OR p.data_inicial <= CURDATE()) AND (p.data_final IS NULL OR p.data_final >= CURDATE())";

}  // namespace

// Takes the next six columns from where the reader stands, so the caller must already have read
// what comes before them. A read error stays in the reader, and the caller finds it with ok()
// after its own last read.
PeriodColumns PeriodColumns::read(RowReader& r) {
  PeriodColumns p;
  p.type = orEmpty(r.text());
  p.startDate = erpDateText(r.timeText());
  p.endDate = erpDateText(r.timeText());
  p.startTime = orEmpty(r.text());
  p.endTime = orEmpty(r.text());
  p.weekdays = orEmpty(r.text());
  return p;
}

void PeriodColumns::addTo(Record& rec) const {
  rec.set("period_type", type)
      .set("start_date", startDate)
      .set("end_date", endDate)
      .set("start_time", startTime)
      .set("end_time", endTime)
      .set("weekdays", weekdays);
}

// A null `inativo` counts as active. Hours and weekdays are selected but not tested, so a
// DiasFixos promotion is returned on days outside its list too.
std::string promotionsQuery() {
  return fmt::format(
      "SELECT p.id, p.codigo_geral, p.descricao, p.tipo_periodo, p.data_inicial, p.data_final, p.hora_inicial, "
      "p.hora_final, p.dias_promocao, p.prioridade, CAST(p.inativo AS UNSIGNED) AS inativo FROM promocao p "
      "WHERE COALESCE(CAST(p.inativo AS UNSIGNED), 0) = 0 AND ((p.tipo_periodo = 'Periodo' AND {}) OR "
      "(p.tipo_periodo = 'DiasFixos' AND p.dias_promocao IS NOT NULL))",
      kDateWindow);
}

// DAYOFWEEK gives one digit, 1 for Sunday to 7 for Saturday, so a plain substring search works: on
// a Monday "2" is found in "246" and the item is in force. The sort order is part of the contract,
// because the row rule keeps the first priced row of a product.
std::string promotionItemsQuery() {
  // The weekday literal carries the collation of `dias_promocao`: the cast takes the
  // connection's collation, and MySQL 8 refuses to compare the two mixed.
  return fmt::format(
      "SELECT pi.id, COALESCE(prod.codigo_geral, CAST(pi.produto_id AS CHAR)) AS product_external_id, "
      "COALESCE(p.codigo_geral, CAST(pi.promocao_id AS CHAR)) AS promotion_external_id, pi.valor_venda, "
      "p.prioridade, p.tipo_periodo FROM promocao_item pi JOIN promocao p ON p.id = pi.promocao_id "
      "LEFT JOIN produto prod ON prod.id = pi.produto_id "
      "WHERE COALESCE(CAST(pi.inativo AS UNSIGNED), 0) = 0 AND COALESCE(CAST(p.inativo AS UNSIGNED), 0) = 0 AND "
      "((p.tipo_periodo = 'Periodo' AND {} AND (p.hora_inicial IS NULL OR CURTIME() >= p.hora_inicial) AND "
      "(p.hora_final IS NULL OR CURTIME() <= p.hora_final)) OR "
      "(p.tipo_periodo = 'DiasFixos' AND p.dias_promocao IS NOT NULL AND "
      "LOCATE(CAST(DAYOFWEEK(CURDATE()) AS CHAR) COLLATE utf8mb4_general_ci, p.dias_promocao) > 0)) "
      "ORDER BY pi.produto_id, p.prioridade ASC, pi.id ASC",
      kDateWindow);
}

Result<> queueInitialLoadPromotions(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  // Both counts serve only the log line. The second ignores the period type and leaves out a null
  // `inativo`, so it need not equal the number queued.
  const auto total = countOrZero(erp, "SELECT COUNT(*) FROM promocao");
  const auto inForce = countOrZero(
      erp,
      "SELECT COUNT(*) FROM promocao WHERE CAST(inativo AS UNSIGNED) = 0 AND (data_inicial IS NULL OR "
      "data_inicial <= CURDATE()) AND (data_final IS NULL OR data_final >= CURDATE())");
  env.log.info("[promotions] Total: {} | Vigentes: {}", total, inForce);
  StreamSpec spec = dedupedStreamSpec("promotions", promotionsQuery(), "promocao");
  spec.bareLocalErrors = true;
  env.log.info("[promotions] Query: {}", spec.sql);
  auto rule = [](const erp::Row& row) {
    RowReader r(row);
    std::string id = r.id();
    NullText codigo = r.text();
    std::string descricao = orEmpty(r.text());
    PeriodColumns period = PeriodColumns::read(r);
    std::int64_t prioridade = orZero(r.integer());
    std::int64_t inativo = orZero(r.integer());
    if (!r.ok()) return RowResult::unreadable(*r.error());
    RowResult out;
    // A null or empty code falls back to the ERP id: id 17 without a code is sent as "17". The
    // dereference is reached only when the code holds text.
    out.externalId = orEmpty(codigo).empty() ? id : *codigo;
    out.record.set("id", out.externalId)
        .set("external_id", out.externalId)
        .set("erp_id", id)
        .set("description", descricao)
        .set("priority", prioridade)
        .set("active", inativo == 0);
    period.addTo(out.record);
    // `active` is left out because the query returns only rows for which it is true.
    out.checksum = formatChecksum("%s:%s:%s:%s:%s:%s:%s:%s:%d",
                                  {out.externalId, descricao, period.type, period.startDate, period.endDate,
                                   period.startTime, period.endTime, period.weekdays, prioridade});
    return out;
  };
  auto stats = runStreamLoad(env, erp, integrationId, spec, rule);
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] promotions: {} registros enfileirados", stats->queued);
  return {};
}

Result<> queueInitialLoadPromotionItems(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  StreamSpec spec = dedupedStreamSpec("promotion_items", promotionItemsQuery(), "promocao_item");
  spec.bareLocalErrors = true;
  // The rows come per product in the order of preference; the first that passes the
  // price test takes the product for this read.
  std::set<std::string, std::less<>> taken;
  // The set is captured by reference so that it lasts across the rows of one load; a new load
  // starts with it empty.
  auto rule = [&taken](const erp::Row& row) {
    RowReader r(row);
    std::int64_t id = orZero(r.integer());
    std::string product = orEmpty(r.text());
    std::string promotion = orEmpty(r.text());
    NullNumber price = r.number();
    std::int64_t prioridade = orZero(r.integer());
    std::string tipoPeriodo = orEmpty(r.text());
    if (!r.ok()) return RowResult::unreadable(*r.error());
    if (product.empty()) return RowResult::skip("sem_produto");
    if (promotion.empty()) return RowResult::skip("sem_promocao");
    // The product is marked only after the price test, so an unpriced row does not block the next
    // one. With priorities 1, 2 and 3 priced null, 9.90 and 5.00, the first is skipped, the second
    // is queued and the third is already covered.
    if (taken.contains(product)) return RowResult::skip("produto_ja_coberto");
    if (!price || *price <= 0) return RowResult::skip("sem_preco");
    taken.insert(product);
    RowResult out;
    out.externalId = fmt::format("{}:{}", promotion, product);
    out.record.set("external_id", out.externalId)
        .set("erp_id", id)
        .set("product_external_id", product)
        .set("promotion_external_id", promotion)
        .set("promotional_price", *price)
        .set("priority", prioridade)
        .set("period_type", tipoPeriodo);
    // The price enters with four decimals, so 9.9 and 9.90000001 both give "9.9000" and count as
    // unchanged.
    out.checksum = formatChecksum("%s:%.4f:%d", {out.externalId, *price, prioridade});
    return out;
  };
  auto stats = runStreamLoad(env, erp, integrationId, spec, rule);
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] promotion_items: {} registros enfileirados", stats->queued);
  return {};
}


}  // namespace livanto
