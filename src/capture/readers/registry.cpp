#include "capture/readers/registry.h"

#include "capture/deletion_drain.h"
#include "capture/entity_types.h"
#include "capture/poll_changes.h"
#include "capture/readers/reader_registration.h"

namespace livanto {

void registerReaders(CDCEngine& engine, ChangePoller& poller) {
  for (const auto& type : entityTypes()) registerEntityReader(engine, poller, type);
  poller.SetStep(kDeletionDrainStep, [&engine](std::string_view integrationId, erp::DB& erp, const Since&) {
    return drainQuarnDeletionLog(engine, integrationId, erp);
  });
}

}  // namespace livanto
