#include "store/store_fault_log.h"

#include "base/logger.h"

namespace livanto {

StoreFaultLog::StoreFaultLog(Logger& log, std::string component, Clock now)
    : log_(log), component_(std::move(component)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void StoreFaultLog::failed(const Error& e, std::int64_t rows) {
  std::int64_t failures = 0, hit = 0;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    ++failures_;
    rows_ += rows;
    failing_ = true;
    const auto now = now_();
    if (lastLine_ && now - *lastLine_ < kEvery) return;
    lastLine_ = now;
    first = !told_;
    told_ = true;
    failures = failures_;
    hit = rows_;
    failures_ = rows_ = 0;
  }
  // Logged outside the lock: a subscriber of the log must never wait on it.
  if (first)
    log_.error("[{}] falha do armazenamento local: {} — {} falha(s), {} linha(s) atingida(s); o trabalho "
               "recomeça sozinho quando o armazenamento voltar a gravar",
               component_, e, failures, hit);
  else
    log_.error("[{}] falha do armazenamento local continua: {} — {} falha(s), {} linha(s) atingida(s) desde a "
               "última mensagem",
               component_, e, failures, hit);
}

void StoreFaultLog::addRows(std::int64_t rows) {
  std::lock_guard lk(mu_);
  rows_ += rows;
}

void StoreFaultLog::recovered() {
  std::int64_t failures = 0, hit = 0;
  {
    std::lock_guard lk(mu_);
    if (!failing_) return;
    failing_ = false;
    // Failures that no line told yet (a store that fails now and then) wait for
    // the next failure line: a line of recovery per blip would be a flood again.
    if (!told_) return;
    told_ = false;
    lastLine_ = now_();
    failures = failures_;
    hit = rows_;
    failures_ = rows_ = 0;
  }
  log_.info("[{}] armazenamento local voltou a gravar — mais {} falha(s), {} linha(s) atingida(s) desde a última "
            "mensagem",
            component_, failures, hit);
}

bool StoreFaultLog::failing() const {
  std::lock_guard lk(mu_);
  return failing_;
}

}  // namespace livanto
