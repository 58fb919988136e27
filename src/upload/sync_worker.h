#pragma once
// The uploader: the one consumer of the local change queue. Every 10 seconds it
// serves each active integration (and the rows without one, under "default") on
// its own: it takes up to `batchSize` of that integration's queued rows, groups
// them by entity type and posts each group to the central service as one
// sync-data request with the integration's worker credentials. An accepted group
// (a 2xx answer to the POST itself; redirects are never followed) is marked
// completed in one transaction with its sync_control row; a failed group is
// marked "error". Only a refusal of the rows (a 4xx other than 401/403/429)
// counts a try toward the limit of 3; a row whose data is not JSON fails alone
// and counts its try.
//
// Pace. A backlog drains at the central service's own pace: when an
// integration's turn took a full batch and the central service accepted every
// group it was sent, its next batch goes out at once, not at the next firing.
// Every request is made from one thread, one at a time, so an integration never
// has two in flight and a slow central service sets the pace. Any failure,
// refusal or outage returns the integration to the firings (and its wait). While
// one drains, every other integration that did not fail takes its turn between
// its batches, so a large activation never starves a small one.
//
// Fairness: one integration's rows never wait behind another's. An integration
// without credentials is parked (its rows are not even selected) until
// credentials exist. One whose send failed for an outage (no answer, 5xx,
// 401/403, a redirect) stops for that tick and waits 30 s, doubling to 5 minutes
// while the outage lasts, while the others go on at the next tick; its rows stay
// retryable without a try counted. A 429 is a pause the central service asks
// for: the rows keep their tries and the integration waits the answer's
// Retry-After (seconds or an HTTP date, at most 5 minutes; 30 s without a
// readable one), then goes on as after an outage.
//
// The local store failing (a full disk, an I/O error) is no outage and waits for
// nothing: the integration's turn ends, its rows untouched, and the next tick
// tries again. A batch the central service accepted but the store could not
// record as delivered is held in memory and recorded first at the integration's
// next turn, before anything more is sent: its rows are not posted again. Those
// failures are told a line a minute ("[SyncWorker] ...", store_fault_log.h).
//
// Threads: Start runs the loop on its own thread; tick() runs one firing's pass
// on the caller's thread (tests), which never goes on to the next batch by
// itself. Passes never overlap (a pass holds the worker's own tick lock, which
// nothing else takes). The setters must be called before Start.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capture/sync_queue.h"
#include "base/dispatcher.h"
#include "base/error.h"
#include "base/event_broadcaster.h"
#include "base/ticker.h"
#include "central/worker_credentials.h"
#include "store/store_fault_log.h"
#include "upload/sync_metrics.h"

namespace livanto {

class CentralWorkerAPI;
class HttpClient;
class Logger;
class SyncLogger;

// WorkerCredentials::LoadByIntegration in the agent: nullopt when the integration
// is not enrolled, an error when the credentials cannot be read.
using CredentialLookup = std::function<Result<std::optional<Credentials>>(std::string_view integrationId)>;
// Stamps the integration's last upload time (the next poll's cursor).
using LastSyncUpdater = std::function<Result<>(std::string_view integrationId)>;

// What the initial-load run tracker learns from the uploader.
class UploadRunHook {
 public:
  virtual ~UploadRunHook() = default;
  // After every group: (rows, 0) when accepted, (0, rows) when failed.
  virtual void onBatchProcessed(std::string_view integrationId, std::string_view entityType, std::int64_t sent,
                                std::int64_t failed) = 0;
  // The registered run's id, or "" when none.
  virtual std::string activeRunID(std::string_view integrationId) = 0;
};

// What the uploader is configured with (read at start by the process configuration).
struct UploadSettings {
  int batchSize = 500;     // rows taken per integration and tick
  std::string centralURL;  // for credentials without a URL; empty means kDefaultCentralURL
};

// The URL without any "user:password@" part.
std::string stripURLUserInfo(std::string_view url);

class SyncWorker : public Dispatcher {
 public:
  static constexpr std::chrono::seconds kPeriod{10};
  static constexpr int kTries = 4;
  static constexpr std::chrono::seconds kTryTimeout{30};
  static constexpr std::chrono::seconds kOutageFirstWait{30};
  static constexpr std::chrono::seconds kOutageMaxWait{300};
  static constexpr std::chrono::seconds kThrottleDefaultWait{30};  // a 429 without a readable Retry-After
  static constexpr std::chrono::seconds kThrottleMaxWait{300};

