/*
 * Runs a worker's loop and its calls to the central service. The constructor settles the defaults
 * and the client; run() then hands the stop token to the requester, repeats the cycle and ends
 * with the cancel error. A cycle that fails or throws a C++ exception becomes a log line and the
 * loop goes on. fetch() and post() share one requester and turn refused statuses into errors.
 */
#include "inbound/worker_frame.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/ticker.h"
#include "central/central_api.h"
#include "base/time_util.h"

namespace livanto::inbound {

WorkerConfig withDefaults(WorkerConfig cfg, std::chrono::milliseconds interval, int batchLimit) {
  // A negative value counts as unset: an Interval of -5 ms with a 30 s default becomes 30 s.
  if (cfg.Interval <= std::chrono::milliseconds::zero()) cfg.Interval = interval;
  if (cfg.BatchLimit <= 0 && batchLimit > 0) cfg.BatchLimit = batchLimit;
  if (cfg.RequestTimeout <= std::chrono::milliseconds::zero()) cfg.RequestTimeout = std::chrono::seconds(30);
  return cfg;
}

// Relies on the member order in the class: cfg_, ownClient_ and log_ must be built before http_,
// which uses all three and keeps a reference to log_.
WorkerFrame::WorkerFrame(WorkerConfig cfg, const WorkerStyle& style)
    : cfg_(withDefaults(std::move(cfg), style.interval, style.batchLimit)),
      ownClient_(cfg_.HTTPClient ? nullptr : std::make_unique<HttpClient>()),
      log_(cfg_.Log, style.tag),
      http_(CentralWorkerAPI(cfg_.HTTPClient ? *cfg_.HTTPClient : *ownClient_, cfg_.APIBaseURL, cfg_.WorkerID,
                             cfg_.WorkerKey),
            cfg_.RequestTimeout, log_, style.logExchanges),
      errorBodyBytes_(style.errorBodyBytes),
      exceptionsAsLaterCycles_(style.exceptionsAsLaterCycles) {
  if (!cfg_.HTTPClient) cfg_.HTTPClient = ownClient_.get();
}

Result<> WorkerFrame::run(std::stop_token st, std::string_view erpName, const std::function<Result<>()>& cycle) {
  start(st, "erp", erpName);
  cycles(st, cycle);
  return stopped();
}

void WorkerFrame::start(std::stop_token st, std::string_view key, std::string_view value) {
  // Comes before the first cycle because an exchange uses the token the requester holds when it is
  // sent.
  http_.cancelWith(std::move(st));
  log_.logf("info", "iniciado (worker={}, {}={}, interval={})", cfg_.WorkerID, key, value, durationText(cfg_.Interval));
}

void WorkerFrame::cycles(std::stop_token st, const std::function<Result<>()>& cycle) {
  runNowAndEvery(st, cfg_.CycleTicker, cfg_.Interval, [&](bool first) {
    const char* what = first ? "erro no primeiro ciclo" : "erro no ciclo";
    // The style changes only the label of a thrown exception; an error returned by the first cycle
    // is still logged as "erro no primeiro ciclo".
    guarded(exceptionsAsLaterCycles_ ? "erro no ciclo" : what, [&] {
      if (auto ok = cycle(); !ok) log_.logf("error", "{}: {}", what, ok.error().message);
    });
  });
}

Result<> WorkerFrame::stopped() {
  log_.logf("info", "encerrando");
  return fail(Error("context canceled", std::string(kErrCanceled)));
}

void WorkerFrame::guarded(std::string_view what, const std::function<void()>& fn) const {
  try {
    fn();
  } catch (const std::exception& e) {
    log_.logf("error", "{}: {}", what, e.what());
  } catch (...) {
    log_.logf("error", "{}: exceção desconhecida", what);
  }
}

Result<std::string> WorkerFrame::fetch(std::string_view op, std::string_view label) {
  auto r = http_.doRequest("GET", op, label, std::nullopt, "");
  if (!r) return fail(r.error());
  // Stricter than post(): a 204 fails here, while post() accepts any status below 400.
  if (r->status != 200) return fail(r->refusal(errorBodyBytes_));
  if (r->truncated)
    return fail(unreadable(r->body, errorf("reply over the {} MiB cap", kMaxWorkerReplyBytes / (1024 * 1024)), true));
  return std::move(r->body);
}

// Keeps the kind of `why`, so callers can still tell errors apart after the text has grown.
Error WorkerFrame::unreadable(std::string_view body, const Error& why, bool cut) const {
  return Error(fmt::format("{} (reply of {}{} bytes: {})", why.message, cut ? "more than " : "", body.size(),
                           quoteText(bodyHead(body))),
               why.kind);
}

Result<> WorkerFrame::post(std::string_view op, std::string_view label, std::string body, std::string_view extra) {
  auto r = http_.doRequest("POST", op, label, std::move(body), extra);
  if (!r) return fail(r.error());
  if (r->status >= 400) return fail(r->refusal(errorBodyBytes_));
  return {};
}

}  // namespace livanto::inbound
