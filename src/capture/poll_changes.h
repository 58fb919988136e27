#pragma once
// One poll tick of one integration: `PollChanges` checks the ERP's multi-company
// prerequisite, runs the deletion-trigger health check at most once an hour per
// integration, then runs the 27 steps of `pollSteps` in their fixed order, each to
// its end before the next. A failing step is logged with its name and the tick goes
// on (a failure of the local store itself goes to the store fault log instead, a
// line a minute); a step whose reader has not been registered yet is passed over
// silently. A table that a step found held by another session (a lock wait) is
// not waited for again in the same tick: the later steps that read it fail at
// once with the same error (locked_tables.h).
//
// The reader registry (readers/registry.h) fills each step with SetStep (a
// cursor-delta or whole-table poll) or SetFullReRead (an initial loader run
// through pollFullEntity). Steps are set while the agent is assembled, before any
// tick; PollChanges itself may run from several threads at once (the loop and a
// manual sync), and touches only the health-check map under its own lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capture/cdc_engine.h"
#include "capture/entity_types.h"
#include "capture/reader_frame.h"
#include "erp/erp.h"
#include "base/error.h"
#include "store/store_fault_log.h"

namespace livanto {

// The name of the last step, the deletion drain.
inline constexpr std::string_view kDeletionDrainStep = "quarn_deletions";

using PollStepFn = std::function<Result<std::int64_t>(std::string_view integrationId, erp::DB& erp, const Since& cursor)>;

struct PollStep {
  std::string name;
  PollMode mode;
  PollStepFn run;  // empty until the entity's reader registers it
};

// What a tick did, beyond its total.
struct PollOutcome {
  std::int64_t total = 0;
  // Every cursor-delta step that ran succeeded: the caller may move its cursor.
  bool cursorStepsSucceeded = true;
  std::vector<std::pair<std::string, std::int64_t>> counts;  // steps that succeeded, in table order
  std::vector<std::string> failedSteps;
};

// The ERP-side checks a tick runs before its steps; empty ones default to the
// engine's installer (assertMultiEmpresaReady, HealthCheckDeletionTriggers).
struct PollChecks {
  std::function<Result<>(erp::DB&)> prerequisite;
  std::function<Result<>(erp::DB&)> deletionTriggerHealth;
};

// `loader` as the engine's InitialLoader: each call runs on a copy of `env` that
// carries the call's context. A replacing call whose loader opened no writer (it
// found nothing to queue) still removes the entity's old rows.
InitialLoader bindLoader(ReaderEnv& env, std::string_view entityType,
                         std::function<Result<>(ReaderEnv&, std::string_view, erp::Querier&)> loader);

class ChangePoller {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  // `env` is what the readers run with; `now` defaults to the steady clock.
  ChangePoller(CDCEngine& engine, ReaderEnv env, PollChecks checks, MonotonicClock now = {});

  // The 27 steps in order (names and modes fixed): every entity type in tick
  // order, then the deletion drain.
  const std::vector<PollStep>& pollSteps() const { return steps_; }
  // False for a name that is not a step.
  bool SetStep(std::string_view name, PollStepFn fn);
  bool SetFullReRead(std::string_view name, InitialLoader loader);

  // Fails only for an empty integration id ("PollChanges: integrationID é
  // obrigatório") or a failed prerequisite (returned as it is).
  Result<PollOutcome> PollChanges(std::string_view integrationId, erp::DB& erp, const Since& cursor);

  // The growth of the integration's queue for `entityType` over one run of the
  // loader, or 0 without reading the ERP while rows of it are still pending.
  Result<std::int64_t> pollFullEntity(std::string_view integrationId, erp::DB& erp, std::string_view entityType,
                                      const InitialLoader& loader);

  // True (and the time noted) when the integration's last check is an hour or more
  // ago on the monotonic clock, so a wall-clock jump never skips or repeats it.
  bool shouldRunTriggerHealthCheck(std::string_view integrationId);

  ReaderEnv& env() { return env_; }
  // Where failures of the store itself under the readers are told ("[CDC]"),
  // unless the env came with its own.
  StoreFaultLog& storeFaults() { return *env_.storeFaults; }

 private:
  CDCEngine& engine_;
  ReaderEnv env_;
  PollChecks checks_;
  MonotonicClock now_;
  std::vector<PollStep> steps_;
  StoreFaultLog storeFaults_;
  std::mutex healthMu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> lastHealthCheck_;
};

}  // namespace livanto
