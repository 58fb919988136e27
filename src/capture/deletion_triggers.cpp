// The ERP deletion log and its AFTER DELETE triggers: the only way the agent sees
// rows that the ERP deleted.
#include <set>

#include <fmt/ranges.h>

#include "capture/cdc_engine.h"
#include "capture/trigger_installer.h"
#include "base/logger.h"

namespace livanto {
namespace {

// This text goes inside the trigger's body, where an install looks for it to recognise the current
// form. Changing it makes each trigger that carries the old text fail the test in
// installDeletionTriggers.
constexpr std::string_view kDeletionMarker = "/*quarn-del-trg-v1*/";
// Tables whose readers send the row id when the code is empty log that same id,
// so deleting such a row still retracts the record that was sent. Their triggers
// carry a second marker so that an install replaces those made before.
constexpr std::string_view kIdFallbackMarker = "/*quarn-del-idfallback-v1*/";
// NULLIF turns an empty code into NULL and COALESCE then takes the id: code 'A7' with id 12 logs
// 'A7', while an empty or NULL code logs '12'. deletionTriggerMarker recognises these tables by
// comparing with this exact text, so a fallback spelled another way would get only the first
// marker.
constexpr std::string_view kCodeOrId = "COALESCE(NULLIF(OLD.codigo_geral,''), CAST(OLD.id AS CHAR))";
// Wide enough for two 80-character codes and the colon of a link row.
constexpr int kExternalIdWidth = 512;

}  // namespace

// The tables are those of deletionSources(), whose drain selects log rows by the table name
// written here. For a link table the order inside CONCAT must match the source's CompositeKeys,
// since the drain assigns the parts by position: in tabela_preco_empresa the price table comes
// first, then the company.
std::span<const DeletionTriggerSpec> deletionTriggerSpecs() {
  static constexpr DeletionTriggerSpec kSpecs[] = {
      {"produto", "OLD.codigo_geral", "", ""},
      {"pessoa", "OLD.codigo_geral", "", ""},
      {"empresa", kCodeOrId, "", ""},
      {"produto_grupo", "OLD.codigo_geral", "", ""},
      {"titulo", "OLD.codigo_geral", "", ""},
      {"tipo_movimentacao", "OLD.codigo_geral", "", ""},
      {"grupo_usuario", "OLD.codigo_geral", "", ""},
      {"tributo", kCodeOrId, "", ""},
      {"tabela_preco", kCodeOrId, "", ""},
      {"promocao", kCodeOrId, "", ""},
      {"plano_pagamento", "OLD.codigo_geral", "", ""},
      {"receber", "OLD.id", "", ""},
      {"orcamento", "OLD.codigo_geral", "", ""},
      {"tabela_preco_item", kCodeOrId, "", ""},
      {"tabela_preco_empresa", "CONCAT(tp.codigo_geral, ':', e.codigo_geral)",
       "LEFT JOIN tabela_preco tp ON tp.id = OLD.tabela_preco_id LEFT JOIN empresa e ON e.id = OLD.empresa_id",
       "tp.codigo_geral IS NOT NULL AND e.codigo_geral IS NOT NULL"},
      {"tabela_preco_plano_pagamento", "CONCAT(tp.codigo_geral, ':', pp.codigo_geral)",
       "LEFT JOIN tabela_preco tp ON tp.id = OLD.tabela_preco_id LEFT JOIN plano_pagamento pp ON pp.id = "
       "OLD.plano_pagamento_id",
       "tp.codigo_geral IS NOT NULL AND pp.codigo_geral IS NOT NULL"},
      {"promocao_item", "CONCAT(p.codigo_geral, ':', prod.codigo_geral)",
       "LEFT JOIN promocao p ON p.id = OLD.promocao_id LEFT JOIN produto prod ON prod.id = OLD.produto_id",
       "p.codigo_geral IS NOT NULL AND prod.codigo_geral IS NOT NULL"},
      {"plano_pagamento_titulo", "OLD.codigo_geral", "", ""},
      {"pessoa_plano_pagamento_bloqueio", "CONCAT(p.codigo_geral, ':', pp.codigo_geral)",
       "LEFT JOIN pessoa p ON p.id = OLD.pessoa_id LEFT JOIN plano_pagamento pp ON pp.id = OLD.plano_pagamento_id",
       "p.codigo_geral IS NOT NULL AND pp.codigo_geral IS NOT NULL"},
      {"pessoa_titulo_bloqueio", "CONCAT(p.codigo_geral, ':', t.codigo_geral)",
       "LEFT JOIN pessoa p ON p.id = OLD.pessoa_id LEFT JOIN titulo t ON t.id = OLD.titulo_id",
       "p.codigo_geral IS NOT NULL AND t.codigo_geral IS NOT NULL"},
  };
  return kSpecs;
}

std::string deletionTriggerName(std::string_view table) { return fmt::format("trg_{}_quarn_delete", table); }

// The two markers are joined without a gap and searched for as one string, so a body holding only
// the first does not pass for a table with the id fallback.
std::string deletionTriggerMarker(const DeletionTriggerSpec& spec) {
  if (spec.ExternalIDExpr == kCodeOrId) return fmt::format("{}{}", kDeletionMarker, kIdFallbackMarker);
  return std::string(kDeletionMarker);
}

// The name is a parameter because placeTrigger supplies it through a callback; the table, marker
// and id expression come from the spec.
std::string buildDeletionTriggerDDL(std::string_view name, const DeletionTriggerSpec& spec) {
  // Without a clause of its own, a spec is filtered on its id expression. The log's external_id is
  // NOT NULL, and an error inside an AFTER DELETE trigger makes the ERP's own delete fail, so a
  // row without an id must be left out rather than inserted.
  const std::string where =
      spec.WhereClause.empty() ? fmt::format("{} IS NOT NULL", spec.ExternalIDExpr) : std::string(spec.WhereClause);
  // The one-row derived table d gives the LEFT JOINs something to start from and lets WHERE drop
  // the insert. For produto this ends as SELECT 'produto', OLD.codigo_geral FROM (SELECT 1) d
  // WHERE OLD.codigo_geral IS NOT NULL, which logs one row or none.
  return fmt::format(
      "CREATE TRIGGER `{}` AFTER DELETE ON `{}` FOR EACH ROW BEGIN {} INSERT INTO `_quarn_deletion_log` "
      "(source_table, external_id) SELECT '{}', {} FROM (SELECT 1) d {} WHERE {}; END",
      name, spec.Table, deletionTriggerMarker(spec), spec.Table, spec.ExternalIDExpr, spec.JoinClause, where);
}

// Can be run again at will: an existing table keeps its rows, and its id column is widened only
// when it is too narrow. It has to come before the triggers do any work, because a delete fires an
// insert into this table and fails if the table is absent.
Result<> CDCEngine::ensureDeletionLogTable(erp::DB& erp) {
  auto created = erp.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS _quarn_deletion_log ("
      "id BIGINT AUTO_INCREMENT PRIMARY KEY, "
      "source_table VARCHAR(64) NOT NULL, "
      "external_id VARCHAR({}) NOT NULL, "
      "deleted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "INDEX idx_source_table (source_table), "
      "INDEX idx_deleted_at (deleted_at)"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
      kExternalIdWidth));
  if (!created) return fail(wrap("create _quarn_deletion_log", created.error()));
  // A log made by an earlier version holds 128 characters; a joined id of two long
  // codes would make the ERP's delete fail in strict mode, so it is widened.
  auto width = erp.queryRow(
      "SELECT character_maximum_length FROM information_schema.columns WHERE table_schema = DATABASE() "
      "AND table_name = '_quarn_deletion_log' AND column_name = 'external_id'");
  if (!width) return fail(wrap("create _quarn_deletion_log", width.error()));
  // No row from the catalogue, or a width that cannot be read as a number, leaves the column as it
  // is without an error.
  if (*width) {
    auto n = (*width)->i64(0);
    // A NULL width counts as 0 and so leads to the ALTER. A column of 512 or more is left alone,
    // so a wider one is never shrunk.
    if (n && n->value_or(0) < kExternalIdWidth) {
      auto widened = erp.exec(
          fmt::format("ALTER TABLE _quarn_deletion_log MODIFY external_id VARCHAR({}) NOT NULL", kExternalIdWidth));
      if (!widened) return fail(wrap("create _quarn_deletion_log", widened.error()));
      logger_.info("[InstallTriggers] _quarn_deletion_log.external_id ampliada para {} caracteres", kExternalIdWidth);
    }
  }
  return {};
}

