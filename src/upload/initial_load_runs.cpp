/*
 * Queues the first load of an integration step by step and follows it until its rows have gone out
 * or it has failed or been aborted. A trigger registers the run, queues the entity types in order,
 * saves the poll cursor and moves the run to Uploading. From then on the batch reports add up per
 * entity, and the last entity to settle ends the run. Runs, resume reservations and stop counts
 * share runsMu_, while the broadcaster and sync logger have depsMu_; events are sent with neither
 * lock held. Whichever path erases a run from runs_ is the one that tells its end.
 */
#include "upload/initial_load_runs.h"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "capture/cdc_engine.h"
#include "capture/entity_types.h"
#include "capture/reader_frame.h"
#include "erp/erp.h"
#include "base/logger.h"
#include "store/connection_registry.h"  // kNotFound
#include "store/integration_registry.h"
#include "upload/sync_logger.h"

namespace livanto {

// Used both for a registered run and for a reserved resume; callers recognise it by the
// kRunInProgress code, not by the text.
Error ErrRunInProgress() {
  return Error("sync already in progress for this integration", std::string(kRunInProgress));
}

namespace {

// The generator reports a failing entropy source by throwing. Turning that into a Result lets
// beginRun give a resume reservation back before it returns.
Result<std::string> newRunId() {
  try {
    boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
  } catch (const std::exception& e) {
    return fail(errorf("failed to generate run id: {}", e.what()));
  }
}

// The entity types of a run, in the order it queues them.
std::span<const EntityType* const> runSteps() { return entityTypesIn(EntityOrder::InitialLoad); }

// The text is kept in stops_ and becomes the message of the kRunAborted error. Deactivated shares
// the general text after the switch; having no default case lets the compiler warn about a cause
// added later.
std::string_view abortReason(AbortCause cause) {
  switch (cause) {
    case AbortCause::Deleted: return "a integração foi desativada durante a carga inicial (excluída)";
    case AbortCause::Reset: return "a integração foi desativada durante a carga inicial (reset do agente)";
    case AbortCause::Deactivated: break;
  }
  return "a integração foi desativada durante a carga inicial";
}

}  // namespace

// An empty clock is replaced by the system clock, so now_ can be called without a check.
InitialLoadRuns::InitialLoadRuns(Logger& logger, CDCEngine& cdc, IntegrationManager& integrations, Clock now)
    : logger_(logger),
      cdc_(cdc),
      integrations_(integrations),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }),
      erpClock_(std::make_unique<ErpClock>(logger, "[TriggerInitialLoad]")),
      ownStoreFaults_(logger, "InitialLoad") {}

// The whole ErpClock is replaced, along with anything the old one held. No lock covers the swap
// and trigger uses the object through this pointer, so set the source before a load can be
// running.
void InitialLoadRuns::SetErpClock(ErpClockSource source) {
  erpClock_ = std::make_unique<ErpClock>(logger_, "[TriggerInitialLoad]", std::move(source));
}

// trigger reads the hook without a lock, so it too must be set before loads run. An empty hook is
// skipped.
void InitialLoadRuns::SetQueuedHook(std::function<void(std::string_view)> queued) { queued_ = std::move(queued); }

// Null goes back to the log owned here. Another log is kept as a bare pointer and must outlive the
// loads that report to it.
void InitialLoadRuns::SetStoreFaultLog(StoreFaultLog* faults) { storeFaults_ = faults ? faults : &ownStoreFaults_; }
// Sets the first wait of queueStep's retries; each later one doubles, up to a minute. A first wait
// of 10 s gives 10, 20, 40, 60, 60 s and so on.
void InitialLoadRuns::SetStoreRetryWait(std::chrono::milliseconds first) { storeRetryFirst_ = first; }

// Ends the present wait for the store and makes later ones return at once. The flag is set under
// the mutex, so a waiter between testing its condition and falling asleep cannot miss the
// notification.
void InitialLoadRuns::Stop() {
  {
    std::lock_guard lk(runsMu_);
    stopping_ = true;
  }
  storeCv_.notify_all();
}

