/*
 * Drains a queue of picture jobs on one background thread: each tick takes the due jobs, fetches
 * each picture from its source and posts it to the central service. Every job tried ends as done,
 * retried, deferred with its whole integration, or cut by a stop, and the queue row carries that
 * result to later ticks. The start mutex guards starting and stopping, while a second mutex guards
 * the times that throttle the idle messages. Once stopped, an uploader cannot be started again.
 */
#include "upload/image_uploader.h"

#include <charconv>
#include <set>

#include "base/logger.h"
#include "central/central_api.h"
#include "central/http_client.h"
#include "upload/image_source.h"

namespace livanto {
namespace {

std::string withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

// queue_ is built from d_ because `deps` has already been moved from; this needs d_ to be declared
// before queue_.
ImageUploader::ImageUploader(ImageUploaderDeps deps) : d_(std::move(deps)), queue_(d_.store, d_.logger) {
  if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
  // Without this callback every integration counts as existing, so its unconfigured jobs are
  // deferred and never spend retries.
  if (!d_.integrationExists) d_.integrationExists = [](std::string_view) { return true; };
}

ImageUploader::~ImageUploader() { Stop(); }

void ImageUploader::Start() {
  std::lock_guard lk(startMu_);
  // A second Start is a no-op, and so is one after Stop, even if the loop never ran.
  if (stopped_ || loop_.joinable()) return;
  // The period is counted from the start, as a ticker made before the first batch.
  d_.ticker = tickerOr(d_.ticker, kPeriod);
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void ImageUploader::Stop() {
  // The lock is held through the join, so a callback running on the loop thread must not call
  // Start or Stop.
  std::lock_guard lk(startMu_);
  stopped_ = true;
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void ImageUploader::loop(std::stop_token stop) {
  // The first batch runs at once, before any wait. Both catches are needed because an exception
  // leaving the thread function would terminate the process.
  do {
    try {
      processBatch(stop);
    } catch (const std::exception& e) {
      d_.logger.error("[image-uploader] batch falhou: {}", e.what());
    } catch (...) {
      d_.logger.error("[image-uploader] batch falhou");
    }
  } while (d_.ticker->wait(stop));
}

Result<QueueStats> ImageUploader::Stats() { return queue_.counts(); }

QueueStats ImageUploader::queueCounts() {
  auto c = queue_.counts();
  // A failed count becomes all zeros; the figures only feed log lines, so the batch goes on.
  return c ? *c : QueueStats{};
}

void ImageUploader::processBatch(std::stop_token stop) {
  const QueueStats counts = queueCounts();
  auto jobs = queue_.due(formatSQLiteUTC(d_.now()), kBatchLimit);
  if (!jobs) {
    d_.logger.error("[image-uploader] query batch: {}", jobs.error());
    return;
  }
  if (jobs->empty()) {
    maybeLogIdle(counts);
    return;
  }
  d_.logger.info("[image-uploader] tick — processando {} job(s) | fila: pending={} retrying={} done={} stopped={}",
                 jobs->size(), counts.pending, counts.retrying, counts.done, counts.stopped);
  // An integration whose due jobs were all deferred has none left to try here.
  std::set<std::string> deferred;
  for (const auto& job : *jobs) {
    if (stop.stop_requested()) return;
    // The list was read before the deferral, so it still holds that integration's other jobs. With
    // five due jobs and no configuration, the first defers them all and four are skipped.
    if (deferred.count(job.integrationID) > 0) continue;
    if (processOne(job, stop) == Outcome::Deferred) deferred.insert(job.integrationID);
  }
}

ImageUploader::Outcome ImageUploader::processOne(const ImageJob& job, std::stop_token stop) {
  auto cfg = d_.resolver ? d_.resolver(job.integrationID) : std::nullopt;
  if (!cfg) {
    warnIdle(job.integrationID, "resolver não devolveu config");
    return deferOrRetry(job, "no_config");
  }
  if (cfg->WorkerID.empty() || cfg->WorkerKey.empty() || cfg->APIBaseURL.empty())
    return deferOrRetry(job, "config_incompleta");

  auto source = imagesource::Selector(cfg->NorvixImagePath, cfg->NorvixImageURL, cfg->DatabaseName);
  if (source->Name() == "idle") {
    warnIdle(job.integrationID, "nenhum norvix_image_path/url válido");
    return deferOrRetry(job, "source_idle");
  }

  auto image = source->Fetch(job.entity, job.guid, stop);
  // The stop is tested before the result, so a fetch broken off by shutdown is not counted as a
  // failed attempt and the row keeps its state.
  if (stop.stop_requested()) return Outcome::Cut;
  if (!image) {
    if (image.error().is(imagesource::kErrImageNotFound)) {
      const std::string reason = fmt::format("not_found: {}", image.error());
      // On the last attempt the job is stopped here with the plain reason; scheduleRetry would
      // stop it too, but with "max_retries: " in front.
      if (job.retryCount < kMaxRetryCount) {
        scheduleRetry(job, reason);
      } else {
        markStopped(job.guid, reason);
      }
    } else {
      scheduleRetry(job, fmt::format("fetch: {}", image.error()));
    }
    return Outcome::Retried;
  }

  std::int64_t workerID = 0;
  const auto [end, ec] = std::from_chars(cfg->WorkerID.data(), cfg->WorkerID.data() + cfg->WorkerID.size(), workerID);
  // The whole text must be a number: "12x" leaves `end` short of the end, and an overflow sets
  // `ec`.
  if (ec != std::errc() || end != cfg->WorkerID.data() + cfg->WorkerID.size()) {
    scheduleRetry(job, fmt::format("new req: invalid worker id {}", cfg->WorkerID));
    return Outcome::Retried;
  }
  CentralWorkerAPI api(d_.http, withoutTrailingSlashes(cfg->APIBaseURL), workerID, cfg->WorkerKey);
  // Read now, because the buffer is moved into the request below and the log line still needs its
  // size.
  const std::size_t bytes = image->bytes.size();
  // The picture's buffer moves into the request: it is held once until the post ends.
  auto reply = api.PostBytes(fmt::format("images/{}", job.guid), std::move(image->bytes),
                             std::move(image->contentType), kUploadTimeout, stop);
  // Even a successful answer is passed over once a stop is requested; the job is not marked done,
  // so a later run can post it again.
  if (stop.stop_requested()) return Outcome::Cut;
  if (!reply) {
    const bool unbuilt = reply.error().is(kErrBadRequest);
    scheduleRetry(job, fmt::format("{}: {}", unbuilt ? "new req" : "post", reply.error()));
    return Outcome::Retried;
  }
  if (reply->status < 200 || reply->status > 299) {
    scheduleRetry(job, fmt::format("HTTP {}", reply->status));
    return Outcome::Retried;
  }
  (void)queue_.markDone(job.guid);
  d_.logger.info("[image-uploader] enviado guid={} entity={} source={} bytes={}", job.guid, job.entity,
                 source->Name(), bytes);
  return Outcome::Done;
}

ImageUploader::Outcome ImageUploader::deferOrRetry(const ImageJob& job, std::string_view reason) {
  // A job whose integration is gone spends retries and so ends up stopped; deferring it would
  // repeat without end. For an existing one, retryCount is not raised here.
  if (!d_.integrationExists(job.integrationID)) {
    scheduleRetry(job, std::string(reason));
    return Outcome::Retried;
  }
  const SysTime now = d_.now();
  (void)queue_.deferIntegration(job.integrationID, reason, formatSQLiteUTC(now), formatSQLiteUTC(now + kDeferral));
  return Outcome::Deferred;
}

void ImageUploader::scheduleRetry(const ImageJob& job, const std::string& reason) {
  // This test also bounds the index below: a job with retryCount 0 waits imageRetryDelays[0] and
  // is stored with 1, so the table needs an entry for each count below kMaxRetryCount.
  if (job.retryCount + 1 > kMaxRetryCount) {
    markStopped(job.guid, "max_retries: " + reason);
    return;
  }
  const SysTime next = d_.now() + imageRetryDelays[job.retryCount];
  (void)queue_.markRetrying(job.guid, job.retryCount + 1, formatSQLiteUTC(next), reason);
}

void ImageUploader::markStopped(const std::string& guid, const std::string& reason) {
  const std::string entity = queue_.markStopped(guid, reason);
  d_.logger.warn("[image-uploader] STOPPED guid={} entity={} reason={}", guid, entity, reason);
}

void ImageUploader::warnIdle(const std::string& integrationID, std::string_view reason) {
  const SysTime now = d_.now();
  {
    std::lock_guard lk(mu_);
    auto it = lastIdleWarn_.find(integrationID);
    // Throttled separately for each integration, so one that warns often does not silence another.
    // The lock is released before logging.
    if (it != lastIdleWarn_.end() && now - it->second < kIdleWarnEvery) return;
    lastIdleWarn_[integrationID] = now;
  }
  d_.logger.warn("[image-uploader] {} idle: {}", integrationID, reason);
}

void ImageUploader::maybeLogIdle(const QueueStats& counts) {
  const SysTime now = d_.now();
  {
    std::lock_guard lk(mu_);
    // An unset time lets the first idle message through at once.
    if (lastIdleLog_ && now - *lastIdleLog_ < kIdleLogEvery) return;
    lastIdleLog_ = now;
  }
  d_.logger.info("[image-uploader] idle — nada pra processar | fila: pending={} retrying={} done={} stopped={}",
                 counts.pending, counts.retrying, counts.done, counts.stopped);
}

}  // namespace livanto
