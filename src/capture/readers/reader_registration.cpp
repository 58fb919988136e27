#include "capture/readers/reader_registration.h"

#include "capture/cdc_engine.h"
#include "capture/poll_changes.h"

namespace livanto {

namespace {

InitialLoader bind(ReaderEnv& env, EnvLoader loader) {
  return [&env, loader](erp::DB& erp, const std::string& integrationId) { return loader(env, integrationId, erp); };
}

}  // namespace

void registerInitialLoader(CDCEngine& engine, ReaderEnv& env, std::string_view entityType, EnvLoader loader) {
  engine.RegisterInitialLoader(std::string(entityType), bind(env, loader));
}

void registerFullPullReader(CDCEngine& engine, ChangePoller& poller, std::string_view entityType, EnvLoader loader) {
  registerInitialLoader(engine, poller.env(), entityType, loader);
  poller.SetFullReRead(entityType, bind(poller.env(), loader));
}

}  // namespace livanto
