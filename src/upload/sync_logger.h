#pragma once
// The upload log: the local table sync_logs_detail, one row per noteworthy step of
// the uploader, of initial-load runs and of the nightly resync, and the four read
// views the dashboard shows (an integration's log, the newest rows of all, the run
// history of an integration, the rows of one run). A run is the set of rows that
// carry the same sync id (the run id). Rows are only added.
//
// Holds no state but the store, the logger and its fault log of the store
// (store_fault_log.h); safe from any thread once SetupLogTable has run. The
// writes lease the store's one connection, so never call them while holding a
// lease or a transaction; the reads use a read connection and never wait for a
// writer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time_util.h"
#include "store/store_fault_log.h"
#include "upload/run_state.h"

namespace livanto {

class Logger;
class Store;

namespace SyncLogLevel {
inline constexpr std::string_view Info = "INFO";
inline constexpr std::string_view Error = "ERROR";
}  // namespace SyncLogLevel

// A time read from the store; nullopt is the zero time (0001-01-01T00:00:00Z),
// which a text that reads in no known form becomes.
using LogTime = std::optional<SysTime>;

struct SyncLogEntry {
  std::int64_t ID = 0;
  std::string IntegrationID;
  std::string EntityType;
  std::string Operation;
  std::string Level;
  std::string Message;
  std::string Details;
  std::int64_t RecordCount = 0;
  std::int64_t BatchNumber = 0;
  std::string SyncID;
  LogTime CreatedAt;
};

struct SyncRunEntityRow {
  std::string EntityType;
  std::int64_t RecordCount = 0;
  std::int64_t ErrorCount = 0;
  std::string Status;  // "done", "error" or "running"
  std::int64_t BatchesCount = 0;
};

struct SyncRunSummary {
  std::string SyncID;
  std::string IntegrationID;
  LogTime StartedAt;
  LogTime EndedAt;
  std::int64_t TotalRecords = 0;
  std::int64_t ErrorCount = 0;
  // The end state's text (run_state.h), or, while the run has no end row, the
  // entities' verdict (aggregateRunStatus), "running" among them.
  std::string Status;
  std::vector<SyncRunEntityRow> Entities;
};

// The kinds of run, kept in the `operation` of the run's start row: a full read
// that skips what is already queued or sent (an activation), and one that
// replaces every entity's rows so everything is sent again (a full resync).
inline constexpr std::string_view kRunInitialLoad = "initial_load";
inline constexpr std::string_view kRunFullResync = "full_resync";

// A run whose start row has no end row: a stop of the agent cut it.
struct UnfinishedRun {
  std::string SyncID;
  std::string IntegrationID;
  std::string Kind;  // kRunInitialLoad or kRunFullResync
};

// A forced re-read of one entity type is no run, but it leaves rows of its own in
// the integration's log (operation "forced_reread", the entity type, no sync id,
// so the run views never show them): its start, then its end. One whose start has
// no end was cut by a stop of the agent.
enum class RereadMark { Started, Done, Failed, Interrupted };
struct UnfinishedReread {
  std::string IntegrationID;
  std::string EntityType;
};

// The end row of a run cut by a stop of the agent; the history shows it "interrupted".
inline constexpr std::string_view kRunInterrupted = "Run interrompido";

// JSON as the routes send them: empty texts and zero counts of an entry left out.
void to_json(nlohmann::json& j, const SyncLogEntry& e);
void to_json(nlohmann::json& j, const SyncRunEntityRow& e);
void to_json(nlohmann::json& j, const SyncRunSummary& s);
// RFC 3339 in UTC with the fraction the time has.
std::string formatLogTime(const LogTime& t);

// The first form that reads the whole text: "date time[.frac]±hh:mm",
// "dateTtime[.frac](Z|±hh:mm)", "date time[.frac]" (UTC). Anything else, the
// empty text included, is the zero time.
LogTime parseSQLiteTime(std::string_view text);

// "running" without rows or with a running row; "success" with no error anywhere;
// "partial" when some entity finished clean; else "failed".
std::string aggregateRunStatus(const std::vector<SyncRunEntityRow>& rows);

class SyncLogger {
 public:
  SyncLogger(Store& store, Logger& logger) : store_(store), logger_(logger), faults_(logger, "SyncLogger") {}

