/*
 * Gathers the decode failures of one batch for a single error line: add() takes each bad item,
 * then log() writes them once at the end, as it resets nothing.
 */
#include "inbound/undecoded_items.h"

#include "base/log_value.h"
#include "inbound/worker_request.h"

namespace livanto::inbound {

void UndecodedItems::add(std::string_view id, const Error& why) {
  if (shown_.size() < kShown) shown_.push_back(formatLogLine("{}={} err={}", key_, id, why));
  ++count_;
}

void UndecodedItems::log(const PullerLog& log, std::size_t total, std::string_view batchID) const {
  if (count_ == 0) return;
  std::string line = formatLogLine("decode: {} de {} {} ilegíveis", count_, total, noun_);
  if (!batchID.empty()) line += formatLogLine(" (batch={})", batchID);
  for (std::size_t i = 0; i < shown_.size(); ++i) line += (i == 0 ? ": " : "; ") + shown_[i];
  // With 5 failures shown_ holds 3, so the line ends in " (e mais 2)".
  if (count_ > shown_.size()) line += fmt::format(" (e mais {})", count_ - shown_.size());
  log.line("error", line);
}

}  // namespace livanto::inbound
