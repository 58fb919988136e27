/*
 * Streams the ERP's product groups into the queue, as an initial load or as a poll that runs the
 * same query again at each call. Both readers use one row rule, which skips groups without a code
 * or a name and builds the record; its two flags choose whether skips are logged and which
 * checksum is formed. The skip reasons double as the keys under which the poll looks up its
 * counts, so both places must use the same text.
 */
#include "capture/readers/product_groups.h"

#include "capture/cdc_engine.h"
#include "capture/checksum.h"
#include "capture/poll_changes.h"
#include "base/logger.h"

namespace livanto {

namespace {

constexpr std::string_view kEntity = "product_groups";

struct GroupRow {
  std::string id;
  NullText codigoGeral, descricao, inativo;
};

// `warn` names the skipped rows (the initial load does, the poll only counts them).
RowResult groupRule(ReaderEnv& env, const erp::Row& row, bool warn, bool pollChecksum) {
  RowReader r(row);
  GroupRow g;
  g.id = r.id();
  g.codigoGeral = r.text();
  g.descricao = r.text();
  g.inativo = r.text();
  if (!r.ok()) return RowResult::unreadable(*r.error());
  const std::string& code = orEmpty(g.codigoGeral);
  const std::string& name = orEmpty(g.descricao);
  // The code is tested first, so a row lacking both code and name is counted under
  // sem_codigo_geral alone.
  if (code.empty()) {
    if (warn) env.log.warn("[QueueInitialLoad] Skipping product group without codigo_geral: id={}", g.id);
    return RowResult::skip("sem_codigo_geral");
  }
  if (name.empty()) {
    if (warn) env.log.warn("[QueueInitialLoad] Skipping product group with empty name: external_id={}", code);
    return RowResult::skip("sem_descricao");
  }
  const bool active = !getInactive(g.inativo);
  RowResult out;
  out.externalId = code;
  out.record = identityRecord(code, g.id);
  out.record.set("name", name)
      .set("description", name)
      .set("active", active);
  // The load's checksum leaves out the active state and the poll's includes it, so a group that is
  // merely switched to inactive gets a new checksum in the poll.
  out.checksum = pollChecksum ? formatChecksum("%s:%s:%v", {code, name, active}) : formatChecksum("%s:%s", {code, name});
  return out;
}

}  // namespace

// groupRule reads these columns by position, so their order must match its reads.
std::string productGroupsQuery() { return "SELECT id, codigo_geral, descricao, inativo FROM produto_grupo LIMIT 1000"; }

Result<> queueInitialLoadProductGroups(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  StreamSpec spec;
  spec.entityType = kEntity;
  spec.changeType = "INSERT";
  spec.sql = productGroupsQuery();
  spec.queryError = "failed to query produto_grupo";
  spec.dedupe = true;
  spec.lines = RowLines::everyRow();
  auto stats = runStreamLoad(env, erp, integrationId, spec,
                             [&env](const erp::Row& row) { return groupRule(env, row, true, false); });
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] product_groups: {} registros enfileirados", stats->queued);
  return {};
}

Result<std::int64_t> pollChangesProductGroups(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                              const Since&) {
  StreamSpec spec;
  spec.entityType = kEntity;
  spec.changeType = "UPDATE";
  spec.sql = productGroupsQuery();
  spec.queryError = "failed to poll product groups";
  spec.dedupe = true;
  // With warnings on, a group that stays without a code would be named again at each poll; the
  // summary line below carries the counts instead.
  auto stats = runStreamLoad(env, erp, integrationId, spec,
                             [&env](const erp::Row& row) { return groupRule(env, row, false, true); });
  if (!stats) return fail(stats.error());
  env.log.info(
      "[PollChanges] product_groups: {} linha(s) lida(s) (full-pull) → enfileiradas={}, dedup_checksum={}, "
      "sem_codigo_geral={}, sem_descricao={}",
      stats->read, stats->queued, stats->duplicates, stats->skips("sem_codigo_geral"), stats->skips("sem_descricao"));
  return stats->queued;
}


}  // namespace livanto
