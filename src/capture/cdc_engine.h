#pragma once
// CDCEngine: the change-capture engine. It owns the local tables of change capture
// (the queue `sync_queue`, `sync_control`, the deletion watermarks, the picture
// queue and the nightly resync runs) and is handed an open ERP handle by the
// caller of every operation that reads the ERP; it never keeps one.
//
// Every operation leases the store's one connection for its own statements, so it
// may be called from any thread but never while the caller holds a lease or a
// Transaction (it would wait for itself); the upload selection and the queue
// views read on a read connection instead and never wait for a writer. Operations that take a
// `SQLite::Database&` run inside the caller's transaction instead.
//
// The full extract of each entity type is done by a loader that the reader of
// that entity registers (RegisterInitialLoader); the engine dispatches to it by
// the entity type's exact name.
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
#include "capture/sync_queue.h"
#include "base/error.h"
#include "base/time_util.h"

namespace SQLite {
class Database;
class Statement;
}

namespace livanto {

class Logger;
class Store;
struct TriggerInstallReport;
namespace erp {
class DB;
}

// The full extract of one entity type into the queue for one integration.
using InitialLoader =
    std::function<Result<>(erp::DB& erp, const std::string& integrationId, const QueueContext& ctx)>;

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

  // Registers (or replaces) the loader of one of the entity types.
  void RegisterInitialLoader(const std::string& entityType, InitialLoader loader);
  // True when a reader has registered the loader of this entity type.
  bool hasInitialLoader(const std::string& entityType);
  // The full extract of one entity type. `tableName` only serves the log line. An
  // unknown name fails with "unknown entity type: <name>"; a known entity whose
  // reader is not registered fails with "initial load not implemented for <name>".
  // With `ctx.replace` the entity's rows are replaced in the loader's transaction.
  Result<> QueueInitialLoad(const std::string& integrationId, erp::DB& erp, const std::string& entityType,
                            const std::string& tableName, const QueueContext& ctx = {});

  // Puts a picture into the upload queue (a guid already queued is left alone),
  // through `tx` when given so it commits with the caller's rows. Does nothing for an
  // empty guid, table or integration; a failure is only logged at warn level.
  void queueImageUpload(SQLite::Database* tx, std::string_view integrationId, std::string_view table,
                        std::string_view guid);

  // queueImageUpload on one caller's transaction through one insert, prepared at
  // its first picture, for every picture of a reader call. Destroy it before the
  // transaction ends; a failed preparation is that picture's warning and is tried
  // again at the next.
  class ImageUploadWriter {
   public:
    ImageUploadWriter(CDCEngine& engine, SQLite::Database& tx);
    ImageUploadWriter(ImageUploadWriter&&) noexcept;
    ~ImageUploadWriter();
    void put(std::string_view integrationId, std::string_view table, std::string_view guid);

   private:
    CDCEngine* engine_;
    SQLite::Database* db_;
    std::unique_ptr<SQLite::Statement> insert_;
  };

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

  std::mutex loadersMu_;
  std::map<std::string, InitialLoader> loaders_;

  std::mutex lastTriggerHealthCheckMu_;
  std::map<std::string, SysTime> lastTriggerHealthCheck_;
  std::mutex heldWatermarkMu_;
  std::map<std::string, std::int64_t> lastHeldWatermark_;
};

}  // namespace livanto
