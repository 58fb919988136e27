#include "support/mariadb_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <mysql.h>

namespace livanto::testsupport {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An administrative connection of the fixture's own (database creation, scripts).
Result<MYSQL*> adminConnect(const MariaDBServer& s, const std::string& database) {
  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                          database.empty() ? nullptr : database.c_str(), static_cast<unsigned>(s.port), nullptr,
                          CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS)) {
    Error e = errorf("connect to test server: {}", mysql_error(m));
    mysql_close(m);
    return fail(e);
  }
  return m;
}

Result<> runOn(MYSQL* m, std::string_view script) {
  if (mysql_real_query(m, script.data(), static_cast<unsigned long>(script.size())) != 0)
    return fail(errorf("Error {}: {}", mysql_errno(m), mysql_error(m)));
  for (;;) {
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
  std::string name = fmt::format("lv_{}_{}_{}_{:06x}", prefix, getpid(), counter++, rd() & 0xffffff);
  auto m = adminConnect(*s, "");
  if (!m) return fail(m.error());
  auto r = runOn(*m, fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", name));
  mysql_close(*m);
  if (!r) return fail(r.error());
  return std::unique_ptr<MariaDBDatabase>(new MariaDBDatabase(*s, name));
}

MariaDBDatabase::~MariaDBDatabase() {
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
  if (!db_) {
    auto d = erp::DB::Open(params());
    if (d) db_ = *d;
  }
  return db_;
}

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

MariaDBDatabase* suiteDatabase() {
  static std::unique_ptr<MariaDBDatabase> db = [] {
    auto d = MariaDBDatabase::Create("suite");
    return d ? std::move(*d) : nullptr;
  }();
  return db.get();
}

std::string erpSchemaPath() { return std::string(LIVANTO_SOURCE_DIR) + "/tests/support/erp_schema.sql"; }

void MariaDBTest::SetUp() {
  mdb_ = suiteDatabase();
  if (!mdb_) GTEST_SKIP() << "no test MariaDB configured (run the tests through scripts/test)";
}

Connection MariaDBDatabase::connection(std::string name) const {
  auto p = params();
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

}  // namespace livanto::testsupport
