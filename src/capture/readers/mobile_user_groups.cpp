/*
 * Queues the rows of `grupo_usuario` and the routines granted to them as two kinds of record.
 * Groups go row by row through the shared stream runner, while permissions are first gathered in
 * memory, because one record joins many grant rows: the first query lays down the eligible groups
 * with empty sets, the second fills the sets, and only then is the queue written, in one
 * transaction. Both kinds use the group's code as external id.
 */
#include "capture/readers/mobile_user_groups.h"

#include <set>

#include "capture/checksum.h"
#include "base/logger.h"

namespace livanto {

namespace {
constexpr Code<std::string_view> kMobilePermissions[] = {
    {"ALTTABPRECO", "sales.allow_change_price_table"},
    {"LIBVENSEMEST", "sales.allow_sell_without_stock"},
    {"LIBLIMCREDEXC", "sales.allow_credit_limit_exceeded"},
    {"LIBVENCLIINAD", "sales.allow_inadimplente_clients"},
    {"ALTVALORPRODVENDADESC", "sales.allow_price_decrease"},
    {"ALTVALORPRODVENDAACRESC", "sales.allow_price_increase"},
};
}  // namespace
// Defined outside the unnamed namespace because the header declares it extern; the array it wraps
// can stay private to this file.
constexpr CodeTable<std::string_view> mobilePermissionCodes{kMobilePermissions};

namespace {

// Lists groups apart from their grants so that one with no granted routine still gets a record,
// with an empty permission list.
constexpr std::string_view kGroupsWithName =
    "SELECT codigo_geral FROM grupo_usuario WHERE codigo_geral IS NOT NULL AND codigo_geral <> '' "
    "AND descricao IS NOT NULL AND descricao <> ''";

constexpr std::string_view kGrantedRoutines =
    "SELECT g.codigo_geral AS grupo_codigo_geral, gup.objeto FROM grupo_usuario_permissao gup "
    "INNER JOIN grupo_usuario g ON g.id = gup.grupo_usuario_id "
    "WHERE gup.tipo = 'Rotina' AND gup.liberar = 1 AND g.codigo_geral IS NOT NULL AND g.codigo_geral <> '' "
    "AND g.descricao IS NOT NULL AND g.descricao <> ''";

}  // namespace

std::string mobileUserGroupsQuery() { return "SELECT id, codigo_geral, descricao, inativo FROM grupo_usuario"; }

Result<> queueInitialLoadMobileUserGroups(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  env.log.info("[mobile_user_groups] Query: SELECT COUNT(*) FROM grupo_usuario | Total: {}",
               countOrZero(erp, "SELECT COUNT(*) FROM grupo_usuario"));
  StreamSpec spec = dedupedStreamSpec("mobile_user_groups", mobileUserGroupsQuery(), "grupo_usuario");
  spec.lines = {.scanError = "[mobile_user_groups] scan: {}",
                .marshalError = {},
                .insertError = "[mobile_user_groups] insert: {}"};
  env.log.info("[mobile_user_groups] Query: {}", spec.sql);
  auto rule = [](const erp::Row& row) {
    RowReader r(row);
    std::string id = r.id();
    std::string code = orEmpty(r.text());
    std::string descricao = orEmpty(r.text());
    NullText inativo = r.text();
    if (!r.ok()) return RowResult::unreadable(*r.error());
    if (code.empty()) return RowResult::skip("sem_codigo_geral");
    if (descricao.empty()) return RowResult::skip("sem_descricao");
    const bool active = !getInactive(inativo);
    RowResult out;
    out.externalId = code;
    out.record.set("id", code)
        .set("external_id", code)
        .set("erp_id", id)
        .set("name", descricao)
        .set("description", descricao)
        .set("active", active);
    out.checksum = formatChecksum("%s:%s:%v", {code, descricao, active});
    return out;
  };
  auto stats = runStreamLoad(env, erp, integrationId, spec, rule);
  if (!stats) return fail(stats.error());
  // After the commit, so the count never names rows that were rolled back.
  env.log.info("[InitialLoad] mobile_user_groups: {} registros enfileirados", stats->queued);
  return {};
}

Result<> queueInitialLoadMobilePermissions(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  // Group code -> granted mobile codes (ordered, each once). Both ERP results are
  // read to their end before the local store is taken.
  ReadTime readAt = readTimeFor(env, erp, "mobile_permissions");
  std::map<std::string, std::set<std::string>> groups;
  {
    auto rows = erp.query(kGroupsWithName);
    if (!rows) return fail(wrap("failed to query grupo_usuario", rows.error()));
    while ((*rows)->next()) {
      RowReader r((*rows)->row());
      std::string code = orEmpty(r.text());
      if (!r.ok()) return fail(wrap("failed to read grupo_usuario", *r.error()));
      // try_emplace leaves an existing set alone, so two groups sharing a code become one entry
      // and their grants are merged.
      if (!code.empty()) groups.try_emplace(code);
    }
    // The loop also ends when reading breaks off; without this check a cut-off list would pass for
    // the whole one.
    if (auto e = (*rows)->err(); !e) return fail(e.error());
  }
  {
    auto rows = erp.query(kGrantedRoutines);
    if (!rows) return fail(wrap("failed to query grupo_usuario_permissao", rows.error()));
    while ((*rows)->next()) {
      RowReader r((*rows)->row());
      std::string group = orEmpty(r.text());
      std::string object = orEmpty(r.text());
      if (!r.ok()) {
        env.log.error("[mobile_permissions] scan: {}", *r.error());
        return fail(wrap("failed to read grupo_usuario_permissao", *r.error()));
      }
      const std::string_view* code = findCode(mobilePermissionCodes, object);
      auto g = groups.find(group);
      // Grants of routines outside the table are dropped, and so are those of a group the first
      // query did not return, such as one added between the two queries.
      if (group.empty() || code == nullptr || g == groups.end()) continue;
      g->second.insert(std::string(*code));
    }
    if (auto e = (*rows)->err(); !e) return fail(e.error());
  }

  auto w = QueueWriter::Begin(env, std::string(integrationId), "mobile_permissions", "INSERT", std::move(readAt));
  if (!w) return fail(w.error());
  std::int64_t queued = 0;
  for (const auto& [group, codes] : groups) {
    TextList list(codes.begin(), codes.end());  // the set keeps them in ascending byte order
    // The sorted codes make the checksum independent of row order: group 5 granted LIBVENSEMEST
    // and then ALTTABPRECO gives
    // "5:sales.allow_change_price_table,sales.allow_sell_without_stock". With no grants it is
    // "5:", so losing the last right still changes it.
    std::string checksum = group + ":";
    for (std::size_t i = 0; i < list.size(); ++i) checksum += (i ? "," : "") + list[i];
    Record rec;
    rec.set("id", group)
        .set("external_id", group)
        .set("mobile_user_group_external_id", group)
        .set("permission_codes", std::move(list));
    auto data = rec.json();
    if (!data) continue;
    std::string insertError;
    switch (w->put(group, *data, checksum, {}, true, {}, {}, &insertError)) {
      case QueueWriter::Outcome::Queued: ++queued; break;
      case QueueWriter::Outcome::Duplicate: break;
      case QueueWriter::Outcome::Failed:
        // A store failure ends the call at once, before the commit; any other failed insert costs
        // only this group and is logged while the loop goes on.
        if (w->storeFailure()) return fail(endCallWith(env, *w->storeFailure(), queued + 1));
        env.log.error("[mobile_permissions] insert: {}", insertError);
        break;
    }
  }
  if (auto c = w->commit(); !c) return fail(endCallWith(env, c.error(), queued));
  // The first number falls short of the total whenever a group was a duplicate or could not be
  // written, so a lower figure is not in itself an error.
  env.log.info("[InitialLoad] mobile_permissions: {} grupos reenfileirados (total grupos: {})", queued,
               groups.size());
  return {};
}


}  // namespace livanto
