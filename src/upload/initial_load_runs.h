#pragma once
// Initial-load runs: the tracked queueing of a full read of all 26 entity types of
// one integration, followed by the upload of what was queued. At most one run per
// integration, in memory only (a restart forgets it; its queue and log rows stay).
//
// TriggerInitialLoad queues the entity types one after another on the caller's
// thread and notes, per type, how many rows of the integration wait for upload;
// the uploader reports every batch through UploadRunHook, and the run ends itself
// once every type has reached its count. Every step goes out as a "sync:*" event
// and into the upload log.
//
// A run moves through the states of run_state.h: Queueing while it reads the
// ERP (the poll passes its integration over), Uploading once all 26 types are
// queued (the poll reads the integration again while the uploader drains), then
// one end state. No state is ever read back from a log line: the upload log
// keeps it as data.
//
// Before its first entity a run takes the ERP's time by the poll's own rule
// (erp_clock.h: the clock held before the oldest open writing transaction); once
// all 26 types are queued that time becomes the integration's poll cursor, so
// the polls after the queueing read everything that changed or committed since,
// a transaction opened before the activation included.
//
// An abort (a deactivation, a deletion, the agent's reset) ends a run once: it
// emits the one "sync:run_completed" ("aborted") and stops the run's load at its
// next block of rows, so the store is free again within one block; the trigger
// then starts no further entity type, emits nothing more and fails with the
// abort's reason (kind kRunAborted). Every abort also counts one stop of the
// integration, run or not: a caller that noted StopCount before its work (the
// activation, the full resync) has its run refused, and its final status change
// withheld, once a stop came after it.
//
// A type whose queueing failed because the local store itself did (a full disk,
// an I/O error: kErrStoreUnavailable) does not end the run: nothing of it was
// queued, and it is queued again after a pause (5 s, doubling up to a minute)
// until the store takes it, the run is aborted or Stop is called; the failures
// go to the store fault log, a line a minute.
//
// Threads: every operation is safe from any thread. `runsMu_` guards the runs and
// is held only for bookkeeping, never across a query, a queueing step, a log
// write or an event.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/event_broadcaster.h"
#include "base/time_util.h"
#include "capture/erp_clock.h"
#include "capture/sync_queue.h"
#include "store/store_fault_log.h"
#include "upload/run_state.h"
#include "upload/sync_worker.h"

namespace livanto {

class CDCEngine;
class IntegrationManager;
class Logger;
class SyncLogger;
namespace erp {
class DB;
}

// Kind of ErrRunInProgress; callers test err.is(kRunInProgress).
inline constexpr std::string_view kRunInProgress = "run_in_progress";
// "sync already in progress for this integration".
Error ErrRunInProgress();

// Kind of the error of a run, or a work about to start one, that an abort ended.
inline constexpr std::string_view kRunAborted = "run_aborted";

// Why a run is aborted; each names its own reason in the trigger's error.
enum class AbortCause { Deactivated, Deleted, Reset };

struct entityState {
  std::int64_t Total = 0;
  std::int64_t Sent = 0;
  std::int64_t Errors = 0;
  EntityRunState Status = EntityRunState::Queued;  // its moves: run_state.h
};

struct activeRun {
  std::string IntegrationID;
  std::string RunID;
  RunState State = RunState::Queueing;  // Queueing or Uploading while registered (run_state.h)
  SysTime StartedAt;
  std::map<std::string, entityState, std::less<>> Entities;
  std::uint64_t StopsAtStart = 0;  // the integration's StopCount when it registered
  std::shared_ptr<std::stop_source> Stop = std::make_shared<std::stop_source>();  // asked by AbortRun
};

class InitialLoadRuns : public UploadRunHook {
 public:
  using Clock = std::function<SysTime()>;

  // `integrations` keeps the poll cursor a finished queueing writes.
  InitialLoadRuns(Logger& logger, CDCEngine& cdc, IntegrationManager& integrations, Clock now = {});

