#include "upload/sync_worker.h"

#include <algorithm>
#include <iterator>
#include <map>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "capture/entity_types.h"
#include "central/central_api.h"
#include "central/http_client.h"
#include "base/json_check.h"
#include "base/json_read.h"
#include "base/logger.h"
#include "base/time_util.h"
#include "store/store.h"
#include "upload/batch_body.h"
#include "upload/sync_logger.h"

namespace livanto {

namespace {

// A failure in which the central service refused these rows: the only kind that
// counts a try toward the limit. Outages and missing enrolment leave the count
// alone so nothing queued is lost while they last.
constexpr std::string_view kErrRowsRefused = "upload_rows_refused";
// The central service asked for a pause (429): a transient refusal, no try counted.
constexpr std::string_view kErrThrottled = "upload_throttled";

constexpr std::size_t kItemLinesPerEntry = 100;

std::string newSyncId() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

std::vector<std::int64_t> idsOf(const std::vector<const SyncQueueItem*>& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const SyncQueueItem* r : rows) ids.push_back(r->ID);
  return ids;
}

using EntityGroups = std::map<std::string, std::vector<const SyncQueueItem*>>;

// The groups in the entity table's upload order, then those of entity types the
// table does not know, by name.
std::vector<std::pair<const std::string*, const std::vector<const SyncQueueItem*>*>> inUploadOrder(
    const EntityGroups& byEntity) {
  std::vector<std::pair<const std::string*, const std::vector<const SyncQueueItem*>*>> order;
  const std::span<const std::string_view> uploadEntityOrder = entityTypeNames(EntityOrder::Upload);
  for (std::string_view type : uploadEntityOrder) {
    auto it = byEntity.find(std::string(type));
    if (it != byEntity.end()) order.emplace_back(&it->first, &it->second);
  }
  for (const auto& [type, rows] : byEntity) {
    if (std::find(uploadEntityOrder.begin(), uploadEntityOrder.end(), type) == uploadEntityOrder.end())
      order.emplace_back(&type, &rows);
  }
  return order;
}

}  // namespace

std::string stripURLUserInfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t authStart = scheme + 3;
  std::size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  const std::size_t at = url.substr(authStart, authEnd - authStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authStart)) + std::string(url.substr(authStart + at + 1));
}

std::chrono::nanoseconds SyncWorker::retryWait(int k, std::int64_t nowNanos) {
  std::int64_t r = nowNanos % 100;
  if (r < 0) r += 100;
  const double base = static_cast<double>(std::int64_t{1000000000} << (k - 2));
  return std::chrono::nanoseconds(static_cast<std::int64_t>((0.5 * static_cast<double>(r) / 100 + 0.75) * base));
}

SyncWorker::SyncWorker(Logger& logger, SyncQueue& queue, const HttpClient& http, CredentialLookup credentials,
                       LastSyncUpdater updateLastSync, UploadSettings settings)
    : logger_(logger),
      queue_(queue),
      http_(http),
      credentials_(std::move(credentials)),
      updateLastSync_(std::move(updateLastSync)),
      sleep_([this](std::chrono::nanoseconds d) { waitBeforeRetry(d); }),
      now_([] { return std::chrono::system_clock::now(); }),
      steadyNow_([] { return std::chrono::steady_clock::now(); }),
      batchSize_(settings.batchSize),
      centralURL_(std::move(settings.centralURL)),
      storeFaults_(logger, "SyncWorker", [this] { return steadyNow_(); }) {}

SyncWorker::~SyncWorker() { Stop(); }

void SyncWorker::SetEventBroadcaster(std::shared_ptr<EventBroadcaster> events) {
  if (!events) events = std::make_shared<NoopBroadcaster>();
  std::lock_guard lk(eventsMu_);
  events_ = std::move(events);
}
void SyncWorker::SetSyncLogger(SyncLogger* syncLogger) { syncLogger_ = syncLogger; }
void SyncWorker::SetRunHook(UploadRunHook* hook) { runHook_ = hook; }
void SyncWorker::SetSleeper(std::function<void(std::chrono::nanoseconds)> sleep) {
  if (!sleep) sleep = [this](std::chrono::nanoseconds d) { waitBeforeRetry(d); };
  sleep_ = std::move(sleep);
}

