#include "capture/readers/reader_registration.h"

#include "capture/cdc_engine.h"
#include "capture/poll_changes.h"

namespace livanto {

InitialLoader bindLoader(ReaderEnv& env, std::string_view entityType,
                         std::function<Result<>(ReaderEnv&, std::string_view, erp::Querier&)> loader) {
  return [&env, entity = std::string(entityType), loader = std::move(loader)](
             erp::DB& erp, const std::string& integrationId, const QueueContext& ctx) -> Result<> {
    ReaderEnv call = env;
    call.ctx = ctx;
    if (auto r = loader(call, integrationId, erp); !r) return r;
    if (call.ctx.replace) {
      if (auto n = call.queue.syncQueue().ClearQueueForEntity(integrationId, entity); !n) return fail(n.error());
    }
    return {};
  };
}

void registerInitialLoader(CDCEngine& engine, ReaderEnv& env, std::string_view entityType, EnvLoader loader) {
  engine.RegisterInitialLoader(std::string(entityType), bindLoader(env, entityType, loader));
}

void registerFullPullReader(CDCEngine& engine, ChangePoller& poller, std::string_view entityType, EnvLoader loader) {
  registerInitialLoader(engine, poller.env(), entityType, loader);
  poller.SetFullReRead(entityType, bindLoader(poller.env(), entityType, loader));
}

}  // namespace livanto
