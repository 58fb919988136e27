#pragma once
// A background loop of the agent (poll, heartbeat, inbound dispatchers, purge,
// reconcile, nightly resync). Start returns at once with the loop running on a
// thread of its own; a dispatcher switched off by its configuration logs its
// warning in Start and starts nothing. The destructor stops the loop and joins
// every thread it started: the Server destroys its dispatchers when the agent
// stops.
namespace livanto {

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void Start() = 0;
};

}  // namespace livanto
