/*
 * Deletes old rows from two local tables, first the completed queue rows and then the nightly
 * resync records, on a loop thread that waits on the ticker between passes.
 */
#include "capture/purge_dispatcher.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "capture/cdc_engine.h"
#include "store/store.h"

namespace livanto {

PurgeDispatcher::PurgeDispatcher(PurgeDeps deps) : d_(std::move(deps)) {
  if (!d_.ticker) d_.ticker = std::make_shared<PeriodicTicker>(std::chrono::hours(1));
}

PurgeDispatcher::~PurgeDispatcher() { Stop(); }

void PurgeDispatcher::Start() {
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void PurgeDispatcher::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

void PurgeDispatcher::loop(std::stop_token st) {
  do {
    // Catching here keeps one bad pass from ending the thread, and with it the process.
    try {
      runOnce();
    } catch (const std::exception& e) {
      d_.log.error("[Purge] passada falhou: {}", e.what());
    } catch (...) {
      d_.log.error("[Purge] passada falhou");
    }
  } while (d_.ticker->wait(st));
}

void PurgeDispatcher::runOnce() {
  auto removed = d_.cdc.queue().PurgeCompletedOlderThan(kQueueRetentionDays);
  if (!removed) {
    d_.log.warn("[Purge] sync_queue completed: {}", removed.error());
    // Returning here leaves the nightly records for a later pass.
    return;
  }
  if (*removed > 0) d_.log.info("[Purge] sync_queue: {} linhas completed > {}d removidas", *removed, kQueueRetentionDays);

  auto nightly = sqliteTry([&] {
    // The lease lives only inside this lambda, so the store is given back before anything is
    // logged.
    Lease lease = d_.store.lease();
    SQLite::Statement q(lease.db(), "DELETE FROM nightly_resync_runs WHERE started_at < datetime('now', ?)");
    // Binds "-90 days" as the modifier of datetime('now', ?).
    q.bind(1, fmt::format("-{} days", kNightlyRetentionDays));
    q.exec();
  });
  if (!nightly) d_.log.warn("[Purge] nightly_resync_runs: {}", nightly.error());
}

}  // namespace livanto
