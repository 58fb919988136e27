#pragma once
// How a reader joins the engine and the poll tick: its initial loader becomes the
// entity's QueueInitialLoad entry, and for entities without a change poll the same
// loader is the tick's full pull (run through pollFullEntity). Both run with the
// poller's reader env. Called while the agent is assembled, before any tick.
#include <functional>
#include <string>
#include <string_view>

#include "capture/cdc_engine.h"
#include "capture/reader_frame.h"

namespace livanto {

class CDCEngine;
class ChangePoller;

using EnvLoader = Result<> (*)(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);

// `loader` as the engine's InitialLoader: each call runs on a copy of `env` that
// carries the call's context. A replacing call whose loader opened no writer (it
// found nothing to queue) still removes the entity's old rows.
InitialLoader bindLoader(ReaderEnv& env, std::string_view entityType,
                         std::function<Result<>(ReaderEnv&, std::string_view, erp::Querier&)> loader);

// QueueInitialLoad `entityType` runs `loader`.
void registerInitialLoader(CDCEngine& engine, ReaderEnv& env, std::string_view entityType, EnvLoader loader);
// The above, and the poll step `entityType` as the full pull of `loader`.
void registerFullPullReader(CDCEngine& engine, ChangePoller& poller, std::string_view entityType, EnvLoader loader);

}  // namespace livanto
