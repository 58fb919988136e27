#pragma once
// InitialLoaders: the full extract of each entity type, by the type's exact name.
// The reader of each entity registers its loader once at assembly; the runs, the
// nightly resync and the sync routes dispatch through QueueInitialLoad. Safe from
// any thread: the table is guarded, and a loader runs outside the guard.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "capture/sync_queue.h"
#include "base/error.h"

namespace livanto {

class Logger;
namespace erp {
class DB;
}

// The full extract of one entity type into the queue for one integration.
using InitialLoader =
    std::function<Result<>(erp::DB& erp, const std::string& integrationId, const QueueContext& ctx)>;

class InitialLoaders {
 public:
  explicit InitialLoaders(Logger& logger) : logger_(logger) {}

  // Registers (or replaces) the loader of one of the entity types.
  void Register(const std::string& entityType, InitialLoader loader);
  // True when a reader has registered the loader of this entity type.
  bool Has(const std::string& entityType);
  // The full extract of one entity type. `tableName` only serves the log line. An
  // unknown name fails with "unknown entity type: <name>"; a known entity whose
  // reader is not registered fails with "initial load not implemented for <name>".
  // With `ctx.replace` the entity's rows are replaced in the loader's transaction.
  Result<> QueueInitialLoad(const std::string& integrationId, erp::DB& erp, const std::string& entityType,
                            const std::string& tableName, const QueueContext& ctx = {});

 private:
  Logger& logger_;
  std::mutex mu_;
  std::map<std::string, InitialLoader> loaders_;
};

}  // namespace livanto