// Stops at the first failed check or placement, and the triggers placed before it stay in the ERP.
// A table that does not exist is only a warning, added to the report as well as the log.
Result<> CDCEngine::installDeletionTriggers(erp::DB& erp, TriggerInstallReport& report) {
  for (const auto& spec : deletionTriggerSpecs()) {
    auto exists = tableExists(erp, spec.Table);
    if (!exists) return fail(wrap(fmt::format("checking table {}", spec.Table), exists.error()));
    if (!*exists) {
      const std::string w = fmt::format("Tabela `{}` não existe — pulando trigger AFTER DELETE", spec.Table);
      logger_.warn("[InstallTriggers] {}", w);
      report.Warnings.push_back(w);
      continue;
    }
    const std::string name = deletionTriggerName(spec.Table);
    const std::string marker = deletionTriggerMarker(spec);
    // The first callback builds the DDL for the name it is handed; the second decides by the
    // marker alone whether a trigger body is the current one, without comparing the rest of the
    // text.
    auto placed = placeTrigger(
        erp, report, name, [&](const std::string& n) { return buildDeletionTriggerDDL(n, spec); },
        [&](std::string_view body) { return body.find(marker) != std::string_view::npos; });
    if (!placed) return fail(placed.error());
    if (*placed == Placed::Created) {
      logger_.info("[InstallTriggers] {} criada (AFTER DELETE → _quarn_deletion_log)", name);
    }
    if (*placed == Placed::Updated) logger_.info("[InstallTriggers] {} atualizada (marker mudou)", name);
  }
  return {};
}

