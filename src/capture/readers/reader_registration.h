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
struct EntityType;

// `loader` as the engine's InitialLoader: each call runs on a copy of `env` that
// carries the call's context. A replacing call whose loader opened no writer (it
// found nothing to queue) still removes the entity's old rows.
InitialLoader bindLoader(ReaderEnv& env, std::string_view entityType,
                         std::function<Result<>(ReaderEnv&, std::string_view, erp::Querier&)> loader);

// The entity type's loader into InitialLoaders::QueueInitialLoad, and its tick step
// (its change poll, or its loader as the full pull) into the poller, as the
// entity table gives them. A name that is no entity type registers nothing.
void registerEntityReader(CDCEngine& engine, ChangePoller& poller, const EntityType& type);
void registerEntityReader(CDCEngine& engine, ChangePoller& poller, std::string_view entityType);

}  // namespace livanto
