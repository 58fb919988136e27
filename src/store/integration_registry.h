#pragma once
// The integration registry: the links between one ERP database (through a stored
// connection) and one account at the central service, in the table
// `integrations`, whose rows only it writes (the deletes that go with other
// tables' rows take those tables' statements into its transaction). The listings,
// GetByID and the poll cursor's read use one of the store's read connections
// (they never wait for a writer's transaction); the writes and the trio check
// lease the store's one write connection; it is safe from any thread.
// The one thing kept in memory is how many integrations there are and how many
// are active: counted when the registry is made and again inside the lease of
// each write that can change them, so Counts() never needs the store.
//
// The trio rule: no two integrations share (connection, database, server URL),
// a NULL database counting as '' and server URLs compared without trailing "/".
// It is checked before each write and, for writers racing each other, by the
// store's unique index; both answer ErrTrioInUse.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/store.h"
#include "base/time_util.h"

namespace livanto {

class Logger;

// Error kind of a taken trio; recognise it with err.is(kTrioInUse), also wrapped.
inline constexpr std::string_view kTrioInUse = "trio_in_use";
// "integration: trio (connection_id, database, server_url) já em uso", kind kTrioInUse.
Error ErrTrioInUse();

struct Integration {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string ConnectionID;
  std::string Database;   // empty: the connection's own database
  std::string ServerURL;  // stored as given
  std::string Status;     // "inactive" or "active"
  std::optional<SysTime> LastSync;  // the change cursor; absent until the first accepted upload
  SysTime CreatedAt{};
  SysTime UpdatedAt{};
};

struct IntegrationTally {
  long long total = 0;
  long long active = 0;
};

class IntegrationManager {
 public:
  // Counts the table; when it cannot be read the counts start at 0.
  IntegrationManager(Store& store, Logger& logger);

  // The counts after the last write; never touches the store.
  IntegrationTally Counts() const;
  // Counts the table again, for changes made beside the registry: deleting a
  // connection also deletes its integrations (the store's foreign key).
  void Recount();

  // Newest created first; an empty table is an empty list.
  Result<std::vector<Integration>> GetAll();
  // "integration not found" (kind kNotFound) for an unknown id.
  Result<Integration> GetByID(std::string_view id);
  // Integrations of one connection (for the connection delete).
  Result<std::vector<Integration>> GetByConnection(std::string_view connectionID);
  // Gives `i` a new id, both times = now and status "inactive", then inserts it;
  // ErrTrioInUse when the trio is taken. Other constraint failures are ordinary errors.
  Result<> Create(Integration& i);
  // Writes name, description, connection, database and server URL (never status or
  // last sync) and sets i.UpdatedAt; ErrTrioInUse when another integration holds
  // the trio; "integration not found" for an unknown id.
  Result<> Update(Integration& i);
  // Statements on other tables that go in one transaction with a removal of
  // integrations; a failure rolls the whole transaction back.
  using TxStep = std::function<Result<>(SQLite::Database& tx)>;

  // An unknown id is no error (Delete, UpdateStatus, UpdateLastSync). `alongside`
  // runs first in the same transaction (the integration's queue rows).
  Result<> Delete(std::string_view id, const TxStep& alongside = {});
  // Every integration, in one transaction between `before` and `after` (the
  // agent's reset: the tables that refer to integrations, then those they refer
  // to); the number of integrations removed.
  Result<std::int64_t> DeleteAll(const TxStep& before, const TxStep& after);
  Result<> UpdateStatus(std::string_view id, std::string_view status);
  // The same only while `stillWanted()` holds, asked inside the write lease
  // right before the update, so whatever the caller's test depends on cannot
  // change between the answer and the write unless it is changed before its own
  // write to this row: false when it refused (nothing written).
  Result<bool> UpdateStatusIf(std::string_view id, std::string_view status, const std::function<bool()>& stillWanted);
  // last_sync = updated_at = now: the time of the last accepted upload.
  Result<> UpdateLastSync(std::string_view id);

  // The change polls' cursor: the ERP's own date-time text (as its NOW() gave it)
  // from which the next poll reads, moved back by the poll's overlap; nullopt
  // while none is stored. Saving never touches updated_at: it is no edit.
  Result<std::optional<std::string>> PollCursor(std::string_view id);
  Result<> SavePollCursor(std::string_view id, std::string_view erpTime);

  // Nothing when the trio is free of integrations other than `excludeID`.
  Result<> assertDatabaseFree(std::string_view connectionID, std::string_view database, std::string_view serverURL,
                              std::string_view excludeID);

 private:
  // Counts inside the lease of a write; a failed count keeps the last counts.
  void recount(SQLite::Database& db);

  Store& store_;
  Logger& logger_;
  mutable std::mutex countsMu_;
  IntegrationTally counts_;
};

}  // namespace livanto