void SyncWorker::waitBeforeRetry(std::chrono::nanoseconds d) {
  std::unique_lock lk(loopMu_);
  wake_.wait_for(lk, stop_.get_token(), d, [] { return false; });
}
void SyncWorker::SetClock(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }
void SyncWorker::SetMonotonicClock(std::function<std::chrono::steady_clock::time_point()> now) {
  steadyNow_ = std::move(now);
}
void SyncWorker::SetTicker(std::shared_ptr<Ticker> ticker) { ticker_ = std::move(ticker); }

void SyncWorker::Start() {
  if (running_) return;
  running_ = true;
  logger_.info("SyncWorker started — multi-integration mode (credentials loaded per integration)");
  logger_.info("Batch size: {}", batchSize_);
  {
    std::lock_guard lk(loopMu_);
    ticker_ = tickerOr(ticker_, kPeriod);
  }
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void SyncWorker::WakeNow() {
  std::shared_ptr<Ticker> ticker;
  {
    std::lock_guard lk(loopMu_);
    ticker = ticker_;
  }
  if (ticker) ticker->interrupt();
}

void SyncWorker::Stop() {
  stop_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
  }
}

void SyncWorker::loop(std::stop_token st) {
  if (!ticker_->wait(st)) return;
  for (bool firing = true;;) {
    try {
      if (auto r = round(firing); !r) logger_.error("Error processing batch: {}", r.error());
    } catch (const std::exception& e) {
      logger_.error("Error processing batch: {}", e.what());
    } catch (...) {
      logger_.error("Error processing batch: unknown exception");
    }
    if (st.stop_requested()) return;
    // A backlog goes out at the central service's pace: the next round at once,
    // the firing's own round when one fell due meanwhile.
    if (draining()) {
      firing = ticker_->takeDue();
      continue;
    }
    if (!ticker_->wait(st)) return;
    firing = true;
  }
}

bool SyncWorker::draining() {
  std::lock_guard guard(tickMu_);
  return !atOnce_.empty();
}

Result<> SyncWorker::tick() { return round(true); }

Result<> SyncWorker::round(bool firing) {
  std::lock_guard guard(tickMu_);
  if (firing) held_.clear();
  auto active = queue_.activeIntegrations();
  if (!active) {
    atOnce_.clear();  // nothing is known of the backlogs: the next firing looks again
    if (!active.error().is(kErrStoreUnavailable)) return fail(wrap("failed to get pending items", active.error()));
    storeFaults_.failed(wrap("failed to get pending items", active.error()));
    return {};
  }
  // Rows without an integration take their turn last, under "default".
  active->push_back(std::string());
  std::set<std::string> atOnce;
  Result<> firstFailure;
  for (const std::string& key : *active) {
    if (stop_.stop_requested()) break;  // the rest stays queued for the next start
    const std::string integrationId = key.empty() ? std::string("default") : key;
    // One that failed waits for the firing; the others take their turn in every
    // round, so a backlog never holds them back by more than one of its batches.
    if (!firing && held_.contains(integrationId)) continue;
    auto turn = serveIntegration(key);
    if (!turn && firstFailure) firstFailure = fail(turn.error());
    const Turn t = turn ? *turn : Turn::Held;
    if (t == Turn::AtOnce) atOnce.insert(integrationId);
    if (t == Turn::Held) held_.insert(integrationId);
  }
  atOnce_ = std::move(atOnce);
  return firstFailure;
}

Result<SyncWorker::Turn> SyncWorker::serveIntegration(const std::string& key) {
  const std::string integrationId = key.empty() ? std::string("default") : key;
  if (auto o = outages_.find(integrationId); o != outages_.end() && steadyNow_() < o->second.until) return Turn::Held;

  std::optional<Credentials> creds;
  if (auto ready = credentialsFor(key, integrationId, creds); !ready || !creds) {
    if (!ready) return fail(ready.error());
    return Turn::Held;
  }
  if (!recordHeldBatch(integrationId)) return Turn::Held;

  auto items = queue_.GetPendingItems(key, batchSize_);
  if (!items) {
    if (auto r = pendingItemsFailed(items.error()); !r) return fail(r.error());
    return Turn::Held;
  }
  if (items->empty()) return Turn::Caught;
  logPendingItems(*items);
  return serveGroups(integrationId, *creds, *items);
}

