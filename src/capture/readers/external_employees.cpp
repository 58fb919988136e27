/*
 * Turns the employee rows of `pessoa` into queued records along two paths, a full stream and a
 * keyset poll by change stamp. Both read a row with readEmployee and pass it to fillEmployee,
 * which either marks the result as skipped or fills in the record and checksum, so the two paths
 * judge and write an employee alike. Their queries share one column list, whose order the reading
 * code depends on. Each path hands its spec and row rule to a shared runner and passes on that
 * runner's error.
 */
#include "capture/readers/external_employees.h"

#include "capture/checksum.h"
#include "base/logger.h"

namespace livanto {

namespace {

constexpr std::string_view kEntity = "external_employees";

// Read by position in readEmployee, so a column added, dropped or moved here must change there
// too. The text stops before FROM so that the poll can append its stamp as a twelfth column.
constexpr std::string_view kColumns =
    "SELECT p.id, p.codigo_geral, p.razao_social, p.usuario, p.email, p.inativo,"
    " gu.codigo_geral AS grupo_usuario_codigo_geral, p.fun_limite_desconto_avista, p.fun_limite_desconto_aprazo,"
    " p.percentual_comissao_vista, p.percentual_comissao_prazo";

// The LEFT JOIN keeps an employee who has no user group; the record then carries an empty
// user_group_external_id.
constexpr std::string_view kSource = " FROM pessoa p LEFT JOIN grupo_usuario gu ON gu.id = p.grupo_usuario_id";

struct EmployeeRow {
  std::string id;
  NullText codigoGeral, razaoSocial, usuario, email, inativo, grupo;
  NullNumber limiteAvista, limiteAprazo, comissaoVista, comissaoPrazo;
  NullText syncTimestamp;
};

EmployeeRow readEmployee(RowReader& r, bool changePoll) {
  EmployeeRow e;
  e.id = r.id();
  e.codigoGeral = r.text();
  e.razaoSocial = r.text();
  e.usuario = r.text();
  e.email = r.text();
  e.inativo = r.text();
  e.grupo = r.text();
  e.limiteAvista = r.number();
  e.limiteAprazo = r.number();
  e.comissaoVista = r.number();
  e.comissaoPrazo = r.number();
  // Only the poll's SELECT ends with the stamp, so the full load passes false; otherwise it would
  // read past its eleven columns.
  if (changePoll) e.syncTimestamp = r.timeText();
  return e;
}

// The skip rules (silent in both readers), then the record and checksum.
void fillEmployee(RowResult& out, const EmployeeRow& e) {
  // The code is tested before the name, so a person lacking both is counted once, as
  // sem_codigo_geral.
  const std::string& code = orEmpty(e.codigoGeral);
  if (code.empty()) {
    out.kind = RowResult::Kind::Skip;
    out.skipReason = "sem_codigo_geral";
    return;
  }
  if (orEmpty(e.razaoSocial).empty()) {
    out.kind = RowResult::Kind::Skip;
    out.skipReason = "sem_nome";
    return;
  }
  const bool active = !getInactive(e.inativo);
  out.externalId = code;
  out.record.set("id", code)
      .set("external_id", code)
      .set("person_id", e.id)
      .set("name", orEmpty(e.razaoSocial))
      .set("login", orEmpty(e.usuario))
      .set("email", orEmpty(e.email))
      .set("user_group_external_id", orEmpty(e.grupo))
      .set("active", active)
      .set("cash_discount_limit", orZero(e.limiteAvista))
      .set("installment_discount_limit", orZero(e.limiteAprazo))
      .set("cash_commission_percent", orZero(e.comissaoVista))
      .set("installment_commission_percent", orZero(e.comissaoPrazo));
  // Amounts enter with four decimals, so 2.5 and 2.50001 both give 2.5000 and count as no change;
  // a NULL amount gives 0.0000, the same as a stored zero.
  out.checksum = formatChecksum("%s:%s:%s:%s:%s:%v:%.4f:%.4f:%.4f:%.4f",
                                {code, orEmpty(e.razaoSocial), e.id, orEmpty(e.usuario), orEmpty(e.email), active,
                                 orZero(e.limiteAvista), orZero(e.limiteAprazo), orZero(e.comissaoVista),
                                 orZero(e.comissaoPrazo)});
}

}  // namespace

std::string externalEmployeesInitialLoadQuery() {
  return fmt::format("{}{} WHERE p.funcionario = 1", kColumns, kSource);
}

Result<> queueInitialLoadExternalEmployees(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  const std::int64_t total = countOrZero(erp, "SELECT COUNT(*) FROM pessoa WHERE funcionario = 1");
  env.log.info("[external_employees] Query: SELECT COUNT(*) FROM pessoa WHERE funcionario = 1 | Total: {}", total);
  StreamSpec spec;
  spec.entityType = kEntity;
  spec.changeType = "INSERT";
  spec.sql = externalEmployeesInitialLoadQuery();
  spec.queryError = "failed to query pessoa funcionarios";
  spec.dedupe = true;
  spec.lines = {.scanError = "[external_employees] scan: {}",
                .marshalError = "",
                .insertError = "[external_employees] insert: {}"};
  env.log.info("[external_employees] Query: {}", spec.sql);
  auto rule = [](const erp::Row& row) {
    RowReader r(row);
    EmployeeRow e = readEmployee(r, false);
    // Checked before fillEmployee, so that a failed read is reported as unreadable and not
    // mistaken for a missing code or name.
    if (!r.ok()) return RowResult::unreadable(*r.error());
    RowResult out;
    fillEmployee(out, e);
    return out;
  };
  auto stats = runStreamLoad(env, erp, integrationId, spec, rule);
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] external_employees: {} registros enfileirados", stats->queued);
  return {};
}

Result<std::int64_t> pollChangesExternalEmployees(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                                  const Since& since) {
  KeysetSpec spec;
  spec.entityType = kEntity;
  spec.changeType = "UPDATE";
  spec.select = fmt::format("{}, p.sync_timestamp{}", kColumns, kSource);
  spec.alias = "p";
  spec.filter = "p.funcionario = 1";
  spec.pageSize = 500;
  spec.pageError = "failed to poll external_employees (iter={})";
  spec.dedupe = true;
  auto rule = [](const erp::Row& row) {
    RowReader r(row);
    EmployeeRow e = readEmployee(r, true);
    if (!r.ok()) return RowResult::unreadable(*r.error());
    // The stamp and id are set before the skip rules run, and fillEmployee leaves them alone, so a
    // skipped employee still carries its place in the keyset order.
    RowResult out = RowResult::at(orEmpty(e.syncTimestamp), e.id);
    fillEmployee(out, e);
    return out;
  };
  auto stats = runKeysetPoll(env, erp, integrationId, since, spec, rule);
  if (!stats) return fail(stats.error());
  env.log.info(
      "[PollChanges] external_employees: {} linha(s) com sync_timestamp > cursor → enfileiradas={}, "
      "dedup_checksum={}, sem_codigo_geral={}, sem_nome={}",
      stats->read, stats->queued, stats->duplicates, stats->skips("sem_codigo_geral"), stats->skips("sem_nome"));
  return stats->queued;
}

}  // namespace livanto
