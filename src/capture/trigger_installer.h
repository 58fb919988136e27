#pragma once
// The ERP side of change capture: the probes of the ERP's catalogue, the
// change-capture trigger specs with their version markers, and the report of one
// install. The install itself is CDCEngine::InstallTriggersOnClient (cdc_engine.h);
// it runs on the caller's open ERP handle, statement by statement, each committing
// on its own. Identifiers spliced into the SQL here come only from the fixed
// tables of this file, never from outside input.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "erp/erp.h"
#include "base/error.h"

namespace livanto {

struct TriggerInstallReport {
  std::vector<std::string> TimestampColumns;
  std::vector<std::string> TimestampSkipped;
  std::vector<std::string> CodigoGeralColumns;
  std::vector<std::string> CodigoGeralSkipped;
  // Created by the sanitizer; absent only when the install stopped before it ran.
  std::optional<std::map<std::string, std::int64_t>> CodigoGeralBackfilled;
  std::optional<std::map<std::string, std::int64_t>> CodigoGeralDeduped;
  std::optional<std::map<std::string, std::int64_t>> DescricaoBackfilled;
  std::vector<std::string> TriggersCreated;
  std::vector<std::string> TriggersUpdated;
  std::vector<std::string> TriggersSkipped;
  std::vector<std::string> Warnings;
};

// Keys in the order "timestamp_columns_added", "timestamp_columns_skipped",
// "codigo_geral_columns_added", "codigo_geral_columns_skipped",
// "codigo_geral_backfilled", "codigo_geral_deduped", "descricao_backfilled",
// "triggers_created", "triggers_updated", "triggers_skipped", "warnings"; an empty
// list is null, a map is an object (null only when the sanitizer never ran).
nlohmann::ordered_json toJSON(const TriggerInstallReport& report);

// The tables the install gives the change column sync_timestamp.
std::span<const std::string_view> syncTimestampTables();

// Catalogue probes of the connection's current database.
Result<bool> tableExists(erp::Querier& db, std::string_view table);
Result<bool> columnExists(erp::Querier& db, std::string_view table, std::string_view column);
struct TriggerBody {
  bool found = false;
  std::string body;  // "" also for a NULL statement
};
Result<TriggerBody> triggerCurrentBody(erp::Querier& db, std::string_view name);

// One change-capture trigger family; the expressions are written with NEW.
struct TriggerSpec {
  std::string_view Table;
  std::string_view EntityType;
  std::string_view KeyExpr;
  std::string_view DataExpr;
};
std::span<const TriggerSpec> cdcTriggerSpecs();

// "/*cdc-spec-v2-" + the first 12 hex digits of MD5(DataExpr|KeyExpr|OP) + "*/".
std::string specMarker(const TriggerSpec& spec, std::string_view op);
// The body carries every marker its current statement carries.
bool triggerBodyMatchesSpec(std::string_view body, std::string_view op, const TriggerSpec& spec);
// CREATE TRIGGER for INSERT, UPDATE or DELETE (OLD. in place of NEW. for DELETE).
std::string buildTriggerDDL(std::string_view name, std::string_view op, const TriggerSpec& spec);

// One AFTER DELETE trigger into _quarn_deletion_log.
struct DeletionTriggerSpec {
  std::string_view Table;
  std::string_view ExternalIDExpr;
  std::string_view JoinClause;   // "" for the simple form
  std::string_view WhereClause;  // "" for the simple form: ExternalIDExpr IS NOT NULL
};
std::span<const DeletionTriggerSpec> deletionTriggerSpecs();
std::string deletionTriggerName(std::string_view table);
std::string deletionTriggerMarker(const DeletionTriggerSpec& spec);
std::string buildDeletionTriggerDDL(std::string_view name, const DeletionTriggerSpec& spec);

}  // namespace livanto