SyncWorker::Turn SyncWorker::serveGroups(const std::string& integrationId, const Credentials& creds,
                                         const std::vector<SyncQueueItem>& items) {
  EntityGroups byEntity;
  for (const auto& r : items) byEntity[r.EntityType].push_back(&r);
  bool accepted = false, held = false;
  for (const auto& [type, rows] : inUploadOrder(byEntity)) {
    if (stop_.stop_requested()) return Turn::Held;
    switch (serveEntityBatch(integrationId, *type, creds, *rows)) {
      case Sent::Accepted:
        accepted = true;
        outages_.erase(integrationId);  // the central service answered: any outage is over
        break;
      case Sent::AcceptedUnmarked:
      case Sent::Refused:
        held = true;
        outages_.erase(integrationId);
        break;
      case Sent::NotSent:
        break;
      case Sent::StoreFailed:
        // Every later group would meet the same store: the turn ends, no wait.
        return Turn::Held;
      case Sent::Throttled: {
        // It asked for a pause: the rest of its rows wait it out, tries kept.
        outages_[integrationId].until = steadyNow_() + throttleWait_;
        logger_.warn("[SEND] Integration {}: central service asked to wait (HTTP 429) — next try in {} s",
                     integrationId, throttleWait_.count());
        return Turn::Held;
      }
      case Sent::Outage: {
        // A call that Stop cut short says nothing of the central service.
        if (stop_.stop_requested()) return Turn::Held;
        // The rest of its rows wait with it; other integrations go on.
        const auto wait = noteOutage(integrationId);
        logger_.warn("[SEND] Integration {}: central service unavailable — next try in {} s", integrationId,
                     std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        return Turn::Held;
      }
    }
  }
  if (held) return Turn::Held;
  // A full batch accepted whole: more may wait, and the central service is keeping up.
  return accepted && items.size() >= static_cast<std::size_t>(batchSize_) ? Turn::AtOnce : Turn::Caught;
}

Result<> SyncWorker::credentialsFor(const std::string& key, const std::string& integrationId,
                                    std::optional<Credentials>& out) {
  auto creds = credentials_ ? credentials_(integrationId) : Result<std::optional<Credentials>>(std::nullopt);
  if (!creds) {
    if (creds.error().is(kErrStoreUnavailable)) {
      // Nothing is wrong with the central service: the next tick asks again.
      storeFaults_.failed(wrap(fmt::format("failed to load credentials for integration {}", integrationId),
                               creds.error()));
      return {};
    }
    // The credentials cannot be read, not the rows: the integration waits like an outage.
    logger_.error("[SEND] failed to load credentials for integration {}: {}", integrationId, creds.error());
    noteOutage(integrationId);
    return {};
  }
  if (!*creds || (*creds)->APIKey.empty()) {
    // Parked: its rows are not even read until the worker is enrolled. The line
    // says so once, when rows begin to wait.
    if (parked_.contains(integrationId)) return {};
    auto waiting = queue_.GetPendingItems(key, 1);
    if (!waiting) return pendingItemsFailed(waiting.error());
    if (waiting->empty()) return {};
    if (parked_.insert(integrationId).second)
      logger_.error(
          "[SEND] Cannot send: integration {} has no worker credentials. Register the worker via the panel first.",
          integrationId);
    return {};
  }
  if (parked_.erase(integrationId) > 0)
    logger_.info("[SEND] Integration {} has worker credentials now — its rows go out again", integrationId);
  out = std::move(**creds);
  return {};
}

void SyncWorker::logPendingItems(const std::vector<SyncQueueItem>& items) {
  std::map<std::string, int> counts;
  for (const auto& r : items) counts[r.EntityType]++;
  std::string summary;
  for (const auto& [type, n] : counts) {
    if (!summary.empty()) summary += ", ";
    summary += fmt::format("{}={}", type, n);
  }
  logger_.info("[SYNC] Processando {} item(ns) da fila — {}", items.size(), summary);
  // The rows one line each, at debug level and kItemLinesPerEntry lines to an
  // entry: a console write per row cost a tenth of the send path, while an entry
  // of a whole batch would let the ring and every live subscriber hold batches.
  std::string lines;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SyncQueueItem& r = items[i];
    if (!lines.empty()) lines += '\n';
    fmt::format_to(std::back_inserter(lines), "[SYNC] Item: id={} entity={} external_id={} change={}", r.ID,
                   r.EntityType, logArg(r.ExternalID), r.ChangeType);
    if ((i + 1) % kItemLinesPerEntry == 0 || i + 1 == items.size()) {
      logger_.emit("debug", std::move(lines));
      lines.clear();
    }
  }
}

void SyncWorker::writeFailed(const std::string& what, const Error& err, std::int64_t rows) {
  if (err.is(kErrStoreUnavailable))
    storeFaults_.failed(wrap("failed to " + what, err), rows);
  else
    logger_.error("[SEND] Failed to {}: {}", what, err);
}