// Returns the missing names in spec order. Only names are compared, so a trigger with an outdated
// body still counts as present; bodies are judged in installDeletionTriggers.
Result<std::vector<std::string>> CDCEngine::verifyDeletionTriggers(erp::DB& erp) {
  std::vector<std::string> expected;
  for (const auto& spec : deletionTriggerSpecs()) {
    auto exists = tableExists(erp, spec.Table);
    if (!exists) return fail(wrap(fmt::format("checking table {}", spec.Table), exists.error()));
    // A table the ERP does not have expects no trigger, matching the skip during the install.
    // Otherwise the health check would fail forever on such an ERP.
    if (*exists) expected.push_back(deletionTriggerName(spec.Table));
  }
  auto rows = erp.query(
      "SELECT trigger_name FROM information_schema.triggers WHERE TRIGGER_SCHEMA = DATABASE() "
      "AND TRIGGER_NAME LIKE 'trg_%_quarn_delete'");
  if (!rows) return fail(wrap("query triggers", rows.error()));
  std::set<std::string> found;
  while ((*rows)->next()) {
    auto name = (*rows)->row().text(0);
    if (!name) continue;
    std::string n = *name;
    // The expected names are built from lower-case table names, so the names read are lowered too
    // and a difference in case is not taken for a missing trigger.
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    found.insert(std::move(n));
  }
  // next() also ends on a read error. Without this check a list cut short would report triggers as
  // missing that are really there.
  if (auto r = (*rows)->err(); !r) return fail(wrap("query triggers", r.error()));
  std::vector<std::string> missing;
  for (auto& name : expected)
    if (!found.contains(name)) missing.push_back(name);
  return missing;
}

// Verifies, repairs once and verifies again; success means that nothing is missing at the end.
// With all triggers in place it changes nothing in the ERP.
Result<> CDCEngine::HealthCheckDeletionTriggers(erp::DB& erp) {
  auto missing = verifyDeletionTriggers(erp);
  if (!missing) return fail(wrap("verify triggers", missing.error()));
  if (missing->empty()) return {};
  logger_.warn("[HealthCheck] {} trigger(s) AFTER DELETE faltando: {} — tentando reinstalar", missing->size(),
               fmt::join(*missing, ", "));
  // The log table comes first, so that no reinstalled trigger can fire into a table that is not
  // there.
  if (auto r = ensureDeletionLogTable(erp); !r) return fail(wrap("ensure log table", r.error()));
  TriggerInstallReport discarded;
  // Goes through all the specs, not just the missing ones. The report is thrown away, but its
  // warnings about absent tables have already been logged.
  if (auto r = installDeletionTriggers(erp, discarded); !r) return fail(wrap("reinstall triggers", r.error()));
  // The install's own result is not enough: only a second look at the catalogue shows which
  // triggers really exist.
  auto still = verifyDeletionTriggers(erp);
  if (!still) return fail(wrap("re-verify after reinstall", still.error()));
  if (!still->empty()) {
    logger_.warn("[HealthCheck] após reinstall, ainda faltam: {} (provável CREATE TRIGGER permission negada)",
                 fmt::join(*still, ", "));
    return fail(errorf("triggers ausentes após reinstall: {}", still->size()));
  }
  logger_.info("[HealthCheck] {} trigger(s) reinstaladas com sucesso", missing->size());
  return {};
}

}  // namespace livanto