// Returns true when the time has passed and the run is still registered, so the step may try
// again. The run id is compared as well as the integration, because after an abort a newer run may
// hold the same key.
bool InitialLoadRuns::waitForStore(const std::string& integrationId, const std::string& runId,
                                   std::chrono::milliseconds wait) {
  std::unique_lock lk(runsMu_);
  auto registered = [&] {
    auto it = runs_.find(integrationId);
    return it != runs_.end() && it->second.RunID == runId;
  };
  storeCv_.wait_for(lk, wait, [&] { return stopping_ || !registered(); });
  return !stopping_ && registered();
}

// Null becomes a broadcaster that does nothing, so emit needs no null check.
void InitialLoadRuns::SetEventBroadcaster(std::shared_ptr<EventBroadcaster> events) {
  if (!events) events = std::make_shared<NoopBroadcaster>();
  std::lock_guard lk(depsMu_);
  events_ = std::move(events);
}

void InitialLoadRuns::SetSyncLogger(SyncLogger* syncLogger) {
  std::lock_guard lk(depsMu_);
  syncLogger_ = syncLogger;
}

// The lock covers only the reading of the pointer. The logger is not owned here and must stay
// alive while a caller uses it; null means no logging.
SyncLogger* InitialLoadRuns::syncLogger() {
  std::lock_guard lk(depsMu_);
  return syncLogger_;
}

// The shared pointer is copied under the lock and used outside it: a slow broadcast holds up
// nobody, and a broadcaster replaced meanwhile lives until its call returns.
void InitialLoadRuns::emit(std::string_view event, const nlohmann::json& payload) {
  std::shared_ptr<EventBroadcaster> events;
  {
    std::lock_guard lk(depsMu_);
    events = events_;
  }
  events->Broadcast(event, payload);
}

// The numbers come from the state passed in, not from runs_, so callers can send a snapshot after
// releasing runsMu_. An empty message leaves the key out.
nlohmann::json InitialLoadRuns::progress(const std::string& integrationId, const std::string& runId,
                                         std::string_view entityType, const entityState& s,
                                         std::string_view message) const {
  nlohmann::json j;
  j["integration_id"] = integrationId;
  j["run_id"] = runId;
  j["entity_type"] = entityType;
  j["status"] = entityRunStateText(s.Status);
  j["sent"] = s.Sent;
  j["total"] = s.Total;
  j["errors"] = s.Errors;
  if (!message.empty()) j["message"] = message;
  return j;
}

nlohmann::json InitialLoadRuns::completed(const std::string& integrationId, const std::string& runId,
                                          std::size_t entities, std::int64_t records, std::int64_t errors,
                                          std::string_view status) const {
  return nlohmann::json{{"integration_id", integrationId},
                        {"run_id", runId},
                        {"total_entities", entities},
                        {"total_records", records},
                        {"errors", errors},
                        {"status", status},
                        {"ended_at", formatRFC3339UTC(now_())}};
}

// stopsSeen is a StopCount value taken before the caller began its own work. If an abort has
// raised the count since, the load is refused with kRunAborted; without a value that check is left
// out.
Result<> InitialLoadRuns::TriggerInitialLoad(const std::string& integrationId, erp::DB& erp, QueueContext ctx,
                                             std::optional<std::uint64_t> stopsSeen) {
  return trigger(integrationId, erp, ctx, false, stopsSeen);
}

// Until beginRun, CancelResume or an abort takes the reservation away, ordinary triggers are
// refused and the integration counts as active and queueing.
void InitialLoadRuns::ReserveResume(const std::string& integrationId) {
  std::lock_guard lk(runsMu_);
  resuming_.insert(integrationId);
}

void InitialLoadRuns::CancelResume(const std::string& integrationId) {
  std::lock_guard lk(runsMu_);
  resuming_.erase(integrationId);
}

// A reservation that is gone means the resume was called off, which is success with nothing done.
// This early look spares the ERP check; beginRun looks again under the lock, since an abort can
// still come in between.
Result<> InitialLoadRuns::ResumeInitialLoad(const std::string& integrationId, erp::DB& erp, bool fullResync) {
  {
    std::lock_guard lk(runsMu_);
    if (!resuming_.contains(integrationId)) return {};  // aborted while it waited
  }
  return trigger(integrationId, erp, QueueContext{.replace = fullResync}, true, std::nullopt);
}

