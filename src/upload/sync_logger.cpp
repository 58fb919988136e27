/*
 * Keeps the upload log, one SQLite table that serves both as a readable history and as the record
 * of which runs and forced re-reads were left unfinished. SetupLogTable must come first, since it
 * also adds the run_state column that the run-level writes and queries need. Writes go through
 * insertRow, which reports its own failures, and the log entries are read back through
 * selectEntries. GetRuns rebuilds a summary per run from the rows sharing a sync_id, so some
 * message texts and the batch number are data that its queries depend on.
 */
#include "upload/sync_logger.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "store/store.h"
#include "store/sql_args.h"

namespace livanto {
namespace {

// selectEntries reads these columns by position, 0 to 10, so a change of order here must be made
// there too. The trailing space separates the table name from the clause appended to it.
constexpr std::string_view kSelectEntries =
    "SELECT id, integration_id, entity_type, operation, level, message, details, "
    "record_count, batch_number, sync_id, created_at FROM sync_logs_detail ";

// ---- time texts ----

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Too short a text is refused before any character is read, and a sign or a space is refused as
  // a non-digit. The value in out counts only when the result is true.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Reads SQLite's own "YYYY-MM-DD HH:MM:SS" as UTC, and the T form with a zone. For example
// "2024-01-02T03:04:05.25-03:00" has the fraction 25, scaled to 250000000 ns, and the offset -180
// minutes; subtracting that offset gives 06:04:05.25 UTC. Anything malformed gives nullopt, not an
// error.
LogTime parseSQLiteTime(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The length test stands before the first fixed index, so the separators at 4 to 16 can be read
  // without leaving the text. The six numbers are used only after all of these tests have passed.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  const bool rfc = s[10] == 'T';
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    const std::size_t n = pos - start;
    // Nine digits are the finest the nanosecond count can hold; the limit also keeps the
    // accumulation below from overflowing.
    if (n == 0 || n > 9) return std::nullopt;
    for (std::size_t i = start; i < pos; ++i) nanos = nanos * 10 + (s[i] - '0');
    // Pads on the right: with n = 2, the value 25 is multiplied by ten seven times.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int offsetMin = 0;
  std::string_view zone = s.substr(pos);
  if (zone.empty()) {
    if (rfc) return std::nullopt;  // the T forms need a zone
  } else if (zone == "Z") {
    if (!rfc) return std::nullopt;
  } else {
    int oh, om;
    // An offset must be exactly six characters, such as "+02:00", so text left over after it makes
    // the whole time invalid.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !digits(zone, 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offsetMin = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The calendar check refuses dates such as 30 February. A seconds value of 60 is refused as
  // well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: years outside its range read as unset.
  if (y < 1678 || y > 2261) return std::nullopt;
  return SysTime(duration_cast<SysTime::duration>(sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) +
                                                  seconds(sec) - minutes(offsetMin) + nanoseconds(nanos)));
}

std::string formatLogTime(const LogTime& t) {
  return t ? formatRFC3339UTC(*t, 9) : std::string("0001-01-01T00:00:00Z");
}

// Derives a status from the entity rows, for a run whose log holds no end state. A running entity
// decides at once, even beside failed ones. One clean done row next to an error row gives
// "partial", while a lone done row with 2 errors gives "failed", because it is not a clean one. No
// rows at all means nothing has reached the log yet, hence "running".
std::string aggregateRunStatus(const std::vector<SyncRunEntityRow>& rows) {
  if (rows.empty()) return "running";
  bool anyError = false, cleanDone = false;
  for (const auto& r : rows) {
    if (r.Status == "running") return "running";
    if (r.Status == "error" || r.ErrorCount > 0) anyError = true;
    if (r.Status == "done" && r.ErrorCount == 0) cleanDone = true;
  }
  if (!anyError) return "success";
  return cleanDone ? "partial" : "failed";
}

// Empty texts and zero counts are left out of the object, so a reader must treat a missing key as
// empty or 0. The id, integration, level, message and time are always present.
void to_json(nlohmann::json& j, const SyncLogEntry& e) {
  j = nlohmann::json{{"id", e.ID}, {"integration_id", e.IntegrationID}};
  if (!e.EntityType.empty()) j["entity_type"] = e.EntityType;
  if (!e.Operation.empty()) j["operation"] = e.Operation;
  j["level"] = e.Level;
  j["message"] = e.Message;
  if (!e.Details.empty()) j["details"] = e.Details;
  if (e.RecordCount != 0) j["record_count"] = e.RecordCount;
  if (e.BatchNumber != 0) j["batch_number"] = e.BatchNumber;
  if (!e.SyncID.empty()) j["sync_id"] = e.SyncID;
  j["created_at"] = formatLogTime(e.CreatedAt);
}

void to_json(nlohmann::json& j, const SyncRunEntityRow& e) {
  j = nlohmann::json{{"entity_type", e.EntityType},
                     {"record_count", e.RecordCount},
                     {"error_count", e.ErrorCount},
                     {"status", e.Status},
                     {"batches_count", e.BatchesCount}};
}

// The entities array is converted through the overload for SyncRunEntityRow above, so a change
// there also changes this output.
void to_json(nlohmann::json& j, const SyncRunSummary& s) {
  j = nlohmann::json{{"sync_id", s.SyncID},
                     {"integration_id", s.IntegrationID},
                     {"started_at", formatLogTime(s.StartedAt)},
                     {"ended_at", formatLogTime(s.EndedAt)},
                     {"total_records", s.TotalRecords},
                     {"error_count", s.ErrorCount},
                     {"status", s.Status},
                     {"entities", s.Entities}};
}

// ---- writes ----

namespace {

// A full disk fails every row of the log alike: those failures go to the fault
// log, a line a minute, the others are logged one by one.
Result<> insertRow(Store& store, Logger& logger, StoreFaultLog& faults, std::string_view sql,
                   std::initializer_list<SqlArg> args) {
  // The statement is declared after the lease and so is finalized before the lease is given back.
  // SQLiteCpp reports errors by throwing; sqliteTry hands them on as the result examined below.
  auto r = sqliteTry([&] {
    Lease l = store.lease();
    SQLite::Statement st(l.db(), std::string(sql));
    bindAll(st, args);
    st.exec();
  });
  // A row that gets through tells the fault log that the store works again. The result is returned
  // in every case, but a caller may drop it, since the failure has been reported here.
  if (r) {
    faults.recovered();
  } else if (r.error().is(kErrStoreUnavailable)) {
    faults.failed(wrap("Failed to write sync log", r.error()), 1);
  } else {
    logger.error("Failed to write sync log: {}", r.error());
  }
  return r;
}

}  // namespace

// Can run at each start, because existing tables and indexes are left alone. The table must come
// before its indexes. The run_state column is absent from the CREATE on purpose of one path: new
// and existing tables both get it from addRunStates.
Result<> SyncLogger::SetupLogTable() {
  static constexpr std::string_view kStatements[] = {
      "CREATE TABLE IF NOT EXISTS sync_logs_detail ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " integration_id TEXT NOT NULL,"
      " entity_type TEXT,"
      " operation TEXT,"
      " level TEXT DEFAULT 'INFO',"
      " message TEXT NOT NULL,"
      " details TEXT,"
      " record_count INTEGER DEFAULT 0,"
      " batch_number INTEGER DEFAULT 0,"
      " sync_id TEXT,"
      " created_at DATETIME DEFAULT CURRENT_TIMESTAMP"
      ");",
      "CREATE INDEX IF NOT EXISTS idx_sync_logs_integration ON sync_logs_detail(integration_id);",
      "CREATE INDEX IF NOT EXISTS idx_sync_logs_level ON sync_logs_detail(level);",
      "CREATE INDEX IF NOT EXISTS idx_sync_logs_created ON sync_logs_detail(created_at);",
      "CREATE INDEX IF NOT EXISTS idx_sync_logs_entity ON sync_logs_detail(integration_id, entity_type);",
      "CREATE INDEX IF NOT EXISTS idx_sync_logs_sync ON sync_logs_detail(sync_id);",
  };
  for (std::string_view sql : kStatements) {
    // The lease is taken per statement, and the first failure ends the setup with that error,
    // leaving the statements before it in effect.
    auto r = sqliteTry([&] {
      Lease l = store_.lease();
      l.db().exec(std::string(sql));
    });
    if (!r) return r;
  }
  if (auto r = addRunStates(); !r) return r;
  logger_.info("Sync logs table created successfully");
  return {};
}

// The order of the CASE branches matters: "Run abortado em ..." is a failed step and must be
// tested before the wider "Run abortado%", which would label it aborted. The filter on a NULL
// run_state leaves rows that already have a state untouched, so repeating the update is harmless.
Result<> SyncLogger::addRunStates() {
  return sqliteTry([&] {
    Lease l = store_.lease();
    // SQLite has no "ADD COLUMN IF NOT EXISTS", so the column is looked for first. The inner scope
    // finalizes that query before the table is altered on the same connection.
    bool present = false;
    {
      SQLite::Statement cols(l.db(), "SELECT 1 FROM pragma_table_info('sync_logs_detail') WHERE name = 'run_state'");
      present = cols.executeStep();
    }
    if (!present) l.db().exec("ALTER TABLE sync_logs_detail ADD COLUMN run_state TEXT");
    // Run-level rows written before the state was kept beside them carry it only
    // in their words: it is put beside them here, once, so nothing reads it from
    // there again.
    l.db().exec(
        "UPDATE sync_logs_detail SET run_state = CASE "
        "WHEN message = 'Run started' THEN 'queueing' "
        "WHEN message LIKE 'Run completed (success)%' THEN 'success' "
        "WHEN message LIKE 'Run completed (partial)%' THEN 'partial' "
        "WHEN message LIKE 'Run completed (failed)%' OR message LIKE 'Run abortado em %' THEN 'failed' "
        "WHEN message LIKE 'Run abortado%' THEN 'aborted' "
        "WHEN message LIKE 'Run interrompido%' THEN 'interrupted' END "
        "WHERE run_state IS NULL AND COALESCE(entity_type, '') = '' AND sync_id IS NOT NULL AND sync_id != '' "
        "AND (message = 'Run started' OR message LIKE 'Run completed (%' OR message LIKE 'Run abortado%' "
        "OR message LIKE 'Run interrompido%')");
  });
}

// Writes a free-form row without a run_state. The start and end of a run must go through
// LogRunStarted and LogRunEnded instead, as GetUnfinishedRuns decides by that column. An empty
// syncId becomes NULL, which keeps the row out of the run list.
Result<> SyncLogger::Log(std::string_view integrationId, std::string_view level, std::string_view message,
                         std::string_view details, std::string_view syncId) {
  return insertRow(store_, logger_, faults_,
                   "INSERT INTO sync_logs_detail (integration_id, level, message, details, sync_id) "
                   "VALUES (?, ?, ?, ?, ?)",
                   {integrationId, level, message, details, textOrNull(syncId)});
}

Result<> SyncLogger::LogInfo(std::string_view integrationId, std::string_view message, std::string_view details,
                             std::string_view syncId) {
  return Log(integrationId, SyncLogLevel::Info, message, details, syncId);
}

Result<> SyncLogger::LogError(std::string_view integrationId, std::string_view message, std::string_view details,
                              std::string_view syncId) {
  return Log(integrationId, SyncLogLevel::Error, message, details, syncId);
}

// The Queueing state marks this row as a start for GetUnfinishedRuns. The kind goes into the
// operation column, from which a restart learns whether to resume a full resync or an initial
// load. The syncId is stored twice, as the details and as the key of the run.
Result<> SyncLogger::LogRunStarted(std::string_view integrationId, std::string_view syncId, std::string_view kind) {
  return insertRow(store_, logger_, faults_,
                   "INSERT INTO sync_logs_detail (integration_id, operation, level, message, details, sync_id, "
                   "run_state) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   {integrationId, kind, SyncLogLevel::Info, std::string_view("Run started"), syncId, syncId,
                    runStateText(RunState::Queueing)});
}

// The state must be one of the end states listed in kRunEndStates. A row with Queueing or
// Uploading would not close the run, and the next start would take it for a cut one. No entity
// type is set, so the row stays out of the per-entity sums of GetRuns.
Result<> SyncLogger::LogRunEnded(std::string_view integrationId, std::string_view syncId, RunState state,
                                 std::string_view level, std::string_view message, std::string_view details) {
  return insertRow(store_, logger_, faults_,
                   "INSERT INTO sync_logs_detail (integration_id, level, message, details, sync_id, run_state) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   {integrationId, level, message, details, syncId, runStateText(state)});
}

namespace {

constexpr std::string_view kRereadOperation = "forced_reread";
// GetUnfinishedRereads compares stored rows with this text. If it were changed, starts already in
// the log under the old wording would no longer be recognised.
constexpr std::string_view kRereadStarted = "Releitura forçada iniciada";

std::string_view rereadMessage(RereadMark mark) {
  switch (mark) {
    case RereadMark::Done: return "Releitura forçada concluída";
    case RereadMark::Failed: return "Releitura forçada falhou";
    case RereadMark::Interrupted: return "Releitura forçada interrompida";
    // Started leaves the switch and returns the shared constant, so the text written and the text
    // searched for cannot drift apart.
    case RereadMark::Started: break;
  }
  return kRereadStarted;
}

}  // namespace

// A re-read has no sync_id, so it never appears as a run in GetRuns. Its rows are tied together by
// operation, integration and entity type, and the newest of them tells its state.
Result<> SyncLogger::LogReread(std::string_view integrationId, std::string_view entityType, RereadMark mark,
                               std::string_view details) {
  const bool failed = mark == RereadMark::Failed || mark == RereadMark::Interrupted;
  return insertRow(store_, logger_, faults_,
                   "INSERT INTO sync_logs_detail (integration_id, entity_type, operation, level, message, details) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   {integrationId, entityType, kRereadOperation, failed ? SyncLogLevel::Error : SyncLogLevel::Info,
                    rereadMessage(mark), details});
}

// With rows Started (id 10), Done (11) and Started (15) for one integration and entity type, the
// highest id is 15 and is a start, so the pair is returned once. After LogReread adds Interrupted
// as id 16, it is no longer returned.
Result<std::vector<UnfinishedReread>> SyncLogger::GetUnfinishedRereads() {
  return sqliteTry([&] {
    ReadLease l = store_.read();
    // The newest row of each integration and entity type decides: a start is cut.
    SQLite::Statement st(l.db(),
                         "SELECT r.integration_id, r.entity_type FROM sync_logs_detail r "
                         "WHERE r.operation = ? AND r.message = ? AND r.id = (SELECT MAX(n.id) FROM "
                         "sync_logs_detail n WHERE n.operation = r.operation AND n.integration_id = r.integration_id "
                         "AND n.entity_type = r.entity_type) ORDER BY r.id");
    bindAll(st, {kRereadOperation, kRereadStarted});
    std::vector<UnfinishedReread> out;
    while (st.executeStep()) out.push_back(UnfinishedReread{textCol(st, 0), textCol(st, 1)});
    return out;
  });
}

// The expected count is kept for display: batch_number stays at its default 0, so GetRuns does not
// add it to the records. Until a completion row follows, the entity reads as "running".
void SyncLogger::LogSyncStart(std::string_view integrationId, std::string_view entityType, std::string_view operation,
                              std::string_view syncId, std::int64_t recordCount) {
  (void)insertRow(store_, logger_, faults_,
                  "INSERT INTO sync_logs_detail (integration_id, entity_type, operation, level, message, "
                  "record_count, sync_id) VALUES (?, ?, ?, 'INFO', ?, ?, ?)",
                  {integrationId, entityType, operation, std::string_view("Sync started"), recordCount, syncId});
}

// The batchNumber must be above 0, since GetRuns recognises a batch by it and would otherwise
// count neither the batch nor its records.
void SyncLogger::LogSyncBatch(std::string_view integrationId, std::string_view entityType, std::string_view syncId,
                              std::int64_t batchNumber, std::int64_t recordCount) {
  (void)insertRow(store_, logger_, faults_,
                  "INSERT INTO sync_logs_detail (integration_id, entity_type, level, message, record_count, "
                  "batch_number, sync_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  {integrationId, entityType, SyncLogLevel::Info, std::string_view("Batch sent successfully"),
                   recordCount, batchNumber, syncId});
}

