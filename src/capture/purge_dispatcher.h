#pragma once
// The retention purge: a pass at once and then every hour removes the completed
// queue rows inserted more than 7 days ago and, when that succeeded, the nightly
// resync records started more than 90 days ago. Ages are counted by SQLite's own
// clock against the stored UTC defaults, so neither the agent's clock nor its
// time zone matters. A failed delete is logged at warn level and tried again at
// the next pass; the nightly records wait for a pass whose queue purge succeeds.
// Works on the local store only, for all integrations, and is not paused by a
// mandatory update.
//
// Threads: Start runs the loop on a thread of its own; the destructor stops it and
// joins (a pass under way ends its current statement first).
#include <memory>
#include <stop_token>
#include <thread>

#include "base/dispatcher.h"
#include "base/ticker.h"

namespace livanto {

class CDCEngine;
class Logger;
class Store;

struct PurgeDeps {
  Logger& log;
  Store& store;
  CDCEngine& cdc;
  std::shared_ptr<Ticker> ticker;  // default: every hour
};

class PurgeDispatcher : public Dispatcher {
 public:
  static constexpr int kQueueRetentionDays = 7;
  static constexpr int kNightlyRetentionDays = 90;

  explicit PurgeDispatcher(PurgeDeps deps);
  ~PurgeDispatcher() override;

  void Start() override;
  void Stop();
  // One pass.
  void runOnce();

 private:
  void loop(std::stop_token st);

  PurgeDeps d_;
  std::jthread loop_;
};

}  // namespace livanto