// The caller must hold runsMu_. If the caller saw 2 and one abort followed, the count is 3 and the
// result is an error carrying the latest abort's reason; with the count still at 2, or no entry at
// all, the result is empty.
std::optional<Error> InitialLoadRuns::stoppedSinceLocked(std::string_view integrationId,
                                                         std::uint64_t stopsSeen) const {
  auto it = stops_.find(integrationId);
  if (it == stops_.end() || it->second.count == stopsSeen) return std::nullopt;
  return Error(it->second.why, std::string(kRunAborted));
}

std::optional<Error> InitialLoadRuns::StoppedSince(std::string_view integrationId, std::uint64_t stopsSeen) {
  std::lock_guard lk(runsMu_);
  return stoppedSinceLocked(integrationId, stopsSeen);
}

// An integration without an entry reads as 0 and its first counted abort makes it 1, so a caller
// that saw 0 still notices that abort.
std::uint64_t InitialLoadRuns::StopCount(std::string_view integrationId) {
  std::lock_guard lk(runsMu_);
  auto it = stops_.find(integrationId);
  return it == stops_.end() ? 0 : it->second.count;
}

// Has three outcomes: an error, an empty optional when a resume was cancelled meanwhile, or the
// registered run. The ERP check and the id come before the lock, so other integrations' runs do
// not wait for them.
Result<std::optional<activeRun>> InitialLoadRuns::beginRun(const std::string& integrationId, erp::DB& erp,
                                                           bool resume, std::optional<std::uint64_t> stopsSeen) {
  if (auto pre = cdc_.assertMultiEmpresaReady(erp); !pre) {
    logger_.error("TriggerInitialLoad bloqueado: {}", pre.error());
    // A resume that cannot start has to give its reservation back, or later triggers would be
    // refused as if a run were in progress.
    if (resume) CancelResume(integrationId);
    return fail(pre.error());
  }
  auto runId = newRunId();
  if (!runId) {
    if (resume) CancelResume(integrationId);
    return fail(runId.error());
  }

  activeRun run;
  run.IntegrationID = integrationId;
  run.RunID = *runId;
  run.StartedAt = now_();
  // Each step gets its entry now, because queueStep, onBatchProcessed and abortAt update entries
  // that exist and add none.
  for (const EntityType* step : runSteps()) run.Entities.emplace(std::string(step->name), entityState{});
  // The lock is held from here until the run is registered. Checking for stops, the reservation
  // and another run, and then registering, must be one step, or two triggers could both pass the
  // checks.
  std::unique_lock lk(runsMu_);
  // A stop that came after the caller's work began wins over it.
  if (stopsSeen) {
    if (auto stopped = stoppedSinceLocked(integrationId, *stopsSeen)) {
      lk.unlock();
      logger_.warn("[TriggerInitialLoad] Integração {}: {} — carga não iniciada", integrationId, stopped->message);
      return fail(*stopped);
    }
  }
  // The base for trigger's abort checks, read under the same lock that registers the run. An abort
  // after this raises the count, say from 3 to 4, and is noticed even though it has also erased
  // the run.
  if (auto it = stops_.find(integrationId); it != stops_.end()) run.StopsAtStart = it->second.count;
  if (resume) {
    // The reservation turns into the run in one step; an abort meanwhile ended it.
    if (resuming_.erase(integrationId) == 0) return std::optional<activeRun>();
  } else if (resuming_.contains(integrationId)) {
    lk.unlock();
    logger_.warn("[TriggerInitialLoad] Integração {} retoma a carga interrompida — disparo bloqueado", integrationId);
    return fail(ErrRunInProgress());
  }
  if (auto it = runs_.find(integrationId); it != runs_.end()) {
    // Copied before unlocking, since another thread may erase the entry as soon as the lock is
    // free.
    const std::string existing = it->second.RunID;
    lk.unlock();
    logger_.warn("[TriggerInitialLoad] Integração {} já tem run em andamento (run_id={}) — disparo bloqueado",
                 integrationId, existing);
    return fail(ErrRunInProgress());
  }
  // The map keeps a copy and the caller gets the other. Both reach the same stop source through
  // Stop, so AbortRun's request on the registered copy arrives at the token trigger took from its
  // own.
  runs_.emplace(integrationId, run);
  return std::optional<activeRun>(std::move(run));
}

