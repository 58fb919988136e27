/*
 * Queues the ERP's blocks of payment plans and of payment titles per person, as two record kinds
 * with one shared loader. Each public load passes its constant description to the loader, which
 * builds the query from it and streams the rows into "INSERT" records with deduping on. Both kinds
 * differ only in that description, so a change to the loader or the query template reaches both.
 */
#include "capture/readers/payment_blocks.h"

#include <fmt/format.h>

#include "capture/checksum.h"
#include "base/logger.h"

namespace livanto {

namespace {

// What the two twins differ in.
struct BlockSource {
  // Also the tag in the log lines and the tail of the query error text.
  std::string_view entity;
  std::string_view table;
  // The join text below spells this alias out itself, so the two must be changed together.
  std::string_view alias;
  std::string_view secondJoin;
  std::string_view secondAlias;  // of the plan or title table
  // Names the result column only; the loader reads columns by position.
  std::string_view secondCodeAs;
  std::string_view secondKey;    // the record key of the second code
};

constexpr BlockSource kPlanBlocks{"payment_plan_blocks",
                                  "pessoa_plano_pagamento_bloqueio",
                                  "ppb",
                                  "JOIN plano_pagamento pp ON pp.id = ppb.plano_pagamento_id",
                                  "pp",
                                  "plano_external_id",
                                  "payment_plan_external_id"};
constexpr BlockSource kTitleBlocks{"title_blocks",
                                   "pessoa_titulo_bloqueio",
                                   "ptb",
                                   "JOIN titulo ON titulo.id = ptb.titulo_id",
                                   "titulo",
                                   "titulo_external_id",
                                   "payment_title_external_id"};

// For the title blocks this selects ptb.id, pessoa.codigo_geral and titulo.codigo_geral, in the
// order the row callback reads them. The inner joins drop a block whose person or second row is
// gone.
std::string blockQuery(const BlockSource& s) {
  return fmt::format(
      "SELECT {1}.id, pessoa.codigo_geral AS pessoa_external_id, {3}.codigo_geral AS {4}"
      " FROM {0} {1} JOIN pessoa ON pessoa.id = {1}.pessoa_id {2}"
      " WHERE pessoa.codigo_geral IS NOT NULL AND pessoa.codigo_geral != ''"
      " AND {3}.codigo_geral IS NOT NULL AND {3}.codigo_geral != ''",
      s.table, s.alias, s.secondJoin, s.secondAlias, s.secondCodeAs);
}

Result<> loadBlocks(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp, const BlockSource& s) {
  const std::string count = fmt::format("SELECT COUNT(*) FROM {}", s.table);
  // Counts the whole table without joins or filters, so it can exceed the number queued.
  env.log.info("[{}] Query: {} | Total: {}", s.entity, count, countOrZero(erp, count));
  StreamSpec spec;
  spec.entityType = s.entity;
  spec.changeType = "INSERT";
  spec.sql = blockQuery(s);
  env.log.info("[{}] Query: {}", s.entity, spec.sql);
  spec.queryError = fmt::format("failed to initial load {}", s.entity);
  spec.dedupe = true;
  spec.bareLocalErrors = true;
  auto stats = runStreamLoad(env, erp, integrationId, spec, [&s](const erp::Row& row) {
    RowReader r(row);
    NullInt id = r.integer();
    NullText customer = r.text();
    NullText second = r.text();
    if (!r.ok()) return RowResult::unreadable(*r.error());
    const std::string& c = orEmpty(customer);
    const std::string& p = orEmpty(second);
    // The query already filters out null and empty codes; this repeats the rule for the record
    // itself.
    if (c.empty() || p.empty()) return RowResult::skip("sem_codigo_geral");
    RowResult out;
    // The block row's own id identifies the record: id 42 gives "42" here and the integer 42 as
    // erp_id.
    out.externalId = std::to_string(orZero(id));
    out.record.set("external_id", out.externalId)
        .set("erp_id", orZero(id))
        .set("client_external_id", c)
        .setOwned(std::string(s.secondKey), p);
    // Covers just the two codes, so "15" and "3" give the text "15:3"; the row id takes no part.
    out.checksum = formatChecksum("%s:%s", {c, p});
    return out;
  });
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] {}: {} registros enfileirados", s.entity, stats->queued);
  return {};
}

}  // namespace

std::string paymentPlanBlocksQuery() { return blockQuery(kPlanBlocks); }
std::string titleBlocksQuery() { return blockQuery(kTitleBlocks); }

Result<> queueInitialLoadPaymentPlanBlocks(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  return loadBlocks(env, integrationId, erp, kPlanBlocks);
}

Result<> queueInitialLoadTitleBlocks(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  return loadBlocks(env, integrationId, erp, kTitleBlocks);
}


}  // namespace livanto