// The two messages are matched word for word by GetRuns to tell done from failed, so both places
// must change together. A failed completion is an ERROR row and adds one to the entity's error
// count. Details are stored for a failure and dropped on success.
void SyncLogger::LogSyncComplete(std::string_view integrationId, std::string_view entityType, std::string_view syncId,
                                 std::int64_t recordCount, bool success, std::string_view details) {
  (void)insertRow(store_, logger_, faults_,
                  "INSERT INTO sync_logs_detail (integration_id, entity_type, level, message, details, "
                  "record_count, sync_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  {integrationId, entityType, success ? SyncLogLevel::Info : SyncLogLevel::Error,
                   std::string_view(success ? "Sync completed successfully" : "Sync failed"),
                   success ? std::string_view() : details, recordCount, syncId});
}

// ---- reads ----

namespace {

// The tail becomes part of the SQL text, so callers pass fixed clauses there and put values in
// args, whose order must match the question marks.
Result<std::vector<SyncLogEntry>> selectEntries(Store& store, std::string_view tail,
                                                std::initializer_list<SqlArg> args) {
  return sqliteTry([&] {
    ReadLease l = store.read();
    SQLite::Statement st(l.db(), std::string(kSelectEntries) + std::string(tail));
    bindAll(st, args);
    std::vector<SyncLogEntry> out;
    while (st.executeStep()) {
      SyncLogEntry e;
      e.ID = intCol(st, 0);
      e.IntegrationID = textCol(st, 1);
      e.EntityType = textCol(st, 2);
      e.Operation = textCol(st, 3);
      e.Level = textCol(st, 4);
      e.Message = textCol(st, 5);
      e.Details = textCol(st, 6);
      e.RecordCount = intCol(st, 7);
      e.BatchNumber = intCol(st, 8);
      e.SyncID = textCol(st, 9);
      // A time that cannot be parsed leaves CreatedAt unset; the entry is still returned.
      e.CreatedAt = parseSQLiteTime(textCol(st, 10));
      out.push_back(std::move(e));
    }
    return out;
  });
}

}  // namespace