// Queues one entity type and records how many rows it has to send. A failure is only returned:
// trigger decides whether it was an abort or has to go through abortAt.
Result<> InitialLoadRuns::queueStep(const std::string& integrationId, const std::string& runId, erp::DB& erp,
                                    const QueueContext& ctx, const std::string& entity) {
  const EntityType* type = findEntityType(entity);
  if (!type) return fail(errorf("unknown entity type {}", entity));
  const std::string table(type->erpTable);
  emit("sync:entity_started", progress(integrationId, runId, entity, entityState{.Status = EntityRunState::Running}));
  if (SyncLogger* slog = syncLogger()) slog->LogSyncStart(integrationId, entity, "initial_load", runId, 0);

  auto q = cdc_.loaders().QueueInitialLoad(integrationId, erp, entity, table, ctx);
  // Nothing of a load that the store failed was queued (its transaction rolled
  // back): it is loaded again once the store takes it, however long that takes.
  for (auto wait = storeRetryFirst_; !q && q.error().is(kErrStoreUnavailable);
       wait = std::min<std::chrono::milliseconds>(2 * wait, std::chrono::minutes(1))) {
    storeFaults_->failed(
        wrap(fmt::format("carga inicial de {} da integração {}", entity, integrationId), q.error()));
    // False means the run was aborted or Stop was called. q then keeps the store's error, and the
    // stop check below tells an abort from the rest.
    if (!waitForStore(integrationId, runId, wait)) break;
    q = cdc_.loaders().QueueInitialLoad(integrationId, erp, entity, table, ctx);
  }
  // Aborted while it queued or waited for the store: the run's end was told
  // once, by the abort.
  if (ctx.stop.stop_requested()) return fail(loadStopped(entity));
  if (!q) return fail(q.error());

  const std::int64_t n = countQueuedFor(integrationId, entity);
  {
    std::lock_guard lk(runsMu_);
    // The id is checked because an abort may have removed this run, and a newer one may have taken
    // its place, while the rows were queued.
    if (auto it = runs_.find(integrationId); it != runs_.end() && it->second.RunID == runId) {
      if (auto e = it->second.Entities.find(entity); e != it->second.Entities.end()) {
        e->second.Total = n;
        // With no rows no batch will ever report for this entity, so it is settled here; left
        // Running, it would keep the run open for good.
        e->second.Status = n > 0 ? EntityRunState::Running : EntityRunState::Done;
      }
    }
  }
  emit("sync:entity_progress",
       progress(integrationId, runId, entity, entityState{.Total = n, .Status = n > 0 ? EntityRunState::Running : EntityRunState::Done}));
  if (n == 0) {
    emit("sync:entity_completed", progress(integrationId, runId, entity, entityState{.Status = EntityRunState::Done}));
    if (SyncLogger* slog = syncLogger()) slog->LogSyncComplete(integrationId, entity, runId, 0, true);
  }
  return {};
}

// Fails the step at the given index, marks the later ones Skipped and ends the run. With five
// steps and a failure at index 2, the entity at 2 gets the error, 3 and 4 are skipped, and 0 and 1
// keep their state.
Error InitialLoadRuns::abortAt(const std::string& integrationId, const std::string& runId, std::size_t step,
                               const std::string& why) {
  const std::string entity(runSteps()[step]->name);
  logger_.error("Failed to queue initial load for {}: {} — abortando run", entity, why);
  markEntityError(integrationId, entity, why);
  for (std::size_t k = step + 1; k < runSteps().size(); ++k) {
    const std::string later(runSteps()[k]->name);
    {
      std::lock_guard lk(runsMu_);
      if (auto it = runs_.find(integrationId); it != runs_.end() && it->second.RunID == runId) {
        if (auto e = it->second.Entities.find(later); e != it->second.Entities.end()) e->second.Status = EntityRunState::Skipped;
      }
    }
    emit("sync:entity_completed", progress(integrationId, runId, later, entityState{.Status = EntityRunState::Skipped},
                                           "Pulado por falha anterior em " + entity));
  }
  bool ended = false;
  {
    std::lock_guard lk(runsMu_);
    if (auto it = runs_.find(integrationId); it != runs_.end() && it->second.RunID == runId) {
      runs_.erase(it);
      ended = true;
    }
  }
  // A run ends once: when the failed step was the last one open, the completion
  // check of markEntityError has already ended it.
  if (ended) {
    emit("sync:run_completed",
         completed(integrationId, runId, runSteps().size(), 0, 1, runStateText(RunState::Failed)));
    if (SyncLogger* slog = syncLogger())
      (void)slog->LogRunEnded(integrationId, runId, RunState::Failed, SyncLogLevel::Error,
                              "Run abortado em " + entity + ": " + why, runId);
  }
  return errorf("initial load abortado em {}: {}", entity, why);
}

