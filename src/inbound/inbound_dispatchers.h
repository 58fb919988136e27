#pragma once
// The three inbound dispatchers. Each keeps its workers running for exactly the
// integrations that qualify — status exactly "active" and worker credentials with
// a key — and stops them all while an update is mandatory:
//   SalesPullerDispatcher     every 30 s: the order puller (with its ERP order
//                             writer) and the invoice confirmation, which share
//                             one ERP handle;
//   CustomerPusherDispatcher  every 60 s: the customer pusher;
//   ChannelPusherDispatcher   every 30 s: the channel pusher.
// Every worker set opens its own ERP handle, so a qualifying integration holds
// three. A set is started again when the credentials, the connection's settings
// or the integration's database changed since it started, and when one of its
// workers ended on its own (a failure, an exception): that worker's end is logged
// and the next pass starts a fresh set. A cancelled set is always waited for
// before its successor starts, so two workers never take the same batch.
//
// Each dispatcher's pass holds its own lock from the cancellations to the last
// start (ERP opening included); the three never wait for each other. reconcile()
// may be called from any thread (tests tick it directly); Start() runs it on the
// dispatcher's own thread at once and then on every ticker wake-up. The destructor
// stops the loop and every worker and waits for them.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/connection_registry.h"
#include "base/dispatcher.h"
#include "erp/erp.h"
#include "base/error.h"
#include "store/integration_registry.h"
#include "base/ticker.h"
#include "central/update_state.h"
#include "central/worker_credentials.h"

namespace livanto {
class Logger;
class Store;
}  // namespace livanto

namespace livanto::inbound {

using ErpOpener = std::function<Result<std::shared_ptr<erp::DB>>(const Connection&, std::string_view database)>;

struct InboundDeps {
  Store& store;
  Logger& logger;
  IntegrationManager& integrations;
  ConnectionManager& connections;
  WorkerCredentials& credentials;
  const UpdateState& updates;
  ErpOpener openERP;               // default: openClientConnection
  std::shared_ptr<Ticker> ticker;  // default: every period of the dispatcher
};

// The base URL the workers use: the stored one, else the local central service.
std::string workerBaseURL(const Credentials& c);

// The running workers of one integration: threads that share one stop request and
// the resources they were built with. Owned by its dispatcher.
class WorkerSet {
 public:
  WorkerSet(Logger& logger, std::string logPrefix) : logger_(logger), prefix_(std::move(logPrefix)) {}
  ~WorkerSet();  // requests the stop and waits
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;

  // Keeps `r` alive until every thread has ended.
  void keep(std::shared_ptr<void> r) { kept_.push_back(std::move(r)); }
  // Runs `body` on a thread of its own. An end other than the stop (an error or
  // an exception) is logged at warn as "<prefix> <who> encerrou com erro: <cause>".
  void spawn(std::string who, std::function<Result<>(std::stop_token)> body);

  void requestStop() { stop_.request_stop(); }
  std::stop_token token() const { return stop_.get_token(); }
  void join();
  // True when some worker has ended although no stop was requested.
  bool endedOnItsOwn() const;
  bool allEnded() const;

  std::string fingerprint;

 private:
  struct Shared {
    std::atomic<int> ended{0};
  };
  Logger& logger_;
  std::string prefix_;
  std::stop_source stop_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<void>> kept_;
};

class InboundDispatcher : public Dispatcher {
 public:
  ~InboundDispatcher() override;

  void Start() override;
  // Ends the loop (the workers keep running); for tests and shutdown.
  void Stop();
  // One pass: the update gate, the wanted set, cancellations, restarts, starts.
  void reconcile();

  // Integration ids with a worker set, sorted (tests, diagnostics).
  std::vector<std::string> running() const;

 protected:
  struct Spec {
    std::string tag;   // "[SalesLoop]"
    std::string noun;  // "puller" or "pusher"
    std::chrono::seconds period;
    bool wrapLookups;  // integration/connection failures wrapped as the ERP failure
  };
  InboundDispatcher(InboundDeps deps, Spec spec);

  // Builds and starts the workers of one integration on its open ERP handle,
  // logging their start lines; nothing here can fail.
  virtual std::unique_ptr<WorkerSet> launch(const std::string& integrationID, const Credentials& creds,
                                            std::shared_ptr<erp::DB> erp) = 0;

  InboundDeps d_;
  Spec spec_;

 private:
  void loop(std::stop_token st);
  // Nothing (and no set) when the integration has no usable credentials.
  Result<std::unique_ptr<WorkerSet>> start(const std::string& integrationID);
  // What a running set was built from; nullopt when it cannot be read now.
  std::optional<std::string> currentFingerprint(const Integration& integ);
  // Cancels a running set and keeps it until it has ended (mu_ held).
  void retire(const std::string& id);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<WorkerSet>> running_;
  // Cancelled sets still finishing, waited for before a successor starts.
  std::map<std::string, std::unique_ptr<WorkerSet>> retiring_;
  std::jthread loop_;
};

class SalesPullerDispatcher : public InboundDispatcher {
 public:
  explicit SalesPullerDispatcher(InboundDeps deps);
  // The loop may be inside launch(): it ends before this part of the object goes.
  ~SalesPullerDispatcher() override { Stop(); }

 protected:
  std::unique_ptr<WorkerSet> launch(const std::string& integrationID, const Credentials& creds,
                                    std::shared_ptr<erp::DB> erp) override;
};

class CustomerPusherDispatcher : public InboundDispatcher {
 public:
  explicit CustomerPusherDispatcher(InboundDeps deps);
  // The loop may be inside launch(): it ends before this part of the object goes.
  ~CustomerPusherDispatcher() override { Stop(); }

 protected:
  std::unique_ptr<WorkerSet> launch(const std::string& integrationID, const Credentials& creds,
                                    std::shared_ptr<erp::DB> erp) override;
};

class ChannelPusherDispatcher : public InboundDispatcher {
 public:
  explicit ChannelPusherDispatcher(InboundDeps deps);
  // The loop may be inside launch(): it ends before this part of the object goes.
  ~ChannelPusherDispatcher() override { Stop(); }

 protected:
  std::unique_ptr<WorkerSet> launch(const std::string& integrationID, const Credentials& creds,
                                    std::shared_ptr<erp::DB> erp) override;
};

}  // namespace livanto::inbound