// Ordered by id, which follows insertion, so rows written within the same second keep their order,
// newest first. The limit goes to SQLite unchanged: 0 gives no rows and a negative value means no
// limit.
Result<std::vector<SyncLogEntry>> SyncLogger::GetLogs(std::string_view integrationId, int limit,
                                                      std::string_view level) {
  if (!level.empty())
    return selectEntries(store_, "WHERE integration_id = ? AND level = ? ORDER BY id DESC LIMIT ?",
                         {integrationId, level, std::int64_t{limit}});
  return selectEntries(store_, "WHERE integration_id = ? ORDER BY id DESC LIMIT ?",
                       {integrationId, std::int64_t{limit}});
}

Result<std::vector<SyncLogEntry>> SyncLogger::GetRecentLogs(int limit) {
  return selectEntries(store_, "ORDER BY id DESC LIMIT ?", {std::int64_t{limit}});
}

// Oldest first, unlike the other log reads, so a run longer than the limit shows its beginning and
// loses its end.
Result<std::vector<SyncLogEntry>> SyncLogger::GetRunDetails(std::string_view syncId, int limit) {
  if (limit <= 0) limit = 500;
  return selectEntries(store_, "WHERE sync_id = ? ORDER BY id ASC LIMIT ?", {syncId, std::int64_t{limit}});
}