// Works on the caller's thread and returns once everything is queued; the uploads go on
// afterwards. A resume cancelled in time also returns success, without any event.
Result<> InitialLoadRuns::trigger(const std::string& integrationId, erp::DB& erp, const QueueContext& ctx,
                                  bool resume, std::optional<std::uint64_t> stopsSeen) {
  logger_.info("Triggering initial load for integration {}", integrationId);
  auto begun = beginRun(integrationId, erp, resume, stopsSeen);
  if (!begun) return fail(begun.error());
  if (!*begun) return {};
  const activeRun& run = **begun;
  QueueContext runCtx = ctx;
  // Replaces any stop token in the caller's context, so this run's loads are cut by AbortRun
  // through the run's own stop source.
  runCtx.stop = run.Stop->get_token();
  // After an abort nothing more of this run is told: the abort ended it.
  auto aborted = [&]() -> std::optional<Error> {
    // Goes by the stop count and not by the run's absence from runs_, because a run also leaves
    // the map when it completes or fails.
    auto stopped = StoppedSince(integrationId, run.StopsAtStart);
    if (stopped) logger_.warn("[TriggerInitialLoad] Run {} da integração {}: {}", run.RunID, integrationId,
                              stopped->message);
    return stopped;
  };

  nlohmann::json entities = nlohmann::json::array();
  for (const EntityType* step : runSteps()) entities.push_back(step->name);
  emit("sync:run_started", nlohmann::json{{"integration_id", integrationId},
                                          {"run_id", run.RunID},
                                          {"entities", entities},
                                          {"started_at", formatRFC3339UTC(run.StartedAt)}});
  if (SyncLogger* slog = syncLogger())
    (void)slog->LogRunStarted(integrationId, run.RunID, ctx.replace ? kRunFullResync : kRunInitialLoad);

  // The ERP's time before anything is read, by the poll's own rule: every version
  // stamped at or before it had committed, so what commits later (a transaction
  // open since before the activation included) is read by the polls after the run.
  std::optional<HeldErpTime> erpClock = erpClock_->heldFor(integrationId, erp);
  // Rows stamped just before the run (an install of the change columns stamps
  // whole tables) must count as read by it: where a row is stamped after the
  // time just held, the clock is read again in the second after next, which the
  // rule's two seconds put at or after this one. An ERP that does not list its
  // transactions holds the time the whole allowance back, which no such wait
  // covers, so there its first reading stands (as it does, unsaved, when the
  // clock cannot be read).
  if (erpClock && erpClock->listed && stampedAfter(erp, erpClock->time)) {
    waitUntilReadTimeCovers(erp);
    // With the two seconds named above, a first reading at second 10 holds 8, and a row stamped 10
    // lies after it; a reading at second 12 holds 10 and covers that row. If this second reading
    // yields nothing, no cursor is saved.
    erpClock = erpClock_->heldFor(integrationId, erp);
  }

  for (std::size_t i = 0; i < runSteps().size(); ++i) {
    // Catches an abort that came between two steps, before the next one announces itself.
    if (auto stopped = aborted()) return fail(*stopped);
    const std::string entity(runSteps()[i]->name);
    if (auto q = queueStep(integrationId, run.RunID, erp, runCtx, entity); !q) {
      // Must come before abortAt: a step cut by an abort also returns an error, and abortAt would
      // send entity errors and skips for a run whose end has already been told.
      if (auto stopped = aborted()) return fail(*stopped);
      return fail(abortAt(integrationId, run.RunID, i, q.error().message));
    }
  }
  // An abort during the last step is noticed here; otherwise the cursor would be saved and the
  // queued hook called for a stopped run.
  if (auto stopped = aborted()) return fail(*stopped);

  if (erpClock) {
    // Saved only after each step was queued, so a run that fails halfway leaves the earlier cursor
    // in place. A failed save is logged and does not fail the load.
    if (auto s = integrations_.SavePollCursor(integrationId, erpClock->time); !s)
      logger_.warn("[TriggerInitialLoad] {}: falha ao gravar poll_cursor: {}", integrationId, s.error());
  }
  // Everything is queued: the poll reads the integration again while its rows go out.
  {
    // The state changes before the hook is called, so code reacting to the hook no longer finds
    // the run queueing.
    std::lock_guard lk(runsMu_);
    if (auto it = runs_.find(integrationId); it != runs_.end() && it->second.RunID == run.RunID)
      it->second.State = RunState::Uploading;
  }
  if (queued_) queued_(integrationId);
  // Ends the run at once when no entity has rows left to send, for example when all were empty: no
  // later batch would bring about this check.
  checkRunCompleted(integrationId);
  return {};
}

