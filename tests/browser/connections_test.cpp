// Conexões in a real browser against the fixture MariaDB: refused test, creation,
// test by id, edit without password, long names, delete.
#include "browser/browser_case.h"
#include "support/mariadb_fixture.h"

namespace livanto::testing {
namespace {

class Connections : public BrowserCase {};

TEST_F(Connections, CreateTestEditAndDeleteAgainstTheFixtureMariaDB) {
  auto server = testsupport::MariaDBServer::fromEnv();
  ASSERT_TRUE(server) << "no test MariaDB configured (run the tests through scripts/test)";
  BrowserAgent agent;
  agent.start();
  auto env = agentEnv(agent);
  env["LIVANTO_MYSQL_HOST"] = server->host;
  env["LIVANTO_MYSQL_PORT"] = std::to_string(server->port);
  env["LIVANTO_MYSQL_USER"] = server->user;
  env["LIVANTO_MYSQL_PASSWORD"] = server->password;
  expectScriptPassed(runBrowserScript("connections.test.mjs", env), &agent);
}

}  // namespace
}  // namespace livanto::testing