  // Both may be swapped while runs are active; a null broadcaster discards events.
  void SetEventBroadcaster(std::shared_ptr<EventBroadcaster> events);
  void SetSyncLogger(SyncLogger* syncLogger);
  // Before any run: where the store's failures under a run's loads are told (the
  // readers' own, so their rows and the run's failures share the lines; by
  // default one of this object's, "[InitialLoad]"), and the first pause before a
  // load is tried again.
  void SetStoreFaultLog(StoreFaultLog* faults);
  void SetStoreRetryWait(std::chrono::milliseconds first);
  // Before any run: where the ERP's time comes from (readErpClock by default;
  // the readers' own source, so a run and its loads read one clock).
  void SetErpClock(ErpClockSource source);
  // Before any run: called (on the run's thread) once a run has queued all its
  // types, so the uploader need not wait for its next firing to start on them.
  void SetQueuedHook(std::function<void(std::string_view integrationId)> queued);
  // Ends the runs' waits for the store, now and later: their step then fails as
  // it would have without them. For the agent's stop.
  void Stop();

  // Returns once the 26 steps were queued (the run then goes on while the uploader
  // drains them), or the run was refused or failed. Errors: the multi-company
  // prerequisite's own error (nothing registered, nothing emitted), ErrRunInProgress
  // (the registered run untouched), or "initial load abortado em <entity>: <why>"
  // (the run ended "failed"; the rows of earlier steps stay queued), or the
  // abort's reason (kind kRunAborted) when the run was aborted, or `stopsSeen`
  // (a StopCount taken by the caller) is no longer the count. With `ctx.replace`
  // each entity's rows are replaced in its own transaction (the full resync): a
  // cut run leaves every entity with its old rows or its new ones, and is resumed
  // as a full resync again.
  Result<> TriggerInitialLoad(const std::string& integrationId, erp::DB& erp, QueueContext ctx = {},
                              std::optional<std::uint64_t> stopsSeen = std::nullopt);
  // A run cut by a stop of the agent is started again (run_resumer.h): the
  // reservation makes IsRunActive true at once, so neither the poll nor a route
  // starts work of the integration before the resumed run is registered;
  // ResumeInitialLoad turns it into the run (or does nothing once AbortRun or
  // CancelResume dropped it).
  void ReserveResume(const std::string& integrationId);
  void CancelResume(const std::string& integrationId);
  // `fullResync`: the cut run replaced its entities' rows, and so does this one.
  Result<> ResumeInitialLoad(const std::string& integrationId, erp::DB& erp, bool fullResync = false);
  // A forced re-read of one entity type: its rows of the integration replaced in
  // the transaction that queues the new ones. No run is registered (nothing waits
  // for it), but its start and end go to the integration's log, so one cut by a
  // stop of the agent is done again at the next start (run_resumer.h). The
  // loader's error is returned as it is.
  Result<> ForcedReread(const std::string& integrationId, erp::DB& erp, const std::string& entity,
                        const std::string& table);
  // True when a run (or a reservation) was registered and has now ended "aborted".
  // Counts a stop of the integration in either case, unless no integration has
  // the id and it has no run (nothing can be on its way for it).
  bool AbortRun(const std::string& integrationId, AbortCause cause = AbortCause::Deactivated);
  // The stops counted so far for the integration.
  std::uint64_t StopCount(std::string_view integrationId);
  // The reason of the last abort (kind kRunAborted) when the count is no longer
  // `stopsSeen`; nothing while it is.
  std::optional<Error> StoppedSince(std::string_view integrationId, std::uint64_t stopsSeen);
  // A run (or a reservation) is registered, in any state.
  bool IsRunActive(std::string_view integrationId);
  // The run reads the ERP: it is Queueing, or a resumption is reserved. The poll
  // passes the integration over meanwhile.
  bool IsRunQueueing(std::string_view integrationId);
  // The registered run's state (a reservation is Queueing); nullopt without one.
  std::optional<RunState> runState(std::string_view integrationId);
  std::string activeRunID(std::string_view integrationId) override;
  void onBatchProcessed(std::string_view integrationId, std::string_view entityType, std::int64_t sent,
                        std::int64_t failed) override;

