#pragma once
// How a reader joins the engine and the poll tick: its initial loader becomes the
// entity's QueueInitialLoad entry, and for entities without a change poll the same
// loader is the tick's full pull (run through pollFullEntity). Both run with the
// poller's reader env. Called while the agent is assembled, before any tick.
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

class CDCEngine;
class ChangePoller;

using EnvLoader = Result<> (*)(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);

// QueueInitialLoad `entityType` runs `loader`.
void registerInitialLoader(CDCEngine& engine, ReaderEnv& env, std::string_view entityType, EnvLoader loader);
// The above, and the poll step `entityType` as the full pull of `loader`.
void registerFullPullReader(CDCEngine& engine, ChangePoller& poller, std::string_view entityType, EnvLoader loader);

}  // namespace livanto
