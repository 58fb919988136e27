// The connection registry on a real SQLite store: sealing at rest, legacy values,
// reads, writes and the probes against the real MariaDB and a local HTTP server.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "store/cipher.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"
#include "erp/connection_tester.h"
#include "support/central_fake.h"
#include "support/mariadb_fixture.h"
#include "support/connection_store.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

using testing::CentralFake;
using testing::FakeReply;

class ConnectionTesterTest : public testsupport::ConnectionStoreTest {};

TEST_F(ConnectionTesterTest, UnsupportedTypeLeavesStatusAlone) {
  Connection c = mysql();
  c.Type = "sqlserver";
  ASSERT_TRUE(conns.Create(c));
  auto r = ConnectionTester(conns).TestConnection(c.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsupported connection type: sqlserver");
  EXPECT_EQ(column(c.ID, "status"), "inactive");
  EXPECT_EQ(ConnectionTester(conns).TestConnection("missing").error().message, "connection not found");
}

TEST_F(ConnectionTesterTest, ApiProbeSendsTheKeyHeadersAndJudgesTheStatus) {
  CentralFake api;
  api.enqueue("GET", "/ping", FakeReply::text(399, ""));
  api.enqueue("GET", "/ping", FakeReply::text(404, "no"));
  Connection c;
  c.Name = "api";
  c.Type = "api";
  c.APIURL = api.baseURL() + "/ping";
  c.APIKey = "k-123";
  ASSERT_TRUE(conns.Create(c));

  ASSERT_TRUE(ConnectionTester(conns).TestConnection(c.ID));
  EXPECT_EQ(column(c.ID, "status"), "active");
  auto seen = api.requests("GET", "/ping");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k-123");
  EXPECT_EQ(seen[0].header("X-API-Key"), "k-123");

  auto r = ConnectionTester(conns).TestConnection(c.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "API returned status: 404");
  EXPECT_EQ(column(c.ID, "status"), "error");

  // No key: no key headers. A refused port is the HTTP layer's own error.
  Connection bare = c;
  bare.APIKey.clear();
  api.enqueue("GET", "/ping", FakeReply::text(200, ""));
  ASSERT_TRUE(ConnectionTester(conns).TestConnectionByConn(bare));
  EXPECT_FALSE(api.requests("GET", "/ping").back().hasHeader("X-API-Key"));
  bare.APIURL = "http://127.0.0.1:1/x";
  auto refused = ConnectionTester(conns).TestConnectionByConn(bare);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Get \"http://127.0.0.1:1/x\": ")) << refused.error().message;
  bare.APIURL = "http://user:pa55@127.0.0.1:1/x";
  auto withUser = ConnectionTester(conns).TestConnectionByConn(bare);
  ASSERT_FALSE(withUser);
  EXPECT_TRUE(withUser.error().message.starts_with("Get \"http://user:***@127.0.0.1:1/x\": ")) << withUser.error().message;
}

TEST_F(ConnectionTesterTest, ApiProbeDoesNotFollowRedirectsWithTheKey) {
  CentralFake api, elsewhere;
  api.enqueue("GET", "/r", FakeReply::redirect(302, elsewhere.baseURL() + "/steal"));
  Connection c;
  c.Type = "api";
  c.APIURL = api.baseURL() + "/r";
  c.APIKey = "k-secret";
  EXPECT_TRUE(ConnectionTester(conns).TestConnectionByConn(c));
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

class ConnectionTesterMySQL : public ConnectionTesterTest {
 protected:
  void SetUp() override {
    mdb_ = testsupport::suiteDatabase();
    if (!mdb_) LIVANTO_SKIP_WITHOUT_MARIADB("no test MariaDB configured");
  }
  Connection live() { return testsupport::storedConnection(*mdb_, "ERP vivo"); }
  testsupport::MariaDBDatabase* mdb_ = nullptr;
};

TEST_F(ConnectionTesterMySQL, ProbeRecordsActiveThenErrorWithoutLeakingThePassword) {
  Connection c = live();
  ASSERT_TRUE(conns.Create(c));
  ASSERT_TRUE(ConnectionTester(conns).TestConnection(c.ID));
  EXPECT_EQ(column(c.ID, "status"), "active");

  c.Password = "senha-errada-xyz";
  ASSERT_TRUE(conns.Update(c));
  auto r = ConnectionTester(conns).TestConnection(c.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("senha-errada-xyz"), std::string::npos);
  EXPECT_NE(r.error().message.find("Access denied"), std::string::npos) << r.error().message;
  EXPECT_EQ(column(c.ID, "status"), "error");

  // A probe by data never touches a stored status, even for an existing id.
  Connection byData = live();
  byData.ID = c.ID;
  ASSERT_TRUE(ConnectionTester(conns).TestConnectionByConn(byData));
  EXPECT_EQ(column(c.ID, "status"), "error");
}

}  // namespace
}  // namespace livanto
