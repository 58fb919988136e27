#pragma once
// The rows of the local change queue `sync_queue` and of the per-entity upload
// state `sync_control`, as the uploader and the admin API receive them. The
// operations on them are CDCEngine's (cdc_engine.h).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/stored_time.h"  // parseStoredTime, shared with the registries
#include "base/time_util.h"

namespace livanto {

// Change types written by the readers and the deletion drain.
inline constexpr std::string_view kChangeInsert = "INSERT";
inline constexpr std::string_view kChangeUpdate = "UPDATE";
inline constexpr std::string_view kChangeDelete = "DELETE";

// Queue statuses.
inline constexpr std::string_view kQueuePending = "pending";
inline constexpr std::string_view kQueueCompleted = "completed";
inline constexpr std::string_view kQueueError = "error";

struct SyncQueueItem {
  std::int64_t ID = 0;
  std::string EntityType;
  std::string ExternalID;
  std::string ChangeType;
  std::string Data;  // the record's JSON text
  std::string Checksum;
  std::string IntegrationID;  // "" for a row without one
  std::string Status;
  std::optional<std::string> ErrorMsg;
  int RetryCount = 0;
  SysTime CreatedAt{};
  SysTime UpdatedAt{};
};

struct SyncControl {
  std::int64_t ID = 0;
  std::string IntegrationID;
  std::string EntityType;
  bool InitialLoadDone = false;
  std::optional<SysTime> LastSyncAt;
  std::int64_t LastSyncID = 0;
  std::int64_t RecordCount = 0;
  SysTime CreatedAt{};
  SysTime UpdatedAt{};
};

// One queue row as the admin views list it: NULL columns kept apart from empty
// ones, the two times as stored. `Data` is read by the detail view only.
struct QueueRowView {
  std::int64_t ID = 0;
  std::optional<std::string> IntegrationID;
  std::string EntityType;
  std::string ExternalID;
  std::string ChangeType;
  std::string Data;
  std::optional<std::string> Checksum;
  std::string Status;
  std::optional<std::string> ErrorMsg;
  std::int64_t RetryCount = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// The filters of the admin listing; an empty text sets no filter.
struct QueueFilter {
  std::string IntegrationID;
  std::string EntityType;
  std::string Status;
};

// The columns the admin listing counts rows by.
enum class QueueCountColumn { Status, EntityType };

// Keys "id", "entity_type", "external_id", "change_type", "data", "checksum",
// "integration_id", "status", "error_msg" (left out when absent), "retry_count",
// "created_at", "updated_at"; times in RFC 3339 UTC.
void to_json(nlohmann::json& j, const SyncQueueItem& item);
// Keys "id", "integration_id", "entity_type", "initial_load_done", "last_sync_at"
// (left out when absent), "last_sync_id", "record_count", "created_at", "updated_at".
void to_json(nlohmann::json& j, const SyncControl& c);


}  // namespace livanto