Result<> SyncWorker::pendingItemsFailed(const Error& err) {
  const Error e = wrap("failed to get pending items", err);
  if (!err.is(kErrStoreUnavailable)) return fail(e);
  storeFaults_.failed(e);
  return {};
}

bool SyncWorker::recordHeldBatch(const std::string& integrationId) {
  auto held = unrecorded_.find(integrationId);
  if (held == unrecorded_.end()) return true;
  auto r = queue_.MarkItemsAsProcessed(held->second.ids, held->second.control);
  if (!r && r.error().is(kErrStoreUnavailable)) {
    storeFaults_.failed(wrap("failed to record a delivered batch", r.error()),
                        static_cast<std::int64_t>(held->second.ids.size()));
    return false;
  }
  if (r) {
    storeFaults_.recovered();
  } else {
    // Not the store's state but these rows': they go out again, as after any failed mark.
    logger_.error("[SEND] Failed to mark {} items as processed: {}", held->second.ids.size(), r.error());
  }
  unrecorded_.erase(held);
  return true;
}

std::chrono::steady_clock::duration SyncWorker::noteOutage(const std::string& integrationId) {
  OutageWait& w = outages_[integrationId];
  w.wait = w.wait.count() == 0 ? std::chrono::steady_clock::duration(kOutageFirstWait)
                               : std::min<std::chrono::steady_clock::duration>(2 * w.wait, kOutageMaxWait);
  w.until = steadyNow_() + w.wait;
  return w.wait;
}

SyncWorker::Sent SyncWorker::serveEntityBatch(const std::string& integrationId, const std::string& entityType,
                                              const Credentials& creds, const std::vector<const SyncQueueItem*>& all) {
  const std::vector<const SyncQueueItem*> rows = setAsideBrokenRows(integrationId, entityType, all);
  if (rows.empty()) return Sent::NotSent;
  const auto started = std::chrono::steady_clock::now();
  const auto sent = sendToCentralAPI(integrationId, entityType, creds, rows);
  return settleBatch(integrationId, entityType, rows, sent, started);
}

std::vector<const SyncQueueItem*> SyncWorker::setAsideBrokenRows(const std::string& integrationId,
                                                                 const std::string& entityType,
                                                                 const std::vector<const SyncQueueItem*>& all) {
  // A row whose data is not JSON can never be sent; it fails alone so that the
  // rest of its group still goes out.
  std::vector<const SyncQueueItem*> rows, broken;
  rows.reserve(all.size());
  for (const SyncQueueItem* r : all) (isJsonDocument(r->Data) ? rows : broken).push_back(r);
  for (const SyncQueueItem* r : broken) {
    // The reader takes a byte order mark that cannot be embedded; its message
    // says the rest.
    auto read = checkJson(r->Data);
    const std::string why = read ? "a byte order mark before the value" : read.error().message;
    const std::string msg = fmt::format("invalid JSON data in queue row {}: {}", r->ID, why);
    logger_.error("[SEND] {}", msg);
    const std::int64_t id = r->ID;
    if (auto m = queue_.MarkItemsAsError({&id, 1}, msg, /*countTry=*/true); !m)
      writeFailed(fmt::format("mark item {} as error", id), m.error(), 1);
    if (runHook_) runHook_->onBatchProcessed(integrationId, entityType, 0, 1);
  }
  return rows;
}

SyncWorker::Sent SyncWorker::settleBatch(const std::string& integrationId, const std::string& entityType,
                                         const std::vector<const SyncQueueItem*>& rows, const Result<Delivery>& sent,
                                         std::chrono::steady_clock::time_point started) {
  if (sent) {
    const Sent recorded = onAccepted(integrationId, entityType, rows, *sent);
    metrics_.record(entityType, std::chrono::steady_clock::now() - started, std::nullopt);
    return recorded;
  }
  if (sent.error().is(kErrStoreUnavailable)) {
    // Nothing was sent and nothing is wrong with the rows: they stay as they are.
    storeFaults_.failed(wrap(fmt::format("{} ({} rows) not sent", entityType, rows.size()), sent.error()),
                        static_cast<std::int64_t>(rows.size()));
    return Sent::StoreFailed;
  }
  onFailed(integrationId, entityType, rows, sent.error());
  metrics_.record(entityType, std::chrono::steady_clock::now() - started, sent.error().message);
  if (sent.error().is(kErrRowsRefused)) return Sent::Refused;
  return sent.error().is(kErrThrottled) ? Sent::Throttled : Sent::Outage;
}

