#pragma once
// The heartbeat loop: once at start and then every 60 s it tells the central
// service, for every worker with a key (whatever the integration's status, even
// for rows whose integration is gone), that the agent is alive. The reply's
// worker status is mirrored into the credentials row; its update information is
// published process-wide and may start an automatic self-update.
//
// Each heartbeat runs on a thread of its own that the dispatcher owns, at most
// 10 at once; a tick with more workers waits for free slots, so a slow central
// service delays the later workers of a tick but never blocks a heartbeat that
// has its slot. Stop cancels the heartbeats in flight. A worker is marked "offline" from its third consecutive transport
// failure; any reply clears its count. The key is never logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/dispatcher.h"
#include "base/thread_set.h"
#include "base/ticker.h"
#include "base/time_util.h"
#include "central/update_state.h"

namespace livanto {

class HttpClient;
class Logger;
class Store;
class WorkerCredentials;
namespace platform {
class MachineIdentity;
}

struct HeartbeatDeps {
  Store& store;
  Logger& logger;
  WorkerCredentials& credentials;
  platform::MachineIdentity& machine;
  UpdateState& updates;
  const HttpClient& http;
  // The Server's maybeAutoUpdate: asks the self-updater to install when the
  // central service allows it. Called with every update object received.
  std::function<void(const UpdateState::Info&)> maybeAutoUpdate;
  std::shared_ptr<Ticker> ticker;  // default: every 60 s
  SysTime startedAt = std::chrono::system_clock::now();
  int maxInFlight = 10;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);  // per heartbeat, whole exchange
};

class HeartbeatDispatcher : public Dispatcher {
 public:
  static constexpr std::chrono::seconds kPeriod{60};
  static constexpr int kOfflineAfter = 3;

  explicit HeartbeatDispatcher(HeartbeatDeps deps);
  // Stops the loop, cancels the heartbeats in flight and joins them.
  ~HeartbeatDispatcher() override;

  // Starts the loop thread: a tick at once, then one per ticker wake-up.
  void Start() override;
  // Ends the loop and cancels the heartbeats in flight (their calls end as
  // transport failures within about a second); later ticks send nothing.
  void Stop();

  struct Worker {
    std::string integrationID;
    std::int64_t workerID = 0;
    std::string apiKey;
    std::string baseURL;
    std::string description;
  };

  // Lists the workers and starts their heartbeats; returns once every one has
  // been started (up to 10 may still be running).
  void tick();
  void sendHeartbeat(const Worker& w);
  // Joins every heartbeat started so far (tests, shutdown).
  void waitIdle();

  int recordFailure(const std::string& integrationID);
  void resetFailure(const std::string& integrationID);

  // "gcc <version>": the run time the agent was built with.
  static std::string runtimeVersion();

 private:
  void loop(std::stop_token stop);
  void markStatus(const std::string& integrationID, const std::string& status);
  std::vector<Worker> listWorkers();
  nlohmann::json body(const Worker& w) const;
  void onAccepted(const Worker& w, const nlohmann::json& reply);

  HeartbeatDeps d_;
  std::counting_semaphore<> sem_;
  std::mutex failMu_;
  std::map<std::string, int> failCounts_;

  std::stop_source stop_;  // cancels the central calls at Stop
  ThreadSet flights_;      // one thread per heartbeat in flight

  std::jthread loop_;
};

}  // namespace livanto
