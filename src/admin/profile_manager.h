#pragma once
// The legacy sync profiles: named links between an ERP connection and a table or
// an endpoint, with a schedule text and a direction that nothing interprets, kept
// in `sync_profiles` with a log of their runs in `sync_logs`. A run moves no data:
// it is recorded "running", and two seconds later "success" with no records.
// Deleting a connection removes its profiles and their runs (foreign keys).
//
// Every operation is one statement on the store's connection, returning the
// database's error unchanged; safe from any thread. A run's completion waits on
// the TimerQueue it is given (never a thread of its own) and needs only the store
// and the logger; stopping that queue completes the runs still waiting, so its
// owner stops it before the store goes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_util.h"

namespace livanto {
class Logger;
class Store;
class TimerQueue;
}  // namespace livanto

namespace livanto::profile {

struct Profile {
  std::string ID;
  std::string ConnectionID;
  std::string Name;
  std::string TableName;
  std::string APIEndpoint;
  std::string Schedule;
  std::string Direction;
  bool IsActive = false;
  SysTime CreatedAt{};
};

struct SyncLog {
  std::int64_t ID = 0;
  std::string ProfileID;
  std::string Status;  // "running", then "success"
  std::int64_t RecordsCount = 0;
  std::string Message;
  SysTime StartedAt{};
  std::optional<SysTime> CompletedAt;
};

inline constexpr std::chrono::seconds kRunLength{2};

class Manager {
 public:
  Manager(Store& store, Logger& logger, TimerQueue& timer) : store_(store), logger_(logger), timer_(timer) {}

  // Newest first.
  Result<std::vector<Profile>> GetAll();
  Result<std::vector<Profile>> GetByConnectionID(std::string_view connectionID);
  // "profile not found" when there is none.
  Result<Profile> GetByID(std::string_view id);
  // Gives `p` a new UUID and the current time, then stores every column as given
  // (an empty direction stays empty). An unknown connection fails its foreign key.
  Result<> Create(Profile& p);
  // Rewrites every column but the creation time; false when no profile has the
  // id (nothing written).
  Result<bool> Update(const Profile& p);
  // An unknown id is no error.
  Result<> Delete(std::string_view id);
  // Newest first, at most `limit`.
  Result<std::vector<SyncLog>> GetSyncLogs(std::string_view profileID, std::int64_t limit);

  // Records the run "running" now and completes it kRunLength later; the run's
  // id. A profile id that names no profile fails its foreign key and records
  // nothing. A failed completion is logged.
  Result<std::int64_t> ExecuteSync(const std::string& profileID);

 private:
  Result<std::vector<Profile>> select(std::string_view where, std::string_view arg);

  Store& store_;
  Logger& logger_;
  TimerQueue& timer_;
};

}  // namespace livanto::profile