// Loads one table again with replace set, outside any run: nothing is registered in runs_ and no
// run events are sent. The logger is fetched once, so the start mark and the end mark go to the
// same one.
Result<> InitialLoadRuns::ForcedReread(const std::string& integrationId, erp::DB& erp, const std::string& entity,
                                       const std::string& table) {
  SyncLogger* slog = syncLogger();
  if (slog) (void)slog->LogReread(integrationId, entity, RereadMark::Started);
  auto q = cdc_.loaders().QueueInitialLoad(integrationId, erp, entity, table, QueueContext{.replace = true});
  if (slog) (void)slog->LogReread(integrationId, entity, q ? RereadMark::Done : RereadMark::Failed,
                                  q ? std::string_view() : std::string_view(q.error().message));
  return q;
}

// Adds one batch to its entity; uploads of an integration without a run are ignored. Failed rows
// count towards the total too: with Total 100 and 60 sent, a batch of 38 sent and 2 failed gives
// 98 + 2 = 100, which settles the entity as Error.
void InitialLoadRuns::onBatchProcessed(std::string_view integrationId, std::string_view entityType,
                                       std::int64_t sent, std::int64_t failed) {
  entityState copy;
  std::string runId;
  bool complete = false;
  {
    std::lock_guard lk(runsMu_);
    auto it = runs_.find(integrationId);
    if (it == runs_.end()) return;
    auto e = it->second.Entities.find(entityType);
    if (e == it->second.Entities.end()) return;
    entityState& s = e->second;
    s.Sent += sent;
    s.Errors += failed;
    // Without the test for a positive total, a batch arriving before queueStep has stored the
    // count would settle the entity straight away.
    if (s.Total > 0 && s.Sent + s.Errors >= s.Total) {
      complete = true;
      s.Status = s.Errors > 0 ? EntityRunState::Error : EntityRunState::Done;
    }
    // A snapshot taken under the lock, so the events and the log row below agree with each other
    // even if another batch arrives meanwhile.
    copy = s;
    runId = it->second.RunID;
  }
  const std::string id(integrationId);
  emit("sync:entity_progress", progress(id, runId, entityType, copy));
  if (!complete) return;
  emit("sync:entity_completed", progress(id, runId, entityType, copy));
  if (SyncLogger* slog = syncLogger()) slog->LogSyncComplete(id, entityType, runId, copy.Sent, copy.Errors == 0);
  checkRunCompleted(id);
}

// Settles an entity as failed, whatever it had sent. It also reports when no run is registered or
// no entity is named; the sync:error event then leaves out the run id or the type.
void InitialLoadRuns::markEntityError(const std::string& integrationId, const std::string& entityType,
                                      const std::string& message) {
  std::string runId;
  {
    std::lock_guard lk(runsMu_);
    if (auto it = runs_.find(integrationId); it != runs_.end()) {
      runId = it->second.RunID;
      if (auto e = it->second.Entities.find(entityType); e != it->second.Entities.end()) {
        e->second.Errors += 1;
        e->second.Status = EntityRunState::Error;
      }
    }
  }
  emit("sync:entity_completed",
       progress(integrationId, runId, entityType, entityState{.Errors = 1, .Status = EntityRunState::Error}, message));
  nlohmann::json err{{"integration_id", integrationId}};
  if (!runId.empty()) err["run_id"] = runId;
  if (!entityType.empty()) err["entity_type"] = entityType;
  err["message"] = message;
  emit("sync:error", err);
  if (SyncLogger* slog = syncLogger()) slog->LogSyncComplete(integrationId, entityType, runId, 0, false, message);
  // An error settles the entity like a success does, so it may have been the last one the run was
  // waiting for.
  checkRunCompleted(integrationId);
}

