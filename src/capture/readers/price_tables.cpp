#include "capture/readers/price_tables.h"

#include "capture/checksum.h"
#include "capture/poll_changes.h"
#include "capture/readers/promotions.h"
#include "capture/trigger_installer.h"
#include "base/logger.h"

namespace livanto {

namespace {

constexpr std::string_view kItems = "price_table_items";

constexpr std::string_view kActiveTable = "COALESCE(CAST(tp.inativo AS UNSIGNED), 0) = 0";

// The filter of the price tables in force, on the alias `a` ("tp." or "").
std::string inForce(std::string_view a) {
  return fmt::format(
      "COALESCE(CAST({0}inativo AS UNSIGNED), 0) = 0 AND (({0}tipo_periodo = 'Periodo' AND ({0}data_inicial IS "
      "NULL OR {0}data_inicial <= CURDATE()) AND ({0}data_final IS NULL OR {0}data_final >= CURDATE())) OR "
      "({0}tipo_periodo = 'DiasFixos' AND {0}dias_semana IS NOT NULL))",
      a);
}

constexpr std::string_view kItemsSelect =
    "SELECT tpi.id, tpi.codigo_geral, tp.codigo_geral AS price_table_external_id, "
    "p.codigo_geral AS product_external_id, tpi.valor_venda";
constexpr std::string_view kItemsFrom =
    " FROM tabela_preco_item tpi JOIN tabela_preco tp ON tp.id = tpi.tabela_preco_id "
    "JOIN produto p ON p.id = tpi.produto_id";

// The poll's page, read in the order of the items' stamp index so that it stops
// at its 500 rows: the items first (STRAIGHT_JOIN keeps the tables in the order
// written), then their price table by its key, named, and their product. With a
// handful of price tables MariaDB would rather read them first or scan them into
// a join buffer, and either way sort every item left after the cursor for each
// page: all of them when the install of the stamp column stamped the whole table
// alike, so 200,000 items took minutes, with the store held by the poll's one
// transaction.
KeysetSpec itemsKeyset() {
  KeysetSpec spec;
  spec.entityType = "price_table_items";
  spec.changeType = "UPDATE";
  constexpr std::string_view kSelectWord = "SELECT ";
  static_assert(kItemsSelect.starts_with(kSelectWord));
  spec.select = fmt::format(
      "SELECT STRAIGHT_JOIN {}, tpi.sync_timestamp FROM tabela_preco_item tpi JOIN tabela_preco tp FORCE INDEX "
      "(PRIMARY) ON tp.id = tpi.tabela_preco_id JOIN produto p ON p.id = tpi.produto_id",
      kItemsSelect.substr(kSelectWord.size()));
  spec.alias = "tpi";
  spec.filter = kActiveTable;
  spec.pageSize = 500;
  spec.pageError = "failed to poll price_table_items (iter={})";
  spec.dedupe = true;
  return spec;
}

StreamSpec wholeRead(std::string_view entity, std::string sql, std::string_view table) {
  StreamSpec spec = dedupedStreamSpec(entity, std::move(sql), table);
  spec.bareLocalErrors = true;
  return spec;
}

// Items of both modes; the change poll reads the stamp as a sixth column.
RowResult itemRow(const erp::Row& row, bool changePoll) {
  RowReader r(row);
  std::int64_t id = orZero(r.integer());
  NullText codigo = r.text();
  std::string table = orEmpty(r.text());
  std::string product = orEmpty(r.text());
  double price = orZero(r.number());
  NullText stamp = changePoll ? r.timeText() : NullText();
  if (!r.ok()) return RowResult::unreadable(*r.error());
  RowResult out = RowResult::at(orEmpty(stamp), std::to_string(id));
  if (table.empty() || product.empty()) return std::move(out).skipped("sem_vinculo");
  out.externalId = orEmpty(codigo).empty() ? std::to_string(id) : *codigo;
  out.record.set("external_id", out.externalId)
      .set("price_table_external_id", table)
      .set("product_external_id", product)
      .set("unit_price", price);
  out.checksum = formatChecksum("%s:%s:%s:%.4f", {out.externalId, table, product, price});
  return out;
}

// A link between a price table and a company or payment plan.
Result<> queueLinks(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp, std::string_view entity,
                    std::string_view table, std::string_view otherKey, std::string sql) {
  auto rule = [otherKey = std::string(otherKey)](const erp::Row& row) {
    RowReader r(row);
    std::string table = orEmpty(r.text());
    std::string other = orEmpty(r.text());
    if (!r.ok()) return RowResult::unreadable(*r.error());
    if (table.empty() || other.empty()) return RowResult::skip("sem_vinculo");
    RowResult out;
    out.externalId = fmt::format("{}:{}", table, other);
    out.record.set("external_id", out.externalId).set("price_table_external_id", table).setOwned(otherKey, other);
    out.checksum = out.externalId;
    return out;
  };
  auto stats = runStreamLoad(env, erp, integrationId, wholeRead(entity, std::move(sql), table), rule);
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] {}: {} registros enfileirados", entity, stats->queued);
  return {};
}

}  // namespace

std::string priceTablesQuery() {
  return "SELECT tp.id, tp.codigo_geral, tp.codigo, tp.descricao, tp.tipo_periodo, tp.data_inicial, tp.data_final, "
         "tp.hora_inicial, tp.hora_final, tp.dias_semana, CAST(tp.inativo AS UNSIGNED) AS inativo, "
         "CAST(tp.aplica_todos_produtos AS UNSIGNED) AS aplica_todos_produtos, tp.desconto_padrao, "
         "tp.acrescimo_padrao, tp.observacao FROM tabela_preco tp WHERE " +
         inForce("tp.");
}

