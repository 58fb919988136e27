#pragma once
// The reader registry: the one place that binds each entity type of the entity
// table (entity_types.h) to its reader. It stands above every reader, and no
// reader or lower part of capture includes it. For each type it registers the
// initial loader with the engine (InitialLoaders::QueueInitialLoad) and the tick
// step with the poller: the type's own change poll, or for a type that is re-read
// whole its loader as the full pull (ChangePoller::pollFullEntity). Both run with
// the poller's ReaderEnv, which must outlive the engine's and the poller's use of
// them. Called while the agent is assembled, before any tick.
#include <initializer_list>
#include <string_view>

namespace livanto {

class CDCEngine;
class ChangePoller;

// Every entity type's reader, and the deletion drain as the tick's last step.
void registerReaders(CDCEngine& engine, ChangePoller& poller);

// Only the readers of these entity types (a test that works a few of them); a
// name that is no entity type registers nothing.
void registerReaders(CDCEngine& engine, ChangePoller& poller, std::initializer_list<std::string_view> entityTypes);

}  // namespace livanto