// The run_state texts of a run's end rows, for the queries.
constexpr std::string_view kRunEndStates =
    "('success', 'partial', 'failed', 'aborted', 'interrupted')";

// A run with a queueing row and a success row is left out; one with just the queueing row is
// returned, oldest start first. The caller has to close it with LogRunInterrupted, or the next
// call returns it again. The formatted part is a constant, so no outside value enters the SQL
// text.
Result<std::vector<UnfinishedRun>> SyncLogger::GetUnfinishedRuns() {
  return sqliteTry([&] {
    Lease l = store_.lease();
    // Every way a run ends writes a row with its end state.
    SQLite::Statement st(l.db(),
                         fmt::format("SELECT s.sync_id, s.integration_id, COALESCE(s.operation, '') FROM "
                                     "sync_logs_detail s WHERE s.run_state = 'queueing' AND s.sync_id IS NOT NULL "
                                     "AND s.sync_id != '' AND NOT EXISTS (SELECT 1 FROM sync_logs_detail e WHERE "
                                     "e.sync_id = s.sync_id AND e.run_state IN {}) ORDER BY s.id",
                                     kRunEndStates));
    std::vector<UnfinishedRun> out;
    while (st.executeStep()) {
      UnfinishedRun run{textCol(st, 0), textCol(st, 1), textCol(st, 2)};
      // Start rows written before the kind was recorded were all activation loads.
      if (run.Kind.empty()) run.Kind = std::string(kRunInitialLoad);
      out.push_back(std::move(run));
    }
    return out;
  });
}