  SyncWorker(Logger& logger, SyncQueue& queue, const HttpClient& http, CredentialLookup credentials,
             LastSyncUpdater updateLastSync, UploadSettings settings = {});
  ~SyncWorker() override;
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;

  // Events emitted before this is called are dropped (a NoopBroadcaster stands in).
  // Safe while the loop runs: the assembly may swap in the dashboard's feed later.
  void SetEventBroadcaster(std::shared_ptr<EventBroadcaster> events);
  void SetSyncLogger(SyncLogger* syncLogger);
  void SetRunHook(UploadRunHook* hook);
  // Test seams: the wait before a retry (empty: the real one, which Stop cuts
  // short), the clock whose nanoseconds pick the jitter of that wait, and the
  // monotonic clock of the outage waits.
  void SetSleeper(std::function<void(std::chrono::nanoseconds)> sleep);
  void SetClock(std::function<std::chrono::system_clock::time_point()> now);
  void SetMonotonicClock(std::function<std::chrono::steady_clock::time_point()> now);
  // The loop's wake-up (empty: every 10 s from Start).
  void SetTicker(std::shared_ptr<Ticker> ticker);

  int batchSize() const { return batchSize_; }
  SyncMetrics& GetMetrics() { return metrics_; }

  // Starts the loop (first tick after 10 s); a second call does nothing.
  void Start() override;
  // Rows were queued that should not wait for the next firing (a run's load has
  // ended): the loop's next round begins at once, or right after the one under
  // way.
  void WakeNow();
  // Ends the loop and joins it; also done by the destructor. A central call or a
  // retry wait in progress (on the loop or in a tick() on another thread) is cut
  // short: its rows stay queued, no try counted.
  void Stop();
  // One firing's pass over the integrations (each serves one batch); fails when
  // the queue cannot be read (the other integrations are still served).
  Result<> tick();

  // The wait before try k (2..4) for the clock reading `nowNanos`.
  static std::chrono::nanoseconds retryWait(int k, std::int64_t nowNanos);