  // Pending rows of this entity type that belong to the integration (rows of no
  // integration are never uploaded for it, so they must not hold a run open).
  // A failed count is logged and is 0.
  std::int64_t countQueuedFor(std::string_view integrationId, std::string_view entityType);
  std::int64_t CountQueuedForIntegrationAndEntity(std::string_view integrationId, std::string_view entityType) {
    return countQueuedFor(integrationId, entityType);
  }

  // {"pending_count", "processed_today", "error_count", "entities": 25 rows}, read
  // on a read connection (never waits for a reader's transaction).
  Result<nlohmann::json> GetSyncStats(std::string_view integrationId);

  // Used inside the run; public for the failure paths the tests drive.
  void markEntityError(const std::string& integrationId, const std::string& entityType, const std::string& message);
  void checkRunCompleted(const std::string& integrationId);

 private:
  void emit(std::string_view event, const nlohmann::json& payload);
  nlohmann::json progress(const std::string& integrationId, const std::string& runId, std::string_view entityType,
                          const entityState& s, std::string_view message = {}) const;
  nlohmann::json completed(const std::string& integrationId, const std::string& runId, std::size_t entities,
                           std::int64_t records, std::int64_t errors, std::string_view status) const;
  SyncLogger* syncLogger();
  Result<> trigger(const std::string& integrationId, erp::DB& erp, const QueueContext& ctx, bool resume,
                   std::optional<std::uint64_t> stopsSeen);
  // The steps of a trigger: the prerequisites and the run's registration (nullopt
  // when a resumption was aborted while it waited), the queueing of one entity
  // type, and the end of a run that failed at step `step`.
  Result<std::optional<activeRun>> beginRun(const std::string& integrationId, erp::DB& erp, bool resume,
                                            std::optional<std::uint64_t> stopsSeen);
  Result<> queueStep(const std::string& integrationId, const std::string& runId, erp::DB& erp, const QueueContext& ctx,
                     const std::string& entity);
  Error abortAt(const std::string& integrationId, const std::string& runId, std::size_t step, const std::string& why);
  // The pause before a load that the store failed is tried again; false when the
  // run was aborted or Stop called meanwhile.
  bool waitForStore(const std::string& integrationId, const std::string& runId, std::chrono::milliseconds wait);

  // How many times, and last why, each integration was stopped (under runsMu_).
  struct Stops {
    std::uint64_t count = 0;
    std::string why;
  };
  std::optional<Error> stoppedSinceLocked(std::string_view integrationId, std::uint64_t stopsSeen) const;

  Logger& logger_;
  CDCEngine& cdc_;
  IntegrationManager& integrations_;
  Clock now_;
  std::unique_ptr<ErpClock> erpClock_;  // set before any run
  std::function<void(std::string_view)> queued_;  // set before any run

  std::mutex depsMu_;  // guards the two pointers only
  std::shared_ptr<EventBroadcaster> events_ = std::make_shared<NoopBroadcaster>();
  SyncLogger* syncLogger_ = nullptr;

  std::mutex runsMu_;
  std::map<std::string, activeRun, std::less<>> runs_;
  std::set<std::string, std::less<>> resuming_;
  std::map<std::string, Stops, std::less<>> stops_;
  std::condition_variable storeCv_;  // with runsMu_: a run aborted, or Stop
  bool stopping_ = false;

  StoreFaultLog ownStoreFaults_;
  StoreFaultLog* storeFaults_ = &ownStoreFaults_;
  std::chrono::milliseconds storeRetryFirst_{5000};
};

}  // namespace livanto