void SyncWorker::onFailed(const std::string& integrationId, const std::string& entityType,
                          const std::vector<const SyncQueueItem*>& rows, const Error& err) {
  logger_.error("Failed to send to central API: {}", err);
  const auto ids = idsOf(rows);
  if (auto m = queue_.MarkItemsAsError(ids, err.message, err.is(kErrRowsRefused)); !m)
    writeFailed(fmt::format("mark {} items as error", ids.size()), m.error(), static_cast<std::int64_t>(ids.size()));
  const std::string runId = runHook_ ? runHook_->activeRunID(integrationId) : std::string();
  if (syncLogger_)
    (void)syncLogger_->Log(integrationId, SyncLogLevel::Error, fmt::format("Send failed: {}", entityType), err.message,
                           runId);
  if (runHook_) runHook_->onBatchProcessed(integrationId, entityType, 0, static_cast<std::int64_t>(rows.size()));
  std::shared_ptr<EventBroadcaster> events;
  {
    std::lock_guard lk(eventsMu_);
    events = events_;
  }
  events->Broadcast("sync:error",
          nlohmann::json{{"integration_id", integrationId}, {"entity_type", entityType}, {"message", err.message}});
}

Result<SyncWorker::Delivery> SyncWorker::sendToCentralAPI(const std::string& integrationId,
                                                          const std::string& entityType, const Credentials& c,
                                                          const std::vector<const SyncQueueItem*>& rows) {
  std::string base = c.CentralAPIURL;
  if (base.empty()) base = centralURL_;
  if (base.empty()) base = std::string(kDefaultCentralURL);

  logger_.info("[SEND] Preparing to send {} records to Central API (integration: {}, entity: {}, worker_id: {})",
               rows.size(), integrationId, entityType, c.WorkerID);
  auto control = queue_.GetOrCreateSyncControl(integrationId, entityType);
  if (!control) return fail(wrap("failed to get sync control", control.error()));
  Delivery delivery{newSyncId(), false, std::move(*control)};
  const std::string_view operation = delivery.initialLoad() ? "initial_load" : "delta";
  logger_.info("[SEND] SyncID: {}, Operation: {}", delivery.syncId, operation);

  std::string body = batchBody(delivery.syncId, entityType, operation, rows);

  CentralWorkerAPI api(http_, base, c.WorkerID, c.APIKey, stop_.get_token());
  logger_.info("[SEND] Payload size: {} bytes", body.size());
  // Whole batches of customer records must not sit in the log ring, the live
  // stream or the error file: the head of the body is enough to diagnose.
  logger_.info("[SEND] Payload JSON: {}", body);  // cut by the logger, as every value
  const std::string url = api.OperationURL("sync-data");
  const std::string shownURL = stripURLUserInfo(url);
  logger_.info("[SEND] Sending to: {}", shownURL);

  auto retried = postWithTries(api, url, shownURL, entityType, body);
  if (!retried) return fail(retried.error());
  delivery.retried = *retried;
  return delivery;
}

