/*
 * Creates throwaway MariaDB databases, runs scripts on them and watches the server for blocked
 * sessions. Administrative work goes through adminConnect() and runOn() on short-lived
 * connections, apart from the pool that db() opens for the code under test. A TableLock keeps one
 * such session open to hold its locks, while waitForLockWaiter() polls the process list from other
 * sessions until a statement gets stuck behind it. suiteDatabase() keeps one database for the
 * whole executable, and its destructor drops it at exit.
 */
#include "support/mariadb_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <mysql.h>

namespace livanto::testsupport {
namespace {

// An unset variable reads as empty, so callers test for emptiness only.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An administrative connection of the fixture's own (database creation, scripts).
Result<MYSQL*> adminConnect(const MariaDBServer& s, const std::string& database) {
  // On success the caller owns the handle and must pass it to mysql_close().
  MYSQL* m = mysql_init(nullptr);
  // TCP is forced because the client library would otherwise use the Unix socket for the host name
  // "localhost" and ignore the port.
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                          database.empty() ? nullptr : database.c_str(), static_cast<unsigned>(s.port), nullptr,
                          CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS)) {
    // The message lives in the handle, so it is copied before the handle is closed.
    Error e = errorf("connect to test server: {}", mysql_error(m));
    mysql_close(m);
    return fail(e);
  }
  return m;
}

// The server splits the script itself, so trigger bodies with inner semicolons need no DELIMITER
// lines, which only the command-line client understands.
Result<> runOn(MYSQL* m, std::string_view script) {
  if (mysql_real_query(m, script.data(), static_cast<unsigned long>(script.size())) != 0)
    return fail(errorf("Error {}: {}", mysql_errno(m), mysql_error(m)));
  for (;;) {
    // Each result has to be taken off the connection before the next can be read. The loop also
    // brings errors to light: the first call reports only the first statement's failure, later
    // ones come from mysql_next_result(), which gives 0 for another result, -1 for the end and
    // more than 0 for an error.
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    int more = mysql_next_result(m);
    if (more > 0) return fail(errorf("Error {}: {}", mysql_errno(m), mysql_error(m)));
    if (more < 0) return {};
  }
}

}  // namespace

std::optional<MariaDBServer> MariaDBServer::fromEnv() {
  MariaDBServer s;
  s.host = env("LIVANTO_TEST_MYSQL_HOST");
  std::string port = env("LIVANTO_TEST_MYSQL_PORT");
  // Host and port are required; user, password and socket may stay empty.
  if (s.host.empty() || port.empty()) return std::nullopt;
  s.port = std::atoi(port.c_str());
  s.user = env("LIVANTO_TEST_MYSQL_USER");
  s.password = env("LIVANTO_TEST_MYSQL_PASSWORD");
  s.socket = env("LIVANTO_TEST_MYSQL_SOCKET");
  return s;
}