// Ends the run unless an entity is still Queued or Running; Done, Error and Skipped all count as
// settled. Entities with 100 sent and 0 errors, and 98 sent and 2 errors, end it with 198 records
// and 2 errors.
void InitialLoadRuns::checkRunCompleted(const std::string& integrationId) {
  std::string runId;
  std::int64_t records = 0, errors = 0;
  std::size_t entries = 0;
  {
    std::lock_guard lk(runsMu_);
    auto it = runs_.find(integrationId);
    if (it == runs_.end()) return;
    for (const auto& [name, s] : it->second.Entities) {
      if (s.Status == EntityRunState::Queued || s.Status == EntityRunState::Running) return;
      records += s.Sent;
      errors += s.Errors;
    }
    entries = it->second.Entities.size();
    runId = it->second.RunID;
    // Erased under the same lock as the check, so when two threads settle the last entities
    // together, one of them finds the run gone and the end is told once.
    runs_.erase(it);
  }
  const RunState end = completedRunState(records, errors);
  const std::string_view status = runStateText(end);
  emit("sync:run_completed", completed(integrationId, runId, entries, records, errors, status));
  if (SyncLogger* slog = syncLogger())
    (void)slog->LogRunEnded(integrationId, runId, end, SyncLogLevel::Info,
                            fmt::format("Run completed ({}): {} records, {} errors", status, records, errors), runId);
}

// Returns whether a reservation or a run was there to end. Even on false the stop may have been
// counted, which refuses a trigger whose caller read StopCount earlier.
bool InitialLoadRuns::AbortRun(const std::string& integrationId, AbortCause cause) {
  std::string runId;
  std::int64_t records = 0, errors = 0;
  std::size_t entries = 0;
  // No work can be on its way for an id no integration has (the activation and
  // the resync read the integration first): such a stop is not counted, so the
  // counts stay as many as the integrations. A doubtful lookup counts.
  auto found = integrations_.GetByID(integrationId);
  const bool known = found || !found.error().is(kNotFound);
  {
    std::lock_guard lk(runsMu_);
    if (known || runs_.contains(integrationId) || resuming_.contains(integrationId)) {
      Stops& stops = stops_[integrationId];
      // Raised before the stop is requested and under the lock that also covers the erase, so a
      // step cut short finds the new count when trigger asks why.
      ++stops.count;
      stops.why = std::string(abortReason(cause));
    }
    // A reservation has no run id and has announced nothing, so cancelling it sends no
    // run_completed event.
    if (resuming_.erase(integrationId) > 0) {
      logger_.warn("[AbortRun] Retomada da carga interrompida da integração {} cancelada", integrationId);
      return true;
    }
    auto it = runs_.find(integrationId);
    if (it == runs_.end()) return false;
    for (const auto& [name, s] : it->second.Entities) {
      records += s.Sent;
      errors += s.Errors;
    }
    entries = it->second.Entities.size();
    runId = it->second.RunID;
    // Its load lets the store go at its next block: the log row below, and the
    // caller's own writes, wait for no more than that.
    it->second.Stop->request_stop();
    // From here on, late batch reports of this run find no entry and are dropped by
    // onBatchProcessed.
    runs_.erase(it);
  }
  storeCv_.notify_all();  // a step waiting for the store gives up
  logger_.warn("[AbortRun] Run {} da integração {} abortado", runId, integrationId);
  emit("sync:run_completed", completed(integrationId, runId, entries, records, errors, runStateText(RunState::Aborted)));
  if (SyncLogger* slog = syncLogger())
    (void)slog->LogRunEnded(integrationId, runId, RunState::Aborted, SyncLogLevel::Info,
                            fmt::format("Run abortado ({} records, {} errors)", records, errors), runId);
  return true;
}

