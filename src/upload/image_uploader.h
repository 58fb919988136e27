#pragma once
// The picture uploader: works off `image_uploads` in the background. At once and
// then every 30 seconds (missed ticks dropped) it takes up to 10 due jobs, reads
// each picture through the source its integration's settings select, and posts
// the bytes to the central service under the integration's worker identity:
// POST <APIBaseURL>/api/workers/<WorkerID>/images/<guid>, the source's
// Content-Type, the worker headers, 30 s, redirects never followed. Only a 2xx
// answer to that POST marks the job done.
//
// A failed try is retried after 30 s, 2, 5 and 15 minutes; the fifth failure
// stops the job ("max_retries: <reason>"; a missing picture stops with its
// "not_found: ..." reason). An integration that exists but has no usable
// configuration ("no_config", "config_incompleta", "source_idle") spends no try:
// all its due jobs wait 15 minutes with that reason. The worker key is never logged.
//
// Threads: Start runs the loop on a thread of its own, stopped and joined by Stop
// or the destructor; a stop cuts a fetch or upload short (within about a second)
// and the cut job records nothing. processBatch may also be called on the
// caller's thread (tests, benchmarks) while the loop is not running. Stats is
// safe from any thread. The store is leased per statement, never across a fetch
// or an upload.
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

#include "base/dispatcher.h"
#include "base/error.h"
#include "base/ticker.h"
#include "base/time_util.h"
#include "upload/image_upload_config.h"
#include "capture/picture_queue.h"

namespace livanto {

class HttpClient;
class Logger;
class Store;

struct ImageUploaderDeps {
  Store& store;
  Logger& logger;
  const HttpClient& http;
  ImageUploadResolver resolver;
  // True when the integration exists, and also when that cannot be told: only
  // jobs of a deleted integration spend their tries on a missing configuration.
  std::function<bool(std::string_view integrationID)> integrationExists;
  std::shared_ptr<Ticker> ticker;  // default: every 30 s, from Start
  std::function<SysTime()> now;    // default: the system clock
};

class ImageUploader : public Dispatcher {
 public:
  static constexpr std::chrono::seconds kPeriod{30};
  static constexpr int kBatchLimit = 10;
  static constexpr std::chrono::seconds kUploadTimeout{30};
  static constexpr std::chrono::minutes kDeferral{15};
  static constexpr std::chrono::minutes kIdleLogEvery{5};
  static constexpr std::chrono::hours kIdleWarnEvery{1};
  // The waits after the first to fourth failed try; its length is also the
  // highest retry count that still gets a try.
  static constexpr std::chrono::seconds imageRetryDelays[] = {std::chrono::seconds(30), std::chrono::minutes(2),
                                                              std::chrono::minutes(5), std::chrono::minutes(15)};
  static constexpr int kMaxRetryCount = 4;

  explicit ImageUploader(ImageUploaderDeps deps);
  ~ImageUploader() override;
  ImageUploader(const ImageUploader&) = delete;
  ImageUploader& operator=(const ImageUploader&) = delete;

  // Starts the loop: a batch at once, then one per tick. Does nothing once
  // started or stopped.
  void Start() override;
  // Ends the loop and joins it; later Starts do nothing.
  void Stop();

  // The queue's counts; the store's error when they cannot be read.
  Result<QueueStats> Stats();
  // The counts, four zeros when they cannot be read.
  QueueStats queueCounts();
  // One batch: up to 10 due jobs, one after the other, each only while `stop`
  // has not been requested.
  void processBatch(std::stop_token stop = {});

 private:
  enum class Outcome { Done, Retried, Deferred, Cut };
  void loop(std::stop_token stop);
  Outcome processOne(const ImageJob& job, std::stop_token stop);
  // The try is spent (retry or stop), or, for an integration that still exists,
  // all its due jobs wait kDeferral with the reason.
  Outcome deferOrRetry(const ImageJob& job, std::string_view reason);
  void scheduleRetry(const ImageJob& job, const std::string& reason);
  void markStopped(const std::string& guid, const std::string& reason);
  void warnIdle(const std::string& integrationID, std::string_view reason);
  void maybeLogIdle(const QueueStats& counts);

  ImageUploaderDeps d_;
  PictureQueue queue_;
  std::mutex mu_;  // guards the two fields below
  std::map<std::string, SysTime> lastIdleWarn_;
  std::optional<SysTime> lastIdleLog_;
  std::mutex startMu_;
  bool stopped_ = false;
  std::jthread loop_;
};

}  // namespace livanto