Result<std::unique_ptr<MariaDBDatabase>> MariaDBDatabase::Create(std::string_view prefix) {
  auto s = MariaDBServer::fromEnv();
  if (!s) return fail("no test MariaDB configured (run the tests through scripts/test)");
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id separates parallel executables, the counter separates databases within one, and
  // the random part avoids a name left behind by a killed run whose process id came round again.
  // Prefix "inb" can give "lv_inb_4242_0_00ab3f".
  std::string name = fmt::format("lv_{}_{}_{}_{:06x}", prefix, getpid(), counter++, rd() & 0xffffff);
  auto m = adminConnect(*s, "");
  if (!m) return fail(m.error());
  auto r = runOn(*m, fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", name));
  mysql_close(*m);
  if (!r) return fail(r.error());
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<MariaDBDatabase>(new MariaDBDatabase(*s, name));
}

MariaDBDatabase::~MariaDBDatabase() {
  // db() hands out shared pointers, so a test may still hold the pool; it is closed explicitly
  // before the drop, since a session with an open transaction could keep DROP DATABASE waiting.
  if (db_) db_->close();
  db_.reset();
  if (auto m = adminConnect(server_, "")) {
    (void)runOn(*m, fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
    mysql_close(*m);
  }
}

erp::ConnectParams MariaDBDatabase::params() const {
  erp::ConnectParams p;
  p.driver = erp::Driver::MySQL;
  p.host = server_.host;
  p.port = server_.port;
  p.user = server_.user;
  p.password = server_.password;
  p.database = name_;
  return p;
}

std::shared_ptr<erp::DB> MariaDBDatabase::db() {
  // A failed open leaves db_ null: the caller gets a null pointer and the next call tries again.
  if (!db_) {
    auto d = erp::DB::Open(params());
    if (d) db_ = *d;
  }
  return db_;
}

// Session variables, temporary tables and locks end with the connection, so they do not carry over
// to the next script. No transaction is put around the script: when a statement fails, the
// autocommitted ones before it stay in effect.
Result<> MariaDBDatabase::runSQL(std::string_view script) const {
  auto m = adminConnect(server_, name_);
  if (!m) return fail(m.error());
  auto r = runOn(*m, script);
  mysql_close(*m);
  return r;
}

Result<> MariaDBDatabase::runSQLFile(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errorf("open {}: no such file", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return runSQL(ss.str());
}

Result<std::unique_ptr<TableLock>> TableLock::Take(const MariaDBDatabase& db, std::string_view tables) {
  auto m = adminConnect(db.server(), db.name());
  if (!m) return fail(m.error());
  // The lock object takes over the session before LOCK TABLES runs, so its destructor closes the
  // session if the statement fails.
  std::unique_ptr<TableLock> lock(new TableLock(*m));
  if (auto r = lock->exec(fmt::format("LOCK TABLES {}", tables)); !r) return fail(r.error());
  return lock;
}

TableLock::~TableLock() {
  unlock();
  mysql_close(static_cast<MYSQL*>(session_));
}

// While it holds LOCK TABLES, the server lets this session use only the tables it named, so `sql`
// has to keep to those.
Result<> TableLock::exec(std::string_view sql) { return runOn(static_cast<MYSQL*>(session_), sql); }

void TableLock::unlock() { (void)exec("UNLOCK TABLES"); }

namespace {

// The first column of every row of a process-list query.
Result<std::vector<std::string>> processList(const MariaDBDatabase& db, const std::string& q) {
  // Connects without a database, so this session does not show up in queries that filter on the
  // test database's name.
  auto m = adminConnect(db.server(), "");
  if (!m) return fail(m.error());
  std::vector<std::string> out;
  Result<> r;
  if (mysql_real_query(*m, q.data(), static_cast<unsigned long>(q.size())) != 0) {
    r = fail(errorf("Error {}: {}", mysql_errno(*m), mysql_error(*m)));
  } else if (MYSQL_RES* res = mysql_store_result(*m)) {
    while (MYSQL_ROW row = mysql_fetch_row(res)) out.emplace_back(row[0] ? row[0] : "");
    mysql_free_result(res);
  }
  // Reached after success and failure alike, so the session is closed before either is returned.
  mysql_close(*m);
  if (!r) return fail(r.error());
  return out;
}

Result<std::vector<std::string>> lockWaitingStatements(const MariaDBDatabase& db) {
  return processList(db, fmt::format("SELECT COALESCE(INFO, '') FROM information_schema.PROCESSLIST WHERE DB = '{}' "
                                     "AND STATE = 'Waiting for table metadata lock'",
                                     db.name()));
}

}  // namespace

std::optional<int> statementSeconds(const MariaDBDatabase& db, std::string_view connectionId) {
  // The id is pasted into the query text, so anything but digits is refused: "12 OR 1" gives
  // nullopt.
  if (connectionId.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto rows = processList(db, fmt::format("SELECT TIME FROM information_schema.PROCESSLIST WHERE ID = {} AND "
                                          "COMMAND = 'Query'",
                                          connectionId));
  // A failed query and a session that is idle or gone look the same to the caller.
  if (!rows || rows->empty()) return std::nullopt;
  return std::atoi(rows->front().c_str());
}

// The body runs before the clock is tested, so even a zero limit gets one look. `table` is matched
// as a plain piece of the statement: "pessoa" is also found in "pessoa_x". A process-list query
// that fails just leads to another try.
bool waitForLockWaiter(const MariaDBDatabase& db, std::string_view table, std::chrono::milliseconds limit,
                       const std::function<bool()>& givenUp) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (auto waiting = lockWaitingStatements(db)) {
      for (const auto& sql : *waiting)
        if (sql.find(table) != std::string::npos) return true;
    }
    // Asked after the look at the process list, so a waiter already present wins over giving up.
    if (givenUp && givenUp()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

int lockWaiters(const MariaDBDatabase& db) {
  auto waiting = lockWaitingStatements(db);
  // A failed query also counts as 0.
  return waiting ? static_cast<int>(waiting->size()) : 0;
}

Connection storedConnection(const MariaDBDatabase& db, std::string name) {
  auto p = db.params();
  Connection c;
  c.Name = std::move(name);
  c.Type = "mysql";
  c.Host = p.host;
  c.Port = p.port;
  c.Username = p.user;
  c.Password = p.password;
  c.Database = p.database;
  return c;
}

std::function<Result<ErpClockReading>(erp::Querier&)> ownTransactionsClock(const MariaDBDatabase& db) {
  // The name is copied into the function, so it does not depend on `db` staying alive.
  return [name = db.name()](erp::Querier& q) -> Result<ErpClockReading> {
    auto r = readErpClock(q);
    // A failed reading, or one without a list of open transactions, is passed on unchanged.
    if (!r || !r->open) return r;
    std::erase_if(*r->open, [&](const OpenTransaction& t) {
      if (!t.threadId) return true;
      auto row = q.queryRow("SELECT DB FROM information_schema.PROCESSLIST WHERE ID = ?", {*t.threadId});
      // A transaction stays only when its session is still listed with this database. Sessions
      // that have ended, have no database or cannot be looked up are dropped, like those without a
      // thread id.
      return !row || !*row || (*row)->isNull(0) || (*row)->text(0).value_or("") != name;
    });
    return r;
  };
}

MariaDBDatabase* suiteDatabase() {
  // The static is initialised once, so a failed creation is remembered as null and not tried again
  // in this run.
  static std::unique_ptr<MariaDBDatabase> db = [] {
    auto d = MariaDBDatabase::Create("suite");
    return d ? std::move(*d) : nullptr;
  }();
  return db.get();
}

// The source directory is fixed at build time, so the path does not depend on where the test is
// started.
std::string erpSchemaPath() { return std::string(LIVANTO_SOURCE_DIR) + "/tests/support/erp_schema.sql"; }
std::string erpCaptureColumnsPath() { return std::string(LIVANTO_SOURCE_DIR) + "/tests/support/erp_capture_columns.sql"; }

bool mariaDBRequired() {
  const char* v = std::getenv("LIVANTO_TEST_REQUIRE_DB");
  // Only the exact value "1" counts; "true" or "yes" leaves the suites free to skip.
  return v != nullptr && std::string_view(v) == "1";
}

void MariaDBTest::SetUp() {
  // The tests of an executable share this database, so rows one test leaves behind are there for
  // the next.
  mdb_ = suiteDatabase();
  if (!mdb_) LIVANTO_SKIP_WITHOUT_MARIADB("no test MariaDB configured (run the tests through scripts/test)");
}

Connection MariaDBDatabase::connection(std::string name) const { return storedConnection(*this, std::move(name)); }

}  // namespace livanto::testsupport