// Posts a batch's body, with up to kTries tries for network and server failures;
// true when it was accepted only after a retry.
Result<bool> SyncWorker::postWithTries(CentralWorkerAPI& api, const std::string& url, const std::string& shownURL,
                                       const std::string& entityType, std::string& body) {
  bool retried = false;
  Error last;
  bool ok = false;
  for (int k = 1; k <= kTries && !ok; ++k) {
    if (k > 1) {
      // A stop ends the retries: the rows stay to be sent after the next start.
      if (stop_.stop_requested()) return fail(wrap("upload stopped", last));
      metrics_.RecordRetry(entityType);
      const auto wait = retryWait(k, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         now_().time_since_epoch()).count());
      logger_.warn("[SEND] Retry attempt {}/{} after {}...", k - 1, kTries - 1, durationText(wait));
      sleep_(wait);
      if (stop_.stop_requested()) return fail(wrap("upload stopped", last));
      retried = true;
    }
    auto reply = api.PostEncodedKeeping("sync-data", body, kTryTimeout);
    if (!reply) {
      // The client's texts may quote the URL; its user information stays out of
      // the log and the rows' error messages.
      Error e = reply.error();
      if (url != shownURL) {
        for (std::size_t at = 0; (at = e.message.find(url, at)) != std::string::npos; at += shownURL.size())
          e.message.replace(at, url.size(), shownURL);
      }
      if (e.is(kErrBadRequest)) return fail(wrap("failed to create request", e));
      logger_.error("[SEND] Network error (attempt {}/{}): {}", k, kTries, e);
      last = e;
      continue;
    }
    const int status = reply->status;
    logger_.info("[SEND] Response status: {} (attempt {}/{})", status, k, kTries);
    if (status >= 200 && status < 300) {
      ok = true;
    } else if (status == 403) {
      logger_.warn("[SEND] Central API answered 403 for {}: access to the account was denied", entityType);
      return fail(Error("central API denied access to the account (HTTP 403)"));
    } else if (status == 429) {
      // Too many requests: the rows are fine and keep their tries; the wait it
      // asks for (bounded) ends the integration's turn, not the tick.
      const auto asked = parseRetryAfter(reply->retryAfter, now_());
      throttleWait_ = asked ? std::min<std::chrono::seconds>(*asked, kThrottleMaxWait) : kThrottleDefaultWait;
      logger_.warn("[SEND] Too many requests (HTTP 429, Retry-After: {}) — waiting {} s",
                   logArg(reply->retryAfter.empty() ? std::string_view("none") : std::string_view(reply->retryAfter)),
                   throttleWait_.count());
      return fail(Error(fmt::format("central API asked to wait (HTTP 429): next try in {} s", throttleWait_.count()),
                        std::string(kErrThrottled)));
    } else if (status >= 400 && status < 500) {
      logger_.error("[SEND] Client error (HTTP {}) — no retry", status);
      // 401 says the key is stale, not that these rows are wrong.
      return fail(Error(fmt::format("central API returned client error: {}", status),
                        status == 401 ? std::string() : std::string(kErrRowsRefused)));
    } else if (status >= 500) {
      logger_.error("[SEND] Server error (attempt {}/{}): HTTP {}", k, kTries, status);
      last = errorf("server error: HTTP {}", status);
    } else {
      // A redirect is not followed (the key would go to its target), and nothing
      // but a 2xx from the POST itself shows that the rows arrived.
      logger_.error("[SEND] Unexpected answer (HTTP {}) — not accepted", status);
      return fail(errorf("central API answered HTTP {} instead of accepting the batch", status));
    }
  }
  if (!ok) return fail(wrap(fmt::format("failed after {} attempts", kTries), last));
  return retried;
}

SyncWorker::Sent SyncWorker::onAccepted(const std::string& integrationId, const std::string& entityType,
                                        const std::vector<const SyncQueueItem*>& rows, const Delivery& delivery) {
  if (delivery.retried)
    logger_.info("[SEND] Successfully sent {} records (sync_id: {}) after retry", rows.size(), delivery.syncId);
  SyncControl next = delivery.control;
  next.LastSyncID = rows.back()->ID;
  next.RecordCount += static_cast<std::int64_t>(rows.size());
  if (delivery.initialLoad()) next.InitialLoadDone = true;
  // The marks and the control row go in one transaction: a batch is either
  // recorded as delivered as a whole or taken again by a later tick.
  auto ids = idsOf(rows);
  Sent recorded = Sent::Accepted;
  if (auto r = queue_.MarkItemsAsProcessed(ids, next); !r) {
    if (r.error().is(kErrStoreUnavailable)) {
      // Delivered all the same: held until the store takes the marks, never posted again meanwhile.
      storeFaults_.failed(wrap("failed to record a delivered batch", r.error()),
                          static_cast<std::int64_t>(ids.size()));
      unrecorded_[integrationId] = Unrecorded{std::move(ids), next};
      recorded = Sent::StoreFailed;
    } else {
      // The rows go out again, at the next firing rather than at once.
      logger_.error("[SEND] Failed to mark {} items as processed: {}", rows.size(), r.error());
      recorded = Sent::AcceptedUnmarked;
    }
  } else {
    storeFaults_.recovered();
  }
  if (updateLastSync_) (void)updateLastSync_(integrationId);
  if (syncLogger_) {
    const std::string runId = runHook_ ? runHook_->activeRunID(integrationId) : std::string();
    syncLogger_->LogSyncBatch(integrationId, entityType, runId, 1, static_cast<std::int64_t>(rows.size()));
  }
  if (runHook_) runHook_->onBatchProcessed(integrationId, entityType, static_cast<std::int64_t>(rows.size()), 0);
  logger_.info("Successfully sent {} records to central API (sync_id: {})", rows.size(), delivery.syncId);
  return recorded;
}

}  // namespace livanto