bool InitialLoadRuns::IsRunActive(std::string_view integrationId) {
  std::lock_guard lk(runsMu_);
  return runs_.find(integrationId) != runs_.end() || resuming_.find(integrationId) != resuming_.end();
}

bool InitialLoadRuns::IsRunQueueing(std::string_view integrationId) {
  return runState(integrationId) == RunState::Queueing;
}

// A reserved resume reads as Queueing before it has a run, so callers see no idle gap between the
// reservation and the start. An empty result means neither exists.
std::optional<RunState> InitialLoadRuns::runState(std::string_view integrationId) {
  std::lock_guard lk(runsMu_);
  if (resuming_.find(integrationId) != resuming_.end()) return RunState::Queueing;
  auto it = runs_.find(integrationId);
  if (it == runs_.end()) return std::nullopt;
  return it->second.State;
}

// Empty for a reserved resume as well, although IsRunActive is already true then: the id is made
// when the run begins.
std::string InitialLoadRuns::activeRunID(std::string_view integrationId) {
  std::lock_guard lk(runsMu_);
  auto it = runs_.find(integrationId);
  return it == runs_.end() ? std::string() : it->second.RunID;
}

std::int64_t InitialLoadRuns::countQueuedFor(std::string_view integrationId, std::string_view entityType) {
  auto n = cdc_.views().countPending(integrationId, entityType);
  if (!n) {
    logger_.error("countQueuedFor: {}", n.error());
    return 0;
  }
  return *n;
}

// Joins the control rows with the queue's own summaries, one entry per valid entity type. Failing
// to read the counts or the control rows fails the whole call.
Result<nlohmann::json> InitialLoadRuns::GetSyncStats(std::string_view integrationId) {
  const std::string id(integrationId);
  struct Row {
    bool initialLoadDone = false;
    std::int64_t recordCount = 0;
    LogTime lastSyncAt;
  };
  // The transparent comparator allows the string_view lookup below without building a string for
  // each name.
  std::map<std::string, Row, std::less<>> rows;
  SyncQueueViews& queue = cdc_.views();
  auto counts = queue.statusCounts(id);
  if (!counts) return fail(counts.error());
  nlohmann::json out;
  out["pending_count"] = counts->pending;
  out["processed_today"] = counts->completedToday;
  out["error_count"] = counts->errors;

  auto control = queue.ControlRows(id);
  if (!control) return fail(control.error());
  for (const auto& c : *control) rows[c.EntityType] = Row{c.InitialLoadDone, c.RecordCount, c.LastSyncAt};

  // The queue's view wins for what it knows: a type whose rows went out has
  // finished its first load even if the control row was re-created since. A
  // failure of this pass leaves the control rows standing.
  if (auto summaries = queue.entitySummaries(id)) {
    for (const auto& e : *summaries) {
      // Adds a row for a type known only to the queue and otherwise keeps the control row, whose
      // fields are then overridden: a control count of 500 with a queue total of 120 is reported
      // as 120.
      auto [it, added] = rows.try_emplace(e.entityType);
      it->second.recordCount = e.total;
      // The flag is only ever raised here; a summary without completed rows leaves what the
      // control row said.
      if (e.completed > 0) it->second.initialLoadDone = true;
      if (e.newestCreatedAt) it->second.lastSyncAt = parseSQLiteTime(*e.newestCreatedAt);
    }
  }
  nlohmann::json entities = nlohmann::json::array();
  // Goes through the valid names and not the rows, so a type without data still appears, with
  // false and 0, and a row with an unlisted type is left out.
  for (std::string_view name : validEntityTypeNames()) {
    nlohmann::json e;
    e["entity_type"] = name;
    auto it = rows.find(name);
    e["initial_load_done"] = it != rows.end() && it->second.initialLoadDone;
    e["record_count"] = it != rows.end() ? it->second.recordCount : 0;
    if (it != rows.end() && it->second.lastSyncAt) e["last_sync_at"] = formatLogTime(it->second.lastSyncAt);
    entities.push_back(std::move(e));
  }
  nlohmann::json result = std::move(out);
  result["entities"] = std::move(entities);
  return result;
}

}  // namespace livanto
