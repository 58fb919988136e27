#pragma once
// Registers every entity reader with the engine (the loaders of QueueInitialLoad)
// and with the poller (the steps of the poll tick). Called once while the agent is
// assembled, before the first tick or initial load; the readers run with the
// poller's env, which must outlive both.
namespace livanto {

class CDCEngine;
class ChangePoller;

void registerAllReaders(CDCEngine& engine, ChangePoller& poller);

}  // namespace livanto
