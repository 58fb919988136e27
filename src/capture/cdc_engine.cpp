#include "capture/cdc_engine.h"

#include <SQLiteCpp/Database.h>

#include "base/logger.h"
#include "store/sql_args.h"
#include "store/store.h"

namespace livanto {
namespace {

// The tables beside the queue, run one at a time after the queue's own, in this
// order, at every start; all are IF NOT EXISTS, so the rows of an earlier run stay.
constexpr const char* kLocalTables[] = {
    R"(CREATE TABLE IF NOT EXISTS quarn_deletion_watermark (
      integration_id TEXT NOT NULL,
      source_table TEXT NOT NULL,
      last_log_id INTEGER NOT NULL DEFAULT 0,
      last_drained_at DATETIME DEFAULT CURRENT_TIMESTAMP,
      PRIMARY KEY (integration_id, source_table)))",
    R"(CREATE TABLE IF NOT EXISTS image_uploads (
      guid TEXT PRIMARY KEY,
      entity TEXT NOT NULL,
      integration_id TEXT NOT NULL,
      status TEXT DEFAULT 'pending',
      retry_count INTEGER DEFAULT 0,
      next_retry_at TIMESTAMP,
      last_error TEXT,
      created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
      updated_at TIMESTAMP))",
    "CREATE INDEX IF NOT EXISTS idx_image_uploads_status_retry ON image_uploads(status, next_retry_at)",
    R"(CREATE TABLE IF NOT EXISTS nightly_resync_runs (
      integration_id TEXT NOT NULL,
      ran_on TEXT NOT NULL,
      entities TEXT,
      queued_count INTEGER DEFAULT 0,
      attempts INTEGER DEFAULT 0,
      status TEXT DEFAULT 'running',
      error_msg TEXT,
      started_at DATETIME DEFAULT CURRENT_TIMESTAMP,
      finished_at DATETIME,
      PRIMARY KEY (integration_id, ran_on)))",
};

}  // namespace

CDCEngine::CDCEngine(Store& store, Logger& logger, SyncQueue::Clock now)
    : store_(store),
      logger_(logger),
      queue_(store, logger, std::move(now)),
      loaders_(logger),
      pictures_(store, logger) {}

Result<> CDCEngine::SetupCDCTables() {
  if (auto r = queue_.createTables(); !r) return fail(wrap("failed to execute migration", r.error()));
  {
    Lease lease = store_.lease();
    for (const char* stmt : kLocalTables) {
      auto r = sqliteTry([&] { lease.db().exec(stmt); });
      if (!r) return fail(wrap("failed to execute migration", r.error()));
    }
  }
  if (auto r = migrateSyncControlTable(); !r) {
    logger_.error("Failed to migrate sync_control table: {}", r.error());
  }
  logger_.info("CDC tables created successfully");
  return {};
}

// Emptying the control rows at every start makes the first accepted batch of each
// entity go to the central service as an initial load again. The drop and the
// create run in one transaction, so a failure leaves the old table in place rather
// than no table at all.
Result<> CDCEngine::migrateSyncControlTable() {
  logger_.info("[MIGRATION] Recreating sync_control table");
  if (auto r = queue_.recreateControlTable(); !r) return fail(wrap("failed to recreate table", r.error()));
  logger_.info("[MIGRATION] sync_control table recreated successfully");
  return {};
}

std::optional<std::int64_t> CDCEngine::lastHeldWatermark(const std::string& key) {
  std::lock_guard lk(heldWatermarkMu_);
  auto it = lastHeldWatermark_.find(key);
  if (it == lastHeldWatermark_.end()) return std::nullopt;
  return it->second;
}

void CDCEngine::setLastHeldWatermark(const std::string& key, std::optional<std::int64_t> watermark) {
  std::lock_guard lk(heldWatermarkMu_);
  if (watermark) lastHeldWatermark_[key] = *watermark;
  else lastHeldWatermark_.erase(key);
}

}  // namespace livanto