std::string priceTableItemsQuery() { return fmt::format("{}{} WHERE {}", kItemsSelect, kItemsFrom, kActiveTable); }
std::string priceTableItemsPageQuery() { return keysetPageQuery(itemsKeyset()); }

Result<> queueInitialLoadPriceTables(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  const auto total = countOrZero(erp, "SELECT COUNT(*) FROM tabela_preco");
  const auto inForceCount = countOrZero(erp, "SELECT COUNT(*) FROM tabela_preco WHERE " + inForce(""));
  env.log.info("[price_tables] Total: {} | Vigentes: {}", total, inForceCount);
  auto rule = [](const erp::Row& row) {
    RowReader r(row);
    std::int64_t id = orZero(r.integer());
    NullText codigoGeral = r.text();
    std::string codigo = orEmpty(r.text());
    std::string descricao = orEmpty(r.text());
    PeriodColumns period = PeriodColumns::read(r);
    NullInt inativo = r.integer();
    NullInt todos = r.integer();
    double desconto = orZero(r.number());
    double acrescimo = orZero(r.number());
    std::string observacao = orEmpty(r.text());
    if (!r.ok()) return RowResult::unreadable(*r.error());
    const bool active = orZero(inativo) == 0;
    const bool allProducts = todos.has_value() && *todos == 1;
    RowResult out;
    out.externalId = orEmpty(codigoGeral).empty() ? std::to_string(id) : *codigoGeral;
    out.record.set("external_id", out.externalId)
        .set("erp_id", id)
        .set("code", codigo)
        .set("description", descricao)
        .set("active", active)
        .set("apply_all_products", allProducts)
        .set("default_discount", desconto)
        .set("default_surcharge", acrescimo)
        .set("notes", observacao);
    period.addTo(out.record);
    // `codigo` and `observacao` are not covered: a change to them alone is not sent.
    out.checksum = formatChecksum("%s:%s:%s:%s:%s:%s:%s:%s:%t:%t:%.4f:%.4f",
                                  {out.externalId, descricao, period.type, period.startDate, period.endDate,
                                   period.startTime, period.endTime, period.weekdays, active, allProducts, desconto,
                                   acrescimo});
    return out;
  };
  auto stats = runStreamLoad(env, erp, integrationId, wholeRead("price_tables", priceTablesQuery(), "tabela_preco"),
                             rule);
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] price_tables: {} registros enfileirados", stats->queued);
  return {};
}

Result<> queueInitialLoadPriceTableItems(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  auto stats =
      runStreamLoad(env, erp, integrationId,
                    wholeRead("price_table_items", priceTableItemsQuery(), "tabela_preco_item"),
                    [](const erp::Row& row) { return itemRow(row, false); });
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] price_table_items: {} registros enfileirados", stats->queued);
  return {};
}

Result<std::int64_t> pollChangesPriceTableItems(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                                const Since& since,
                                                const std::function<Result<std::int64_t>()>& fullPull) {
  auto has = columnExists(erp, "tabela_preco_item", "sync_timestamp");
  if (!has) return fail(wrap("checking sync_timestamp on tabela_preco_item", has.error()));
  if (!*has) {
    env.log.warn(
        "[price_table_items] coluna sync_timestamp ausente — usando fallback full-pull (rode InstallTriggersOnClient)");
    return fullPull();
  }
  const KeysetSpec spec = itemsKeyset();
  auto stats = runKeysetPoll(env, erp, integrationId, since, spec,
                             [](const erp::Row& row) { return itemRow(row, true); });
  if (!stats) return fail(stats.error());
  env.log.info(
      "[PollChanges] price_table_items: {} linha(s) com sync_timestamp > cursor → enfileiradas={}, "
      "dedup_checksum={}, sem_vinculo={}",
      stats->read, stats->queued, stats->duplicates, stats->skips("sem_vinculo"));
  return stats->queued;
}

Result<> queueInitialLoadPriceTableCompanies(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  return queueLinks(env, integrationId, erp, "price_table_companies", "tabela_preco_empresa", "company_external_id",
                    fmt::format("SELECT tp.codigo_geral AS price_table_external_id, e.codigo_geral AS "
                                "company_external_id FROM tabela_preco_empresa tpe JOIN tabela_preco tp ON tp.id = "
                                "tpe.tabela_preco_id JOIN empresa e ON e.id = tpe.empresa_id WHERE {}",
                                kActiveTable));
}

Result<> queueInitialLoadPriceTablePaymentPlans(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  return queueLinks(env, integrationId, erp, "price_table_payment_plans", "tabela_preco_plano_pagamento",
                    "payment_plan_external_id",
                    fmt::format("SELECT tp.codigo_geral AS price_table_external_id, pp.codigo_geral AS "
                                "payment_plan_external_id FROM tabela_preco_plano_pagamento tppg JOIN tabela_preco tp "
                                "ON tp.id = tppg.tabela_preco_id JOIN plano_pagamento pp ON pp.id = "
                                "tppg.plano_pagamento_id WHERE {}",
                                kActiveTable));
}

Result<std::int64_t> pollPriceTableItems(ChangePoller& poller, std::string_view integrationId, erp::DB& erp,
                                         const Since& since) {
  ReaderEnv& env = poller.env();
  return pollChangesPriceTableItems(env, integrationId, erp, since, [&] {
    return poller.pollFullEntity(integrationId, erp, kItems, bindLoader(env, kItems, &queueInitialLoadPriceTableItems));
  });
}


}  // namespace livanto
