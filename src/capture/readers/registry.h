#pragma once
// Wires the readers into the engine and the poll tick: each entity's initial
// loader into InitialLoaders::QueueInitialLoad, and its poll step (change poll, or the
// loader as a full re-read) into ChangePoller::pollSteps, plus the deletion drain.
// Called once while the agent is assembled, before the first tick; the readers run
// with the poller's ReaderEnv, which must outlive both.
namespace livanto {

class CDCEngine;
class ChangePoller;

void registerReaders(CDCEngine& engine, ChangePoller& poller);

}  // namespace livanto
