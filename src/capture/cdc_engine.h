#pragma once
// CDCEngine: the change-capture engine. It owns the local tables of change capture
// and the three owners beside it: the queue `sync_queue` with `sync_control`
// (SyncQueue), the loaders of the full extracts (InitialLoaders) and the readers'
// side of the picture queue (PictureQueue). Its own operations are the ERP side:
// the change table, the change-capture, parent-bump and deletion triggers, the
// prerequisite and the health checks; each is handed an open ERP handle by its
// caller and never keeps one. The poll tick's and the deletion drain's memory
// (last health check, last held watermark) is here too, each under its own lock.
//
// SetupCDCTables leases the store's one connection, so it may be called from any
// thread but never while the caller holds a lease or a Transaction.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/entity_types.h"
#include "capture/initial_loaders.h"
#include "capture/picture_queue.h"
#include "capture/sync_queue.h"
#include "base/error.h"
#include "base/time_util.h"

namespace livanto {

class Logger;
class Store;
struct TriggerInstallReport;
namespace erp {
class DB;
}

class CDCEngine {
 public:
  using Clock = std::function<SysTime()>;

  // `now` defaults to the system clock; tests inject their own.
  CDCEngine(Store& store, Logger& logger, Clock now = {});

  Store& store() { return store_; }
  Logger& logger() { return logger_; }
  SysTime now() const { return now_(); }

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

  // The readers' side of the picture upload queue.
  PictureQueue& pictures() { return pictures_; }

  // ---- the ERP side (trigger_installer.cpp, deletion_triggers.cpp) ----

  // Creates the ERP-side change table that the change-capture triggers write into
  // ("failed to execute migration on client DB: <cause>").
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

  // In-memory state of the poll tick and the deletion drain, each under its own lock.
  std::optional<SysTime> lastTriggerHealthCheck(const std::string& integrationId);
  void setLastTriggerHealthCheck(const std::string& integrationId, SysTime at);
  // Keyed by "<integration id>:<source table>".
  std::optional<std::int64_t> lastHeldWatermark(const std::string& key);
  void setLastHeldWatermark(const std::string& key, std::optional<std::int64_t> watermark);

 private:
  Result<> migrateSyncControlTable();
  void sanitizeExternalIds(erp::DB& erp, TriggerInstallReport& report);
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
  Clock now_;
  SyncQueue queue_;
  InitialLoaders loaders_;
  PictureQueue pictures_;

  std::mutex lastTriggerHealthCheckMu_;
  std::map<std::string, SysTime> lastTriggerHealthCheck_;
  std::mutex heldWatermarkMu_;
  std::map<std::string, std::int64_t> lastHeldWatermark_;
};

}  // namespace livanto
