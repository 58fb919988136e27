#pragma once
// The life of an initial-load run and of each entity type in it, as data: the
// run tracker (initial_load_runs.h) moves them, the upload log (sync_logger.h)
// keeps a run's state in its run-level rows, and the run history reads it back
// from there. No state is ever read from the text of a log line.
//
// A run:
//
//   from                  event                                          to
//   (none)                TriggerInitialLoad / ResumeInitialLoad          Queueing
//   Queueing              every entity type is queued                     Uploading
//   Queueing, Uploading   every entity type has reached its count         Success, Partial or Failed
//   Queueing              a step failed to queue                          Failed
//   Queueing, Uploading   AbortRun                                        Aborted
//   Queueing, Uploading   the agent stopped (closed at the next start)    Interrupted
//
// While Queueing the run reads the ERP, and the poll passes its integration over;
// once Uploading the poll reads the integration again while the uploader drains
// the run's rows. The last four are end states: the run is no longer registered.
// A run completes from Queueing when the uploader brings the last entity type to
// its count before the trigger has noted that everything is queued.
//
// An entity type of a run:
//
//   from                                     event                                    to
//   (run built)                              -                                        Queued
//   Queued                                   its step queued N > 0 rows               Running
//   Queued                                   its step counted 0 rows                  Done
//   Queued                                   its step failed to queue                 Error
//   Queued                                   an earlier step failed                   Skipped
//   Running, or Done/Error with a total > 0  a batch brings sent + errors to total    Done (no errors) or Error
#include <optional>
#include <string_view>

namespace livanto {

enum class RunState { Queueing, Uploading, Success, Partial, Failed, Aborted, Interrupted };

enum class EntityRunState { Queued, Running, Done, Error, Skipped };

// The texts the events, the upload log and the run history carry.
constexpr std::string_view runStateText(RunState s) {
  switch (s) {
    case RunState::Queueing: return "queueing";
    case RunState::Uploading: return "uploading";
    case RunState::Success: return "success";
    case RunState::Partial: return "partial";
    case RunState::Failed: return "failed";
    case RunState::Aborted: return "aborted";
    case RunState::Interrupted: return "interrupted";
  }
  return "failed";
}

constexpr std::string_view entityRunStateText(EntityRunState s) {
  switch (s) {
    case EntityRunState::Queued: return "queued";
    case EntityRunState::Running: return "running";
    case EntityRunState::Done: return "done";
    case EntityRunState::Error: return "error";
    case EntityRunState::Skipped: return "skipped";
  }
  return "error";
}

// The state a stored text names (the upload log's run_state column); nullopt for
// any other text.
constexpr std::optional<RunState> runStateFromText(std::string_view text) {
  for (RunState s : {RunState::Queueing, RunState::Uploading, RunState::Success, RunState::Partial, RunState::Failed,
                     RunState::Aborted, RunState::Interrupted})
    if (runStateText(s) == text) return s;
  return std::nullopt;
}

// How a run whose every entity type reached its count ended.
constexpr RunState completedRunState(long long records, long long errors) {
  if (errors == 0) return RunState::Success;
  return records > 0 ? RunState::Partial : RunState::Failed;
}

}  // namespace livanto
