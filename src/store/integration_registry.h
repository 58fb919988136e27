#pragma once
// The integration registry: the links between one ERP database (through a stored
// connection) and one account at the central service, in the table
// `integrations`. The listings and GetByID read on one of the store's read
// connections (they never wait for a writer's transaction); the writes and the
// trio check lease the store's one write connection; it is safe from any thread.
// The one thing kept in memory is how many integrations there are and how many
// are active: counted when the registry is made and again inside the lease of
// each of its writes, so Counts() never needs the store.
//
// The trio rule: no two integrations share (connection, database, server URL),
// a NULL database counting as '' and server URLs compared without trailing "/".
// It is checked before each write and, for writers racing each other, by the
// store's unique index; both answer ErrTrioInUse.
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
  // An unknown id is no error (Delete, UpdateStatus, UpdateLastSync).
  Result<> Delete(std::string_view id);
  // The same inside the caller's transaction (with the rows of other tables).
  static Result<> Delete(Transaction& tx, std::string_view id);
  Result<> UpdateStatus(std::string_view id, std::string_view status);
  // last_sync = updated_at = now: the cursor of the next change poll.
  Result<> UpdateLastSync(std::string_view id);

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
