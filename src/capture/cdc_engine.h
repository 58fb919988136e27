#pragma once
// CDCEngine: the change-capture engine, as the assembly builds it once.
//
// It owns the local tables of change capture and the three owners of their rows:
// the queue `sync_queue` with `sync_control` (SyncQueue), the picture queue
// `image_uploads` (PictureQueue, whose writes the readers and the picture
// uploader both go through) and the loaders of the full extracts
// (InitialLoaders); SetupCDCTables also creates the tables that the deletion drain
// (`quarn_deletion_watermark`) and the nightly re-sync (`nightly_resync_runs`)
// write. It is given the store and the logger, and shares them with those owners.
//
// Its own operations are the ERP side: the ERP's change table (which its
// triggers fill and nothing of the agent reads or purges), the change-capture,
// parent-bump and deletion triggers, the prerequisite and the deletion-trigger
// health check; each is handed an open ERP handle by its caller and never keeps
// one. Its one piece of memory is the deletion drain's last held watermark per
// source, under its own lock, so the drain warns once each time a watermark is
// held at a new place.
//
// SetupCDCTables leases the store's one connection, so it may be called from any
// thread but never while the caller holds a lease or a Transaction.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/initial_loaders.h"
#include "capture/picture_queue.h"
#include "capture/sync_queue.h"
#include "base/error.h"

namespace livanto {

class Logger;
class Store;
struct TriggerInstallReport;
namespace erp {
class DB;
}

class CDCEngine {
 public:
  // `now` stamps the queue's marks and control rows (the system clock when empty).
  CDCEngine(Store& store, Logger& logger, SyncQueue::Clock now = {});

  Store& store() { return store_; }
  Logger& logger() { return logger_; }

  // Creates the local tables and indexes when missing, the queue's first ("failed to
  // execute migration: <cause>" on the first failure), then re-creates `sync_control` in one
  // transaction: every start begins each entity's uploads as an initial load again.
  // A failed re-creation leaves the table as it was, is logged at error level and
  // does not fail the call.
  Result<> SetupCDCTables();

  // The queue and control rows, and every statement on them.
  SyncQueue& queue() { return queue_; }

  // The loaders of the full extracts, registered by the readers.
  InitialLoaders& loaders() { return loaders_; }

  // The picture upload queue.
  PictureQueue& pictures() { return pictures_; }

  // ---- the ERP side (trigger_installer.cpp, deletion_triggers.cpp) ----

  // Creates the ERP-side change table `sync_queue` that the change-capture triggers
  // write into ("failed to execute migration on client DB: <cause>"). Only those
  // triggers write it, and nothing in the agent reads, uploads or purges it: it
  // grows by one row for every captured row change, and trimming it is left to the
  // ERP's own upkeep. What the agent sends is read from `sync_timestamp`, the full
  // pulls and the deletion log instead.
  Result<> SetupCDCTablesOnClient(erp::DB& erp);
  // None when produto_estoque_empresa exists and holds a row; else a
  // "PRE_REQ_FALHOU: ..." text the dashboard recognises.
  Result<> assertMultiEmpresaReady(erp::DB& erp);
  // More than one active company (inativo NULL or not a true flag text).
  Result<bool> IsMultiCompany(erp::DB& erp);
  // Adds the change columns, repairs codes and names, installs the change-capture,
  // parent-bump and deletion triggers. Fails only on the prerequisite and on failed
  // catalogue probes; every other problem is a warning in the report. A trigger
  // whose new body the ERP refuses keeps its installed predecessor.
  Result<TriggerInstallReport> InstallTriggersOnClient(erp::DB& erp);
  // The same install, keeping only its error.
  Result<> SetupTriggers(erp::DB& erp);

  Result<> ensureDeletionLogTable(erp::DB& erp);
  Result<> installDeletionTriggers(erp::DB& erp, TriggerInstallReport& report);
  // Names of expected deletion triggers (of tables that exist) missing from the ERP.
  Result<std::vector<std::string>> verifyDeletionTriggers(erp::DB& erp);
  // Verify, reinstall what is missing, verify again.
  Result<> HealthCheckDeletionTriggers(erp::DB& erp);

  // The deletion drain's last held watermark, keyed by "<integration id>:<source
  // table>"; nullopt clears it. Safe from any thread.
  std::optional<std::int64_t> lastHeldWatermark(const std::string& key);
  void setLastHeldWatermark(const std::string& key, std::optional<std::int64_t> watermark);

 private:
  Result<> migrateSyncControlTable();
  // The install's steps, in its order. Each fails only on a failed catalogue probe
  // (or a trigger body that cannot be read); every other problem is a warning.
  // Adds sync_timestamp and codigo_geral where missing, filling and indexing them.
  Result<> addChangeColumns(erp::DB& erp, TriggerInstallReport& report);
  void sanitizeExternalIds(erp::DB& erp, TriggerInstallReport& report);
  // The three change-capture triggers of every table of cdcTriggerSpecs() that exists.
  Result<> installChangeTriggers(erp::DB& erp, TriggerInstallReport& report);
  Result<> installNotaFiscalParentBumpTriggers(erp::DB& erp, TriggerInstallReport& report);
  Result<> installReceberParentBumpTriggers(erp::DB& erp, TriggerInstallReport& report);
  Result<> installParentBump(erp::DB& erp, TriggerInstallReport& report, std::string_view child,
                             std::string_view parent, std::string_view nameFormat, std::string_view marker,
                             std::string_view fkColumn, std::string_view missingChildWarning,
                             std::string_view missingParentWarning);
  // Creates `name`, or replaces it when its body fails `isCurrent`. The new body is
  // first created under a spare name, so a body the ERP refuses never costs the
  // installed trigger. Fails only when the current body cannot be read.
  enum class Placed { Skipped, Created, Updated, Failed };
  Result<Placed> placeTrigger(erp::DB& erp, TriggerInstallReport& report, const std::string& name,
                              const std::function<std::string(const std::string&)>& ddl,
                              const std::function<bool(std::string_view)>& isCurrent);

  Store& store_;
  Logger& logger_;
  SyncQueue queue_;
  InitialLoaders loaders_;
  PictureQueue pictures_;

  std::mutex heldWatermarkMu_;
  std::map<std::string, std::int64_t> lastHeldWatermark_;
};

}  // namespace livanto
