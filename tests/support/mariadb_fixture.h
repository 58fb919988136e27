#pragma once
// The MariaDB test fixture: talks to the private server that scripts/test starts
// (address in LIVANTO_TEST_MYSQL_HOST/PORT/USER/PASSWORD/SOCKET), makes a fresh,
// uniquely named database and drops it again when the owner goes away.
//
// One test executable is one CTest entry; `suiteDatabase()` gives that
// executable its own database, created on first use and dropped at exit, so
// suites running in parallel never see each other's rows. Tests that need a
// clean database of their own make a `MariaDBDatabase` directly.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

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

// This executable's database (see above); nullptr when no server is configured.
MariaDBDatabase* suiteDatabase();

// The ERP schema written for the readers and writers, in tests/support.
std::string erpSchemaPath();

// Base for fixtures that need the suite database; skips when there is no server.
class MariaDBTest : public ::testing::Test {
 protected:
  void SetUp() override;
  MariaDBDatabase& mdb() { return *mdb_; }
  std::shared_ptr<erp::DB> db() { return mdb_->db(); }

 private:
  MariaDBDatabase* mdb_ = nullptr;
};

}  // namespace livanto::testsupport