Result<> SyncLogger::LogRunInterrupted(std::string_view integrationId, std::string_view syncId) {
  return LogRunEnded(integrationId, syncId, RunState::Interrupted, SyncLogLevel::Error, kRunInterrupted,
                     "o agente parou durante o run");
}

// Works in two passes: the newest runs with their first and last row times, then the entity sums
// and the end state of each. EndedAt is the time of the latest row, so for a run still going it is
// its last activity and not an end.
Result<std::vector<SyncRunSummary>> SyncLogger::GetRuns(std::string_view integrationId, int limit) {
  if (limit < 1) limit = 30;
  // The run list is read to its end before the per-run queries: one connection.
  auto runs = sqliteTry([&] {
    ReadLease l = store_.read();
    SQLite::Statement st(l.db(),
                         "SELECT sync_id, MIN(created_at) AS started_at, MAX(created_at) AS ended_at "
                         "FROM sync_logs_detail "
                         "WHERE integration_id = ? AND sync_id IS NOT NULL AND sync_id != '' "
                         "GROUP BY sync_id ORDER BY started_at DESC LIMIT ?");
    bindAll(st, {integrationId, std::int64_t{limit}});
    std::vector<SyncRunSummary> out;
    while (st.executeStep()) {
      SyncRunSummary s;
      s.SyncID = textCol(st, 0);
      s.IntegrationID = std::string(integrationId);
      s.StartedAt = parseSQLiteTime(textCol(st, 1));
      s.EndedAt = parseSQLiteTime(textCol(st, 2));
      out.push_back(std::move(s));
    }
    return out;
  });
  if (!runs) return fail(runs.error());

  std::vector<SyncRunSummary> result;
  result.reserve(runs->size());
  for (auto& run : *runs) {
    // Records come from the accepted batches alone: the completion row of an entity
    // repeats the same count and would double it.
    auto entities = sqliteTry([&] {
      ReadLease l = store_.read();
      // Two batches of 100 and 50 records followed by a completion row of 150 give 150 records and
      // 2 batches, because the completion row has batch number 0. MAX over the flag lets a failure
      // (2) outweigh a success (1) when an entity has both.
      SQLite::Statement st(l.db(),
                           "SELECT COALESCE(entity_type, '') AS entity_type, "
                           "SUM(CASE WHEN level = 'ERROR' THEN 1 ELSE 0 END) AS error_count, "
                           "SUM(CASE WHEN level != 'ERROR' AND batch_number > 0 THEN COALESCE(record_count, 0) "
                           "ELSE 0 END) AS record_count, "
                           "SUM(CASE WHEN batch_number > 0 THEN 1 ELSE 0 END) AS batches_count, "
                           "MAX(CASE WHEN message = 'Sync completed successfully' THEN 1 "
                           "WHEN message = 'Sync failed' THEN 2 ELSE 0 END) AS finished_flag "
                           "FROM sync_logs_detail WHERE sync_id = ? AND COALESCE(entity_type, '') != '' "
                           "GROUP BY entity_type ORDER BY entity_type");
      bindAll(st, {std::string_view(run.SyncID)});
      std::vector<SyncRunEntityRow> rows;
      while (st.executeStep()) {
        SyncRunEntityRow r;
        r.EntityType = textCol(st, 0);
        r.ErrorCount = intCol(st, 1);
        r.RecordCount = intCol(st, 2);
        r.BatchesCount = intCol(st, 3);
        const auto flag = intCol(st, 4);
        // Flag 0 means that neither completion message was found for the entity.
        r.Status = flag == 1 ? "done" : flag == 2 ? "error" : "running";
        rows.push_back(std::move(r));
      }
      // If several end rows exist, the one written last decides. Without one, ended stays empty
      // and the status is derived from the entities.
      SQLite::Statement last(l.db(), fmt::format("SELECT run_state FROM sync_logs_detail WHERE sync_id = ? AND "
                                                 "run_state IN {} ORDER BY id DESC LIMIT 1",
                                                 kRunEndStates));
      bindAll(last, {std::string_view(run.SyncID)});
      std::optional<RunState> ended;
      if (last.executeStep()) ended = runStateFromText(textCol(last, 0));
      return std::pair{std::move(rows), ended};
    });
    if (!entities) {
      // A run whose details cannot be read is left out of the list, and the others are still
      // returned, so the result can be shorter than the number of runs found.
      logger_.error("GetRuns entities: {}", entities.error());
      continue;
    }
    run.Entities = std::move(entities->first);
    for (const auto& e : run.Entities) {
      run.TotalRecords += e.RecordCount;
      run.ErrorCount += e.ErrorCount;
    }
    const std::optional<RunState> ended = entities->second;
    // The recorded end state takes precedence: a run aborted while an entity had no completion row
    // shows "aborted", where the entity rows alone would say "running" for good.
    run.Status = ended ? std::string(runStateText(*ended)) : aggregateRunStatus(run.Entities);
    result.push_back(std::move(run));
  }
  return result;
}

}  // namespace livanto
