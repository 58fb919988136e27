#pragma once
// In-memory counters of the uploader's group sends, per entity type, for all
// integrations together. They start empty with the process and are never stored.
// The uploader writes through record/RecordRetry; the metrics route reads copies
// through GetAll/GetSummary. Safe from any thread; the lock covers only map work.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/time_util.h"

namespace livanto {

struct EntityMetrics {
  std::string EntityType;
  std::int64_t TotalCalls = 0;    // always SuccessCount + ErrorCount
  std::int64_t SuccessCount = 0;
  std::int64_t ErrorCount = 0;
  std::int64_t RetryCount = 0;
  std::chrono::nanoseconds TotalDuration{0};
  std::chrono::nanoseconds MinDuration{0};  // 0 until the first recorded send
  std::chrono::nanoseconds MaxDuration{0};
  std::optional<SysTime> LastCallAt;
  std::optional<SysTime> LastErrorAt;
  std::string LastErrorMsg;
  std::chrono::nanoseconds LastDuration{0};

  // The 13 keys the metrics route sends; takes no lock (call it on a copy).
  nlohmann::json ToMap() const;
};

class SyncMetrics {
 public:
  // One finished group send. `error` is the failure's text, nullopt on success.
  void record(std::string_view entityType, std::chrono::nanoseconds d,
              const std::optional<std::string>& error);
  // One retry of a send still in flight; makes the entry when it is the first.
  void RecordRetry(std::string_view entityType);

  // Copies taken under the read lock; later changes do not reach them.
  std::map<std::string, EntityMetrics> GetAll() const;
  // The 8 totals over every entry, including entries made only by RecordRetry.
  nlohmann::json GetSummary() const;
  void Reset();

 private:
  // The entry of the entity type, made empty when missing; the write lock is held.
  EntityMetrics& entryLocked(std::string_view entityType);

  mutable std::shared_mutex mu_;
  std::map<std::string, EntityMetrics, std::less<>> entities_;
};

}  // namespace livanto
