/*
 * Runs one poll tick against an integration's ERP and collects what each step queued. The step
 * table is built with empty functions, which SetStep and SetFullReRead fill in. PollChanges walks
 * the table in order and turns a step's error into an entry of the outcome instead of ending the
 * tick. The caller reads that outcome to decide whether its cursor may move.
 */
#include "capture/poll_changes.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "capture/locked_tables.h"
#include "store/store.h"

namespace livanto {

namespace {

std::vector<PollStep> fixedSteps() {
  std::vector<PollStep> out;
  for (const auto& type : entityTypes()) out.push_back(PollStep{std::string(type.name), type.pollMode, {}});
  out.push_back(PollStep{std::string(kDeletionDrainStep), PollMode::DeletionDrain, {}});
  return out;
}

// For the log only: 19 characters is the length of "YYYY-MM-DD HH:MM:SS", so a fraction of a
// second is cut off and a shorter text is kept whole.
std::string cursorText(const Since& c) {
  if (c.zero()) return "(zero — primeira passada)";
  return c.text.substr(0, 19);
}

}  // namespace

ChangePoller::ChangePoller(CDCEngine& engine, ReaderEnv env, PollChecks checks, MonotonicClock now)
    : engine_(engine),
      env_(env),
      checks_(std::move(checks)),
      now_(std::move(now)),
      steps_(fixedSteps()),
      storeFaults_(env.log, "CDC", [this] { return now_(); }) {
  // The store fault log reads `now_` each time it asks for the time, so a default set here, after
  // that log was constructed, still reaches it.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  // This points into the poller itself, so copies of `env_` must not be used after the poller is
  // gone.
  if (!env_.storeFaults) env_.storeFaults = &storeFaults_;
  if (!checks_.prerequisite) checks_.prerequisite = [&engine](erp::DB& db) { return engine.assertMultiEmpresaReady(db); };
  if (!checks_.deletionTriggerHealth)
    checks_.deletionTriggerHealth = [&engine](erp::DB& db) { return engine.HealthCheckDeletionTriggers(db); };
}

bool ChangePoller::SetStep(std::string_view name, PollStepFn fn) {
  for (auto& s : steps_) {
    if (s.name == name) {
      // Setting the same name again replaces the earlier function.
      s.run = std::move(fn);
      return true;
    }
  }
  return false;
}

bool ChangePoller::SetFullReRead(std::string_view name, InitialLoader loader) {
  // The closure outlives this call, so it owns a copy of the name instead of keeping the view.
  std::string entity(name);
  return SetStep(name, [this, entity, loader = std::move(loader)](std::string_view integrationId, erp::DB& erp,
                                                                  const Since&) {
    return pollFullEntity(integrationId, erp, entity, loader);
  });
}

bool ChangePoller::shouldRunTriggerHealthCheck(std::string_view integrationId) {
  std::lock_guard lk(healthMu_);
  auto now = now_();
  auto it = lastHealthCheck_.find(integrationId);
  // A check noted at 10:00 makes a call at 10:59 return false; one at 11:00 returns true and
  // starts a new hour.
  if (it != lastHealthCheck_.end() && now - it->second < std::chrono::hours(1)) return false;
  // The time is noted before the check has run, so a failed check also waits an hour, and of two
  // concurrent ticks only one gets true.
  lastHealthCheck_.insert_or_assign(std::string(integrationId), now);
  return true;
}

InitialLoader bindLoader(ReaderEnv& env, std::string_view entityType,
                         std::function<Result<>(ReaderEnv&, std::string_view, erp::Querier&)> loader) {
  return [&env, entity = std::string(entityType), loader = std::move(loader)](
             erp::DB& erp, const std::string& integrationId, const QueueContext& ctx) -> Result<> {
    // `ctx` is set on a copy so that calls running side by side don't see each other's context.
    // `env` itself is captured by reference and must outlive the returned loader.
    ReaderEnv call = env;
    call.ctx = ctx;
    if (auto r = loader(call, integrationId, erp); !r) return r;
    // QueueWriter::Begin clears this flag on the env it is given, so it is still set only if the
    // loader began no writer.
    if (call.ctx.replace) {
      if (auto n = call.queue.ClearQueueForEntity(integrationId, entity); !n) return fail(n.error());
    }
    return {};
  };
}

Result<std::int64_t> ChangePoller::pollFullEntity(std::string_view integrationId, erp::DB& erp,
                                                  std::string_view entityType, const InitialLoader& loader) {
  SyncQueue& queue = env_.queue;
  auto pending = queue.countPending(integrationId, entityType);
  if (!pending) return fail(pending.error());
  if (*pending > 0) {
    env_.log.info("[PollChanges] {}: full-pull pulado (fila tem {} item(ns) pending — aguardando esvaziar)",
                  entityType, *pending);
    return 0;
  }
  auto before = queue.countRows(integrationId, entityType);
  if (!before) return fail(before.error());
  if (auto r = loader(erp, std::string(integrationId), QueueContext{}); !r) return fail(r.error());
  auto after = queue.countRows(integrationId, entityType);
  if (!after) return fail(after.error());
  // With 10 rows before and 14 after, the delta is 4. If rows were removed meanwhile and only 8
  // are left, it is 0, so a tick's total is never lowered.
  std::int64_t delta = *after > *before ? *after - *before : 0;
  env_.log.info("[PollChanges] {}: full-pull executado, fila={} (antes={}, depois={}), delta={}", entityType, *after,
                *before, *after, delta);
  return delta;
}

Result<PollOutcome> ChangePoller::PollChanges(std::string_view integrationId, erp::DB& erp, const Since& cursor) {
  if (integrationId.empty()) return fail("PollChanges: integrationID é obrigatório");
  // Comes first so that a failed prerequisite leaves the hourly check unspent and no step run.
  if (auto pre = checks_.prerequisite(erp); !pre) {
    env_.log.error("[PollChanges] {}: pré-requisito violado — tick abortado: {}", integrationId, pre.error());
    return fail(pre.error());
  }
  env_.log.info("[PollChanges] {}: tick iniciado, cursor={}", integrationId, cursorText(cursor));
  if (shouldRunTriggerHealthCheck(integrationId)) {
    // A failed health check is only a warning; the steps still run.
    if (auto h = checks_.deletionTriggerHealth(erp); !h)
      env_.log.warn("[PollChanges] {}: trigger health check falhou: {}", integrationId, h.error());
  }
  PollOutcome out;
  // A table another session holds is waited for once in this tick.
  LockedTablesGuard guarded(erp, env_.log, std::string(integrationId));
  for (const auto& step : steps_) {
    if (!step.run) continue;
    // Steps get `guarded`, not `erp`: the memory of locked tables lives in the guard and lasts for
    // this tick alone.
    auto n = step.run(integrationId, guarded, cursor);
    if (!n) {
      // A full disk fails every step of every tick alike: told a line a minute.
      if (n.error().is(kErrStoreUnavailable))
        env_.storeFaults->failed(wrap(fmt::format("{}: {}", integrationId, step.name), n.error()));
      else
        env_.log.error("[PollChanges] {}: erro ao pollar {}: {}", integrationId, step.name, n.error());
      out.failedSteps.push_back(step.name);
      // Only a cursor-delta failure holds the cursor back. A whole-table step doesn't depend on it
      // and reads everything again next time.
      if (step.mode == PollMode::CursorDelta) out.cursorStepsSucceeded = false;
      continue;
    }
    out.total += *n;
    out.counts.emplace_back(step.name, *n);
  }
  if (out.total < 1) {
    env_.log.info("[PollChanges] {}: nenhuma mudança nesta passada", integrationId);
  } else {
    std::string items;
    // Steps that queued nothing are left out of the line: counts of 3, 0 and 2 list two items and
    // a total of 5.
    for (const auto& [name, n] : out.counts) {
      if (n <= 0) continue;
      if (!items.empty()) items += ", ";
      items += fmt::format("{}={}", name, n);
    }
    env_.log.info("[PollChanges] {}: {} mudança(s) enfileirada(s) — {}", integrationId, out.total, items);
  }
  return out;
}

}  // namespace livanto