 private:
  // What the central service made of a batch it accepted.
  struct Delivery {
    std::string syncId;
    bool retried = false;  // accepted only after a retry
    SyncControl control;   // the entity's control row the batch was sent under
    bool initialLoad() const { return !control.InitialLoadDone; }
  };
  // How a group's turn ended, for the integration's turn: accepted (and marked,
  // or not: then it goes out again at a firing), refused, nothing sent (every row
  // broken), an outage, a 429, or the store failed.
  enum class Sent { Accepted, AcceptedUnmarked, Refused, NotSent, Outage, Throttled, StoreFailed };
  // How an integration's turn ended, for the pace of its next one: a full batch
  // accepted whole (the next at once), caught up (its turn in every round), or
  // failed (its next turn at a firing).
  enum class Turn { AtOnce, Caught, Held };
  // A delivered batch the store did not take as completed yet.
  struct Unrecorded {
    std::vector<std::int64_t> ids;
    SyncControl control;
  };
  struct OutageWait {
    std::chrono::steady_clock::duration wait{};
    std::chrono::steady_clock::time_point until{};
  };
  void loop(std::stop_token st);
  void waitBeforeRetry(std::chrono::nanoseconds d);
  // One pass: at a firing every integration; between firings (a backlog
  // draining) those whose last turn did not fail.
  Result<> round(bool firing);
  // Some integration's last turn took a full batch accepted whole.
  bool draining();
  // One integration's turn ("" = rows without one); fails when its rows cannot be read.
  Result<Turn> serveIntegration(const std::string& key);
  // The turn's rows, group by group in the upload order.
  Turn serveGroups(const std::string& integrationId, const Credentials& creds,
                   const std::vector<SyncQueueItem>& items);
  // The integration's credentials into `out`, or `out` left empty when the turn
  // ends here: they cannot be read (an outage wait, or the store fault log), or
  // there are none (parked). Fails only when the parked rows cannot be read.
  Result<> credentialsFor(const std::string& key, const std::string& integrationId, std::optional<Credentials>& out);
  // The turn's "[SYNC]" lines: a count per entity type, then each row at debug level.
  void logPendingItems(const std::vector<SyncQueueItem>& items);
  // Starts or doubles the integration's outage wait; the wait now running.
  std::chrono::steady_clock::duration noteOutage(const std::string& integrationId);
  // Records the integration's held batch, if any; false while the store still
  // cannot (the turn then ends).
  bool recordHeldBatch(const std::string& integrationId);
  // One entity type's rows: those that can be sent are sent, then settled.
  Sent serveEntityBatch(const std::string& integrationId, const std::string& entityType, const Credentials& creds,
                        const std::vector<const SyncQueueItem*>& rows);
  // Marks the rows whose data is not JSON as failed (a try counted); the rest.
  std::vector<const SyncQueueItem*> setAsideBrokenRows(const std::string& integrationId,
                                                       const std::string& entityType,
                                                       const std::vector<const SyncQueueItem*>& all);
  // Send: posts the rows (at least one) as one batch under the entity's control
  // row, with its tries, and gives back what came. Writes nothing but the control
  // row it may create; an error of kind kErrRowsRefused is a refusal of the rows.
  Result<Delivery> sendToCentralAPI(const std::string& integrationId, const std::string& entityType,
                                    const Credentials& creds, const std::vector<const SyncQueueItem*>& rows);
  Result<bool> postWithTries(CentralWorkerAPI& api, const std::string& url, const std::string& shownURL,
                             const std::string& entityType, std::string& body);
  // Settle: marks the rows, the control row, the metrics, the sync log and the run
  // hook by what the send gave back (`started` is when it began).
  Sent settleBatch(const std::string& integrationId, const std::string& entityType,
                   const std::vector<const SyncQueueItem*>& rows, const Result<Delivery>& sent,
                   std::chrono::steady_clock::time_point started);
  // Accepted, StoreFailed when the store could not record the delivery (the
  // batch is then held), AcceptedUnmarked when the marks failed otherwise.
  Sent onAccepted(const std::string& integrationId, const std::string& entityType,
                  const std::vector<const SyncQueueItem*>& rows, const Delivery& delivery);
  // The turn's answer to a failed read of the rows: an error, or none when the
  // store itself failed (told by the store fault log).
  Result<> pendingItemsFailed(const Error& err);
  // A bookkeeping write that failed ("mark 5 items as error"): logged at once,
  // or, when the store itself failed, told by the store fault log.
  void writeFailed(const std::string& what, const Error& err, std::int64_t rows);
  void onFailed(const std::string& integrationId, const std::string& entityType,
                const std::vector<const SyncQueueItem*>& rows, const Error& err);

  Logger& logger_;
  SyncQueue& queue_;
  const HttpClient& http_;
  CredentialLookup credentials_;
  LastSyncUpdater updateLastSync_;
  std::mutex eventsMu_;  // guards the pointer only, never held while broadcasting
  std::shared_ptr<EventBroadcaster> events_ = std::make_shared<NoopBroadcaster>();
  SyncLogger* syncLogger_ = nullptr;
  UploadRunHook* runHook_ = nullptr;
  std::function<void(std::chrono::nanoseconds)> sleep_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::function<std::chrono::steady_clock::time_point()> steadyNow_;
  const int batchSize_;
  const std::string centralURL_;
  SyncMetrics metrics_;

  std::mutex tickMu_;  // one pass at a time, whoever calls it; guards the members below
  std::map<std::string, OutageWait> outages_;  // by integration key; a 429's pause too
  std::set<std::string> atOnce_;               // their last turn took a full batch accepted whole
  std::set<std::string> held_;                 // their last turn failed: served again at a firing
  std::chrono::seconds throttleWait_{0};       // the pause the last 429 asked for
  std::set<std::string> parked_;              // integrations without credentials
  std::map<std::string, Unrecorded> unrecorded_;  // by integration key: at most one batch each
  StoreFaultLog storeFaults_;
  std::shared_ptr<Ticker> ticker_;  // given by SetTicker, else made by Start
  std::mutex loopMu_;
  std::condition_variable_any wake_;
  std::stop_source stop_;  // cancels the central call and the retry waits
  std::jthread thread_;
  bool running_ = false;
};

}  // namespace livanto
