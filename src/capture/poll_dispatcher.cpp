/*
 * Decides when each integration is polled and from which cursor. A loop thread calls tick, which
 * claims each due integration in `running_` and starts a thread for it; runPoll releases the claim
 * when the poll ends, however it ends. pollIntegration opens the ERP, works out the cursor, runs
 * the poller and stores the next cursor. Finished threads are dropped by a later tick, and the
 * rest are joined by waitIdle.
 */
#include "capture/poll_dispatcher.h"

#include "base/logger.h"

namespace livanto {

Since pollCursorFor(const std::optional<std::string>& stored, const std::optional<SysTime>& lastSync) {
  if (stored) {
    // A stored 12:00:00 starts the tick from 11:58:00.
    if (auto back = shiftCivilTime(*stored, -kPollCursorOverlapSeconds)) return Since{*back};
    // An unreadable stored text falls back like a missing one: reading too much is
    // absorbed by the dedupe, reading too little loses changes.
  }
  if (lastSync) return Since::FromLocal(*lastSync);
  return Since::Zero();
}

PollDispatcher::PollDispatcher(PollDispatcherDeps deps, std::chrono::milliseconds period)
    : deps_(std::move(deps)), period_(period), clock_(deps_.log, "[PollLoop]", deps_.erpClock) {}

PollDispatcher::~PollDispatcher() { Stop(); }

void PollDispatcher::Start() {
  if (loop_.joinable()) return;
  // Must be set before the thread starts, since `loop` dereferences it after its first pass.
  ticker_ = tickerOr(deps_.ticker, period_);
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void PollDispatcher::Stop() {
  if (loop_.joinable()) {
    loop_.request_stop();
    // The loop is joined before waitIdle so that it can't add another task after the list has been
    // taken.
    loop_.join();
  }
  waitIdle();
}

void PollDispatcher::waitIdle() {
  std::list<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    // The list is taken under the lock but joined outside it, so a long poll doesn't block a tick
    // that needs `tasksMu_`.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

void PollDispatcher::loop(std::stop_token st) {
  do {
    // An exception leaving a thread's function would end the process, so it is logged here and the
    // loop goes on to its next wait.
    try {
      tick();
    } catch (const std::exception& e) {
      deps_.log.error("[PollLoop] tick falhou: {}", e.what());
    } catch (...) {
      deps_.log.error("[PollLoop] tick falhou");
    }
  } while (ticker_->wait(st));
}

void PollDispatcher::tick() {
  if (deps_.updates.Blocked()) return;
  auto all = deps_.integrations.listIntegrations();
  if (!all) {
    deps_.log.error("[PollLoop] Falha ao listar integrações: {}", all.error());
    return;
  }
  {
    // Forget the threads of tasks that have ended.
    std::lock_guard lk(tasksMu_);
    // Removing a Task joins its thread. `done` is the last thing the thread sets, so that join is
    // brief.
    tasks_.remove_if([](Task& t) { return t.done->load(); });
  }
  for (const auto& integ : *all) {
    if (integ.Status != "active") continue;
    if (deps_.isRunQueueing && deps_.isRunQueueing(integ.ID)) continue;
    {
      std::unique_lock lk(mu_);
      if (running_.count(integ.ID)) {
        lk.unlock();
        deps_.log.warn("[PollLoop] Poll anterior da integração {} ainda em execução — pulando este tick", integ.ID);
        continue;
      }
      // Claimed here and not inside the new thread, so the next pass sees the claim even if the
      // thread has not run yet.
      running_.insert(integ.ID);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(tasksMu_);
    tasks_.push_back(Task{std::jthread([this, id = integ.ID, done] {
                            runPoll(id);
                            done->store(true);
                          }),
                          done});
  }
}

void PollDispatcher::runPoll(const std::string& integrationId) {
  try {
    pollIntegration(integrationId);
  } catch (const std::exception& e) {
    deps_.log.error("[PollLoop] {}: poll falhou: {}", integrationId, e.what());
  } catch (...) {
    deps_.log.error("[PollLoop] {}: poll falhou", integrationId);
  }
  // Reached after a caught exception too; a claim left behind would keep the integration from
  // being polled again.
  std::lock_guard lk(mu_);
  running_.erase(integrationId);
}

void PollDispatcher::pollIntegration(const std::string& integrationId) {
  // Looked up again by id, so the poll works with the registry's current record; one that is gone
  // ends the task quietly.
  auto integ = deps_.integrations.getIntegration(integrationId);
  if (!integ) return;
  auto conn = deps_.integrations.getConnection(integ->ConnectionID);
  if (!conn) {
    deps_.log.warn("[PollLoop] {}: conexão {} não encontrada", integrationId, integ->ConnectionID);
    return;
  }
  auto erp = deps_.integrations.openErp(*conn, integ->Database, ErpOpenOptions{.lockWait = deps_.erpLockWait});
  if (!erp) {
    deps_.log.warn("[PollLoop] {}: falha ao abrir banco do cliente: {}", integrationId, erp.error());
    return;
  }
  erp::ClosingDB db(*erp);

  // The ERP's clock before the tick, held back by its open writers: the next
  // cursor, in the ERP's own terms.
  const std::optional<HeldErpTime> clock = clock_.heldFor(integrationId, *db);
  auto stored = deps_.integrations.pollCursor(integrationId);
  if (!stored) {
    deps_.log.warn("[PollLoop] {}: falha ao ler poll_cursor: {}", integrationId, stored.error());
    // A failed read counts as no stored cursor, so the tick starts from `LastSync` or zero and
    // reads more instead of being skipped.
    stored = std::optional<std::string>{};
  }
  Since cursor = pollCursorFor(*stored, integ->LastSync);

  auto out = deps_.poller.PollChanges(integrationId, *db, cursor);
  if (!out) {
    deps_.log.warn("[PollLoop] {}: PollChanges falhou: {}", integrationId, out.error());
    return;
  }
  if (out->total > 0) deps_.log.info("[PollLoop] {}: {} mudanças enfileiradas", integrationId, out->total);
  // The total plays no part: a tick that found nothing still moves the cursor. Without a clock
  // reading the old cursor stays and its range is read again.
  if (clock && out->cursorStepsSucceeded) {
    if (auto s = deps_.integrations.savePollCursor(integrationId, clock->time); !s)
      deps_.log.warn("[PollLoop] {}: falha ao gravar poll_cursor: {}", integrationId, s.error());
  }
}

}  // namespace livanto
