/*
 * Turns a reader's load function into a loader that the engine can call, and registers it under
 * the entity's name. The same bound loader also serves the poller when the type has no poll
 * function of its own.
 */
#include "capture/readers/reader_registration.h"

#include "capture/cdc_engine.h"
#include "capture/entity_types.h"
#include "capture/poll_changes.h"

namespace livanto {

InitialLoader bindLoader(ReaderEnv& env, std::string_view entityType,
                         std::function<Result<>(ReaderEnv&, std::string_view, erp::Querier&)> loader) {
  return [&env, entity = std::string(entityType), loader = std::move(loader)](
             erp::DB& erp, const std::string& integrationId, const QueueContext& ctx) -> Result<> {
    // The context goes into a copy, so it does not leak into the shared env. That env is held by
    // reference and must outlive the loader.
    ReaderEnv call = env;
    call.ctx = ctx;
    if (auto r = loader(call, integrationId, erp); !r) return r;
    // The flag is read from the copy after the loader ran, so a change the loader made to it
    // counts.
    if (call.ctx.replace) {
      if (auto n = call.queue.ClearQueueForEntity(integrationId, entity); !n) return fail(n.error());
    }
    return {};
  };
}

void registerEntityReader(CDCEngine& engine, ChangePoller& poller, const EntityType& type) {
  InitialLoader loader = bindLoader(poller.env(), type.name, type.load);
  engine.loaders().Register(std::string(type.name), loader);
  if (type.poll) {
    poller.SetStep(type.name, [&poller, poll = type.poll](std::string_view integrationId, erp::DB& erp,
                                                          const Since& since) {
      return poll(poller, integrationId, erp, since);
    });
  } else {
    poller.SetFullReRead(type.name, std::move(loader));
  }
}

void registerEntityReader(CDCEngine& engine, ChangePoller& poller, std::string_view entityType) {
  if (const EntityType* type = findEntityType(entityType)) registerEntityReader(engine, poller, *type);
}

}  // namespace livanto
