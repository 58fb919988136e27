#pragma once
// The MariaDB test fixture: talks to the private server that scripts/test starts
// (address in LIVANTO_TEST_MYSQL_HOST/PORT/USER/PASSWORD/SOCKET), makes a fresh,
// uniquely named database and drops it again when the owner goes away.
//
// One test executable is one CTest entry; `suiteDatabase()` gives that
// executable its own database, created on first use and dropped at exit, so
// suites running in parallel never see each other's rows. Tests that need a
// clean database of their own make a `MariaDBDatabase` directly.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "capture/erp_clock.h"
#include "erp/erp.h"
#include "store/connection_registry.h"

namespace livanto::testsupport {

struct MariaDBServer {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string socket;

  // nullopt when the environment does not name a server.
  static std::optional<MariaDBServer> fromEnv();
};

class MariaDBDatabase {
 public:
  // Creates "lv_<prefix>_<unique>" with utf8mb4. Fails when no server is configured.
  static Result<std::unique_ptr<MariaDBDatabase>> Create(std::string_view prefix = "t");
  ~MariaDBDatabase();
  MariaDBDatabase(const MariaDBDatabase&) = delete;
  MariaDBDatabase& operator=(const MariaDBDatabase&) = delete;

  const std::string& name() const { return name_; }
  const MariaDBServer& server() const { return server_; }
  // TCP parameters for this database (what a stored "mysql" connection would give).
  erp::ConnectParams params() const;
  // A stored "mysql" connection to this database, as the dashboard would save it.
  Connection connection(std::string name = "erp") const;
  // A pool on this database, opened on first call and shared by later calls.
  std::shared_ptr<erp::DB> db();
  // Runs a script of several statements (";"-separated, triggers with BEGIN..END
  // included) on a connection of its own; the first failing statement fails it.
  Result<> runSQL(std::string_view script) const;
  Result<> runSQLFile(const std::string& path) const;

 private:
  MariaDBDatabase(MariaDBServer s, std::string name) : server_(std::move(s)), name_(std::move(name)) {}
  MariaDBServer server_;
  std::string name_;
  std::shared_ptr<erp::DB> db_;
};

// Tables locked by a session of their own ("LOCK TABLES t WRITE"), as another
// program on the ERP would hold them. The session may change the locked tables
// meanwhile (exec). Unlocked by unlock() or when destroyed.
class TableLock {
 public:
  // `tables`: "pessoa WRITE", "produto WRITE, pessoa WRITE"...
  static Result<std::unique_ptr<TableLock>> Take(const MariaDBDatabase& db, std::string_view tables);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  Result<> exec(std::string_view sql);
  void unlock();

 private:
  explicit TableLock(void* session) : session_(session) {}
  void* session_;  // MYSQL*
};

// True once some session on `db` waits for a table's metadata lock with a
// statement that mentions `table` (a reader stuck behind a TableLock); false
// when `limit` passes first, or at once when `givenUp` says the statement can
// no longer come (the work that would run it has ended). It watches the
// server's process list. The limit is wide: on a loaded machine an activation's
// trigger installation alone can take tens of seconds before it reads.
bool waitForLockWaiter(const MariaDBDatabase& db, std::string_view table,
                       std::chrono::milliseconds limit = std::chrono::seconds(120),
                       const std::function<bool()>& givenUp = {});
// How many sessions on `db` wait for a metadata lock right now.
int lockWaiters(const MariaDBDatabase& db);
// The seconds the session `connectionId` (its CONNECTION_ID()) has spent in its
// running statement; nullopt when it runs none.
std::optional<int> statementSeconds(const MariaDBDatabase& db, std::string_view connectionId);

// The poll loop's clock reading (readErpClock) with only the open transactions
// of sessions whose database is `db`. The suites share one server, and the agent
// holds its poll cursor behind every writing transaction the server lists, in
// whatever database: a test that asserts where the cursor lands must not see
// another suite's transactions.
std::function<Result<ErpClockReading>(erp::Querier&)> ownTransactionsClock(const MariaDBDatabase& db);

// A stored "mysql" connection (no id yet) on this database, named `name`.
Connection storedConnection(const MariaDBDatabase& db, std::string name = "erp");

// This executable's database (see above); nullptr when no server is configured.
MariaDBDatabase* suiteDatabase();

// The ERP schema written for the readers and writers, in tests/support.
std::string erpSchemaPath();
// The capture columns the installer adds to that schema, in tests/support.
std::string erpCaptureColumnsPath();

// True when the run demands the MariaDB suites: LIVANTO_TEST_REQUIRE_DB=1, which
// scripts/test sets. A suite that cannot reach its server then fails instead of
// skipping, so a run without the server can never pass as green.
bool mariaDBRequired();

// Ends the current test (or SetUp) for want of MariaDB: a failure when the run
// requires it, else a skip. `why` is streamed into the message.
#define LIVANTO_SKIP_WITHOUT_MARIADB(why)                                                                  \
  do {                                                                                                    \
    if (::livanto::testsupport::mariaDBRequired())                                                        \
      GTEST_FAIL() << "MariaDB required (LIVANTO_TEST_REQUIRE_DB=1) but not reachable: " << why;          \
    else                                                                                                  \
      GTEST_SKIP() << why;                                                                                \
  } while (0)

// Base for fixtures that need the suite database; skips (or fails, see above)
// when there is no server.
class MariaDBTest : public ::testing::Test {
 protected:
  void SetUp() override;
  MariaDBDatabase& mdb() { return *mdb_; }
  std::shared_ptr<erp::DB> db() { return mdb_->db(); }

 private:
  MariaDBDatabase* mdb_ = nullptr;
};

}  // namespace livanto::testsupport
