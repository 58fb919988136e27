#pragma once
// The poll loop: every 30 seconds (the first pass at once) it starts one poll task
// per active integration that is free to be polled. A pass does nothing while an
// update is mandatory; an integration is passed over while its initial-load run
// reads the ERP (once every entity type of the run is queued, it is polled again
// while the run's rows are uploaded: the duplicate rules keep what the load
// queued from being queued twice), and while its previous poll task still runs
// (one poll per integration at a time, with a warning).
//
// The cursor. Each task takes the ERP's time by the one rule of erp_clock.h (its
// clock held before the oldest open transaction that has written rows) before the
// tick, and hands PollChanges the stored poll cursor (the integration registry
// keeps it; an initial-load run leaves one taken the same way) moved back by 120
// seconds, which covers cursors stored before the rule held them; without one,
// the integration's `last_sync`, or zero. When every cursor-delta step of the
// tick succeeded, the time taken before it becomes the new poll cursor: a commit
// that comes minutes or hours after its rows were stamped is still read by the
// tick after it (the dedupe keeps the rows read again meanwhile out of the
// queue). A transaction open longer than 24 hours no longer holds it (a warning
// names the transaction once); without the list of transactions (no PROCESS
// privilege) the clock 120 seconds back stands in, with one warning per
// integration that a transaction open longer than that can be missed. When a
// cursor-delta step failed the old cursor stays, so a failed step is read again.
// `last_sync` (the last accepted upload) no longer moves the cursor: a row
// changed between a tick's read and the next accepted upload is still read at
// the next tick.
//
// Locks. Every poll session on the ERP waits at most `erpLockWait` (30 s) for a
// lock: a table that another session holds under LOCK TABLES fails that step
// with the server's lock-wait error, the tick goes on with its next steps, and
// the next tick tries the step again (the cursor rule above keeps its rows).
// The readers take the local store only once their ERP rows are in hand, so a
// stuck ERP holds up only its own integration's task.
//
// Threads: Start runs `loop` on a thread of its own; each poll task runs on a
// thread of its own; `running` is guarded by its own lock, never held while a poll
// runs. Stop (and the destructor) ends the loop at once and waits for running tasks.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/erp_clock.h"
#include "capture/integration_access.h"
#include "capture/poll_changes.h"
#include "store/connection_registry.h"
#include "base/dispatcher.h"
#include "erp/erp.h"
#include "erp/erp_opener.h"
#include "base/error.h"
#include "store/integration_registry.h"
#include "base/ticker.h"
#include "central/update_state.h"

namespace livanto {

class Logger;

// How far the stored cursor is moved back before a tick.
inline constexpr std::int64_t kPollCursorOverlapSeconds = 120;

// The cursor a tick starts from: the stored one moved back, else `lastSync` in the
// agent's local civil time, else zero.
Since pollCursorFor(const std::optional<std::string>& stored, const std::optional<SysTime>& lastSync);

// The default bound on an ERP lock wait of a poll session.
inline constexpr std::chrono::seconds kPollLockWait = kErpLockWait;

struct PollDispatcherDeps {
  Logger& log;
  const UpdateState& updates;
  ChangePoller& poller;
  IntegrationAccess integrations;
  // True while the integration's initial-load run reads the ERP (queueing its
  // entity types, or about to resume); empty: never.
  std::function<bool(std::string_view integrationId)> isRunQueueing;
  std::chrono::seconds erpLockWait = kPollLockWait;
  std::shared_ptr<Ticker> ticker = nullptr;  // default: every period, made by each Start
  // The ERP's clock and open transactions before a tick; default readErpClock.
  std::function<Result<ErpClockReading>(erp::Querier&)> erpClock = {};
};

class PollDispatcher : public Dispatcher {
 public:
  explicit PollDispatcher(PollDispatcherDeps deps, std::chrono::milliseconds period = std::chrono::seconds(30));
  ~PollDispatcher() override;

  void Start() override;
  // Ends the loop and waits for the poll tasks it started.
  void Stop();
  // One pass: starts the due poll tasks and returns.
  void tick();
  // Waits for every poll task started so far (tests tick, then wait).
  void waitIdle();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void loop(std::stop_token st);
  void runPoll(const std::string& integrationId);
  void pollIntegration(const std::string& integrationId);

  PollDispatcherDeps deps_;
  std::chrono::milliseconds period_;
  std::shared_ptr<Ticker> ticker_;  // the one the running loop waits on
  std::mutex mu_;
  std::set<std::string> running_;
  ErpClock clock_;  // the cursor's rule and its warnings
  std::mutex tasksMu_;
  std::list<Task> tasks_;
  std::jthread loop_;
};

}  // namespace livanto