  // Creates the table and its indexes, and the run_state column of the run-level
  // rows; the state of such rows written before the column existed (which only
  // their words tell) is put beside them. The first failing statement is returned.
  Result<> SetupLogTable();

  // A row without entity type. An empty `syncId` stores NULL: such rows stay out of
  // the run views. Run-level rows (run completed or aborted, a failed send during
  // a run) pass the run id so the history shows how the run ended.
  // Failures are logged as "Failed to write sync log: ..." and returned; those
  // of the store itself (a full disk) a line a minute (store_fault_log.h).
  Result<> Log(std::string_view integrationId, std::string_view level, std::string_view message,
               std::string_view details = {}, std::string_view syncId = {});
  Result<> LogInfo(std::string_view integrationId, std::string_view message, std::string_view details = {},
                   std::string_view syncId = {});
  Result<> LogError(std::string_view integrationId, std::string_view message, std::string_view details = {},
                    std::string_view syncId = {});

  // The "Run started" row of a run of `kind` (its details and sync id: the run
  // id), its state Queueing.
  Result<> LogRunStarted(std::string_view integrationId, std::string_view syncId, std::string_view kind);
  // The row that ends a run in `state` (an end state of run_state.h), which the
  // history and GetUnfinishedRuns read; the words are the operator's.
  Result<> LogRunEnded(std::string_view integrationId, std::string_view syncId, RunState state,
                       std::string_view level, std::string_view message, std::string_view details);
  // A forced re-read's row: "Releitura forçada iniciada", "… concluída", "…
  // falhou" or "… interrompida" (the last two at level ERROR, `details` the why).
  Result<> LogReread(std::string_view integrationId, std::string_view entityType, RereadMark mark,
                     std::string_view details = {});
  // Forced re-reads started and never ended, oldest first; one per integration
  // and entity type. Read at start.
  Result<std::vector<UnfinishedReread>> GetUnfinishedRereads();

  // These three log their failure and return nothing: no caller stops for the log.
  void LogSyncStart(std::string_view integrationId, std::string_view entityType, std::string_view operation,
                    std::string_view syncId, std::int64_t recordCount);
  void LogSyncBatch(std::string_view integrationId, std::string_view entityType, std::string_view syncId,
                    std::int64_t batchNumber, std::int64_t recordCount);
  void LogSyncComplete(std::string_view integrationId, std::string_view entityType, std::string_view syncId,
                       std::int64_t recordCount, bool success, std::string_view details = {});

  // Runs started and never ended (no row with an end state), oldest first. Read
  // at start, before any run begins.
  Result<std::vector<UnfinishedRun>> GetUnfinishedRuns();
  // Ends such a run with its "Run interrompido" row (level ERROR).
  Result<> LogRunInterrupted(std::string_view integrationId, std::string_view syncId);

  // Newest first. A limit of 0 gives no rows, a negative one every row. `level`
  // filters exactly ("ERROR", not "error") when not empty.
  Result<std::vector<SyncLogEntry>> GetLogs(std::string_view integrationId, int limit,
                                            std::string_view level = {});
  Result<std::vector<SyncLogEntry>> GetRecentLogs(int limit);
  // Oldest first; a limit of 0 or less is 500.
  Result<std::vector<SyncLogEntry>> GetRunDetails(std::string_view syncId, int limit);
  // Newest run first; a limit below 1 is 30. Record counts come from the batch rows
  // alone. A run whose entity query fails is logged and left out.
  Result<std::vector<SyncRunSummary>> GetRuns(std::string_view integrationId, int limit);

 private:
  Result<> addRunStates();

  Store& store_;
  Logger& logger_;
  StoreFaultLog faults_;  // failures of the store itself under the writes
};

}  // namespace livanto
