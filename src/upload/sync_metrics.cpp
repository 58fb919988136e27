/*
 * Folds each finished send into the totals, extremes and last-seen values of its entity type, and
 * renders them as JSON. Averages and error rates are not stored but worked out from the totals on
 * each read. Writers hold mu_ exclusively and readers share it, so a summary never sees half a
 * recorded send.
 */
#include "upload/sync_metrics.h"

#include <mutex>

namespace livanto {
namespace {

// Drops the part below a millisecond: 1,999,999 ns gives 1, and 900,000 ns gives 0.
std::int64_t wholeMs(std::chrono::nanoseconds d) { return d.count() / 1000000; }

// Divide first, then multiply: the dashboard shows the same digits as the figures
// computed elsewhere in that order (1 of 3 gives 33.33333333333333).
double percent(std::int64_t part, std::int64_t whole) {
  // An entry made by a retry alone has no calls yet, and 0/0 would be NaN.
  if (whole == 0) return 0.0;
  return static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

nlohmann::json timeOrNull(const std::optional<SysTime>& t) {
  if (!t) return nullptr;
  return formatRFC3339Local(*t, 9);
}

}  // namespace

nlohmann::json EntityMetrics::ToMap() const {
  return nlohmann::json{
      {"entity_type", EntityType},
      {"total_calls", TotalCalls},
      {"success_count", SuccessCount},
      {"error_count", ErrorCount},
      {"retry_count", RetryCount},
      {"error_rate", percent(ErrorCount, TotalCalls)},
      {"avg_duration_ms", TotalCalls == 0 ? 0 : (TotalDuration.count() / TotalCalls) / 1000000},
      {"min_duration_ms", wholeMs(MinDuration)},
      {"max_duration_ms", wholeMs(MaxDuration)},
      {"last_duration_ms", wholeMs(LastDuration)},
      {"last_call_at", timeOrNull(LastCallAt)},
      {"last_error_at", timeOrNull(LastErrorAt)},
      {"last_error_message", LastErrorMsg},
  };
}

// The reference is good only while the caller keeps the lock, since Reset destroys the entries.
EntityMetrics& SyncMetrics::entryLocked(std::string_view entityType) {
  auto it = entities_.find(entityType);
  if (it == entities_.end()) {
    it = entities_.emplace(std::string(entityType), EntityMetrics{}).first;
    it->second.EntityType = std::string(entityType);
  }
  return it->second;
}

void SyncMetrics::record(std::string_view entityType, std::chrono::nanoseconds d,
                         const std::optional<std::string>& error) {
  std::unique_lock lk(mu_);
  EntityMetrics& m = entryLocked(entityType);
  // An entry made by RecordRetry has no send yet: its extremes start at this one.
  if (m.TotalCalls == 0) {
    // Without this the minimum would stay at its default of 0.
    m.MinDuration = d;
    m.MaxDuration = d;
  }
  // Read once, so a failed send gets the same time as last call and last error.
  const SysTime now = std::chrono::system_clock::now();
  m.TotalCalls++;
  m.TotalDuration += d;
  m.LastCallAt = now;
  m.LastDuration = d;
  if (d < m.MinDuration) m.MinDuration = d;
  if (d > m.MaxDuration) m.MaxDuration = d;
  if (error) {
    m.ErrorCount++;
    m.LastErrorAt = now;
    m.LastErrorMsg = *error;
  } else {
    // The last error's time and text stay after a success.
    m.SuccessCount++;
  }
}

void SyncMetrics::RecordRetry(std::string_view entityType) {
  std::unique_lock lk(mu_);
  entryLocked(entityType).RetryCount++;
}

std::map<std::string, EntityMetrics> SyncMetrics::GetAll() const {
  std::shared_lock lk(mu_);
  // Copied by range because the two maps differ in comparator and so in type.
  return {entities_.begin(), entities_.end()};
}

nlohmann::json SyncMetrics::GetSummary() const {
  std::shared_lock lk(mu_);
  std::int64_t calls = 0, success = 0, errors = 0, retries = 0;
  std::chrono::nanoseconds total{0};
  for (const auto& [_, m] : entities_) {
    calls += m.TotalCalls;
    success += m.SuccessCount;
    errors += m.ErrorCount;
    retries += m.RetryCount;
    total += m.TotalDuration;
  }
  // The average weighs calls, not entity types: one call of 100 ms and three of 20 ms give 160 / 4
  // = 40.
  return nlohmann::json{
      {"total_calls", calls},
      {"total_success", success},
      {"total_errors", errors},
      {"total_retries", retries},
      {"error_rate", percent(errors, calls)},
      {"avg_duration_ms", calls == 0 ? 0 : (total.count() / calls) / 1000000},
      {"total_duration_ms", wholeMs(total)},
      {"entities_count", static_cast<std::int64_t>(entities_.size())},
  };
}

void SyncMetrics::Reset() {
  std::unique_lock lk(mu_);
  entities_.clear();
}

}  // namespace livanto
