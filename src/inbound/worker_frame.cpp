#include "inbound/worker_frame.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/ticker.h"
#include "central/central_api.h"
#include "base/time_util.h"

namespace livanto::inbound {

WorkerConfig withDefaults(WorkerConfig cfg, std::chrono::milliseconds interval, int batchLimit) {
  if (cfg.Interval <= std::chrono::milliseconds::zero()) cfg.Interval = interval;
  if (cfg.BatchLimit <= 0 && batchLimit > 0) cfg.BatchLimit = batchLimit;
  if (cfg.RequestTimeout <= std::chrono::milliseconds::zero()) cfg.RequestTimeout = std::chrono::seconds(30);
  return cfg;
}

WorkerFrame::WorkerFrame(WorkerConfig cfg, const WorkerStyle& style)
    : cfg_(withDefaults(std::move(cfg), style.interval, style.batchLimit)),
      ownClient_(cfg_.HTTPClient ? nullptr : std::make_unique<HttpClient>()),
      log_(cfg_.Log, style.tag),
      http_(cfg_.HTTPClient ? *cfg_.HTTPClient : *ownClient_, cfg_.WorkerKey, cfg_.RequestTimeout, log_,
            style.logExchanges),
      errorBodyBytes_(style.errorBodyBytes),
      exceptionsAsLaterCycles_(style.exceptionsAsLaterCycles) {
  if (!cfg_.HTTPClient) cfg_.HTTPClient = ownClient_.get();
}

Result<> WorkerFrame::run(std::stop_token st, std::string_view erpName, const std::function<Result<>()>& cycle) {
  http_.cancelWith(st);
  log_.logf("info", "iniciado (worker={}, erp={}, interval={})", cfg_.WorkerID, erpName, durationText(cfg_.Interval));
  runNowAndEvery(st, cfg_.CycleTicker, cfg_.Interval, [&](bool first) {
    const char* what = first ? "erro no primeiro ciclo" : "erro no ciclo";
    const char* thrown = exceptionsAsLaterCycles_ ? "erro no ciclo" : what;
    try {
      if (auto ok = cycle(); !ok) log_.logf("error", "{}: {}", what, ok.error().message);
    } catch (const std::exception& e) {
      log_.logf("error", "{}: {}", thrown, e.what());
    } catch (...) {
      log_.logf("error", "{}: exceção desconhecida", thrown);
    }
  });
  log_.logf("info", "encerrando");
  return fail(Error("context canceled", std::string(kErrCanceled)));
}

std::string WorkerFrame::url(std::string_view op) const {
  return fmt::format("{}/api/workers/{}/{}", cfg_.APIBaseURL, cfg_.WorkerID, op);
}

Error WorkerFrame::refused(const WorkerReply& r) const {
  return errorf("http {}: {}", r.status, bodyHead(r.body, errorBodyBytes_));
}

Result<std::string> WorkerFrame::fetch(std::string_view op, std::string_view label) {
  auto r = http_.doRequest("GET", url(op), label, std::nullopt, "");
  if (!r) return fail(r.error());
  if (r->status != 200) return fail(refused(*r));
  if (r->truncated)
    return fail(unreadable(r->body, errorf("reply over the {} MiB cap", kMaxWorkerReplyBytes / (1024 * 1024)), true));
  return std::move(r->body);
}

Error WorkerFrame::unreadable(std::string_view body, const Error& why, bool cut) const {
  return Error(fmt::format("{} (reply of {}{} bytes: {})", why.message, cut ? "more than " : "", body.size(),
                           quoteText(bodyHead(body))),
               why.kind);
}

Result<> WorkerFrame::post(std::string_view op, std::string_view label, std::string body, std::string_view extra) {
  auto r = http_.doRequest("POST", url(op), label, std::move(body), extra);
  if (!r) return fail(r.error());
  if (r->status >= 400) return fail(refused(*r));
  return {};
}

}  // namespace livanto::inbound
