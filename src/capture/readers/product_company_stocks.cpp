/*
 * Queues the stock of each product in each company, either through one streamed read or through a
 * keyset poll on the change stamp. Both paths share the columns, the joins and the code filter,
 * and both pass their rows through stockResult, so a row yields the same external id, record and
 * checksum whichever path read it. The poll first probes for the stamp column and, when it is
 * absent, hands the initial load to the poller as a full pull.
 */
#include "capture/readers/product_company_stocks.h"

#include <fmt/format.h>

#include "capture/cdc_engine.h"
#include "capture/checksum.h"
#include "capture/poll_changes.h"
#include "capture/trigger_installer.h"
#include "base/logger.h"

namespace livanto {

namespace {

constexpr std::string_view kEntity = "product_company_stocks";

// Both queries splice these columns in, and both row lambdas read them by position: product code,
// company code, stock. A change of order here has to be made in both lambdas too.
constexpr std::string_view kColumns =
    "p.codigo_geral AS produto_codigo_geral, em.codigo_geral AS empresa_codigo_geral,"
    " COALESCE(pee.estoque, 0) AS estoque";
constexpr std::string_view kFrom =
    " FROM produto_estoque_empresa pee"
    " JOIN produto p  ON p.id  = pee.produto_id"
    " JOIN empresa em ON em.id = pee.empresa_id";
// NULL codes are dropped by the ERP's query; codes that are empty text pass this filter and are
// skipped in stockResult.
constexpr std::string_view kCodesPresent = "p.codigo_geral IS NOT NULL AND em.codigo_geral IS NOT NULL";

// The record of one stock row, or a skip when either code is empty.
RowResult stockResult(const NullText& product, const NullText& company, const NullNumber& stock) {
  const std::string& p = orEmpty(product);
  const std::string& c = orEmpty(company);
  if (p.empty() || c.empty()) return RowResult::skip("sem_codigo_geral");
  RowResult out;
  out.externalId = fmt::format("{}::{}", p, c);
  out.record.set("product_external_id", p).set("company_external_id", c).set("stock", orZero(stock));
  // Product P1 in company 2 with a stock of 3.5 formats as P1::2:3.500000. A NULL stock counts as
  // 0, in the record as in the checksum.
  out.checksum = formatChecksum("%s:%.6f", {out.externalId, orZero(stock)});
  return out;
}

}  // namespace

std::string productCompanyStocksQuery() {
  return fmt::format("SELECT {}{} WHERE {}", kColumns, kFrom, kCodesPresent);
}

Result<> queueInitialLoadProductCompanyStocks(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  StreamSpec spec;
  spec.entityType = kEntity;
  spec.changeType = "INSERT";
  spec.sql = productCompanyStocksQuery();
  spec.queryError = "failed to query produto_estoque_empresa";
  spec.dedupe = true;
  spec.lines = {.scanError = "[product_company_stocks/multi] scan: {}",
                .marshalError = "",
                .insertError = "[product_company_stocks/multi] insert: {}"};
  auto stats = runStreamLoad(env, erp, integrationId, spec, [](const erp::Row& row) {
    RowReader r(row);
    NullText product = r.text();
    NullText company = r.text();
    NullNumber stock = r.number();
    if (!r.ok()) return RowResult::unreadable(*r.error());
    return stockResult(product, company, stock);
  });
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] product_company_stocks: {} registros enfileirados", stats->queued);
  return {};
}

Result<std::int64_t> pollChangesProductCompanyStocks(ChangePoller& poller, std::string_view integrationId,
                                                     erp::DB& erp, const Since& since) {
  ReaderEnv& env = poller.env();
  auto has = columnExists(erp, "produto_estoque_empresa", "sync_timestamp");
  if (!has) return fail(wrap("checking sync_timestamp column", has.error()));
  if (!*has) {
    env.log.warn("[product_company_stocks] coluna sync_timestamp não existe — usando fallback para full-load");
    return poller.pollFullEntity(integrationId, erp, kEntity,
                                 bindLoader(env, kEntity, &queueInitialLoadProductCompanyStocks));
  }
  KeysetSpec spec;
  spec.entityType = kEntity;
  spec.changeType = "INSERT";
  // The id goes before the shared columns and the stamp after them, which is the order the lambda
  // below reads. The text stops at the joins because the condition travels apart in spec.filter.
  spec.select = fmt::format("SELECT pee.id, {}, pee.sync_timestamp{}", kColumns, kFrom);
  spec.alias = "pee";
  spec.filter = std::string(kCodesPresent);
  spec.pageSize = 500;
  spec.pageError = "failed to query produto_estoque_empresa delta (iter={})";
  spec.dedupe = true;
  spec.lines = {.scanError = "[product_company_stocks/delta] scan error: {}",
                .marshalError = "",
                .insertError = "[product_company_stocks/delta] insert error: {}"};
  auto stats = runKeysetPoll(env, erp, integrationId, since, spec, [](const erp::Row& row) {
    RowReader r(row);
    NullInt id = r.integer();
    NullText product = r.text();
    NullText company = r.text();
    NullNumber stock = r.number();
    NullText stamp = r.timeText();
    if (!r.ok()) return RowResult::unreadable(*r.error());
    RowResult out = stockResult(product, company, stock);
    // Set after stockResult has run, so a row skipped for an empty code still carries its position
    // for the cursor.
    out.cursorId = std::to_string(orZero(id));
    out.cursorTime = orEmpty(stamp);  // a NULL stamp leaves the cursor's time as it was
    return out;
  });
  if (!stats) return fail(stats.error());
  // With 500 rows read and 2 of them unreadable, 498 count as scanned. A poll with nothing scanned
  // and no duplicates writes no summary line.
  const std::int64_t scanned = stats->read - stats->unreadable;
  if (scanned > 0 || stats->duplicates > 0)
    env.log.info("[product_company_stocks/delta] scanned={} enfileirados={} dedup={} sem_codigo_geral={}", scanned,
                 stats->queued, stats->duplicates, stats->skips("sem_codigo_geral"));
  return stats->queued;
}


}  // namespace livanto
