/*
 * Keeps one loader per entity type name and runs the one asked for, with the mutex guarding only
 * the map. Register fills the map, and QueueInitialLoad checks the request, looks up the loader
 * and returns its result.
 */
#include "capture/initial_loaders.h"

#include "capture/entity_types.h"
#include "base/logger.h"

namespace livanto {

void InitialLoaders::Register(const std::string& entityType, InitialLoader loader) {
  std::lock_guard lk(mu_);
  loaders_[entityType] = std::move(loader);
}

// An empty function stored under the name counts as not registered, as it does in
// QueueInitialLoad.
bool InitialLoaders::Has(const std::string& entityType) {
  std::lock_guard lk(mu_);
  auto it = loaders_.find(entityType);
  return it != loaders_.end() && it->second;
}

Result<> InitialLoaders::QueueInitialLoad(const std::string& integrationId, erp::DB& erp,
                                          const std::string& entityType, const std::string& tableName,
                                          const QueueContext& ctx) {
  if (integrationId.empty()) return fail("QueueInitialLoad: integrationID é obrigatório");
  logger_.info("Starting initial load for {} from table {} (integration={})", entityType, tableName, integrationId);
  if (!findEntityType(entityType)) return fail(errorf("unknown entity type: {}", entityType));
  InitialLoader loader;
  {
    std::lock_guard lk(mu_);
    auto it = loaders_.find(entityType);
    // Copied so that it can run after the lock is released: a long extract then blocks no other
    // lookup, and a Register meanwhile cannot destroy it.
    if (it != loaders_.end()) loader = it->second;
  }
  // Never a silent success: an entity whose reader is missing must not look loaded.
  if (!loader) return fail(errorf("initial load not implemented for {}", entityType));
  return loader(erp, integrationId, ctx);
}

}  // namespace livanto
