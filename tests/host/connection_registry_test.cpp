// The connection registry on a real SQLite store: sealing at rest, legacy values,
// reads, writes and the probes against the real MariaDB and a local HTTP server.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "host/cipher.h"
#include "host/connection_registry.h"
#include "host/integration_registry.h"
#include "support/central_fake.h"
#include "support/mariadb_fixture.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

using testing::CentralFake;
using testing::FakeReply;

// 32 characters, so 32 key bytes. The fixture dereferences the result of Cipher::New without
// testing it, so this must stay a key that Cipher accepts.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The members are built in declaration order: the manager takes the store, the logger and the
// cipher, so it has to stay last. A test gets its own store and starts without connections.
class ConnectionRegistry : public ::testing::Test {
 protected:
  testsupport::TempStore ts;
  Cipher cipher = *Cipher::New(kKey);
  ConnectionManager conns{ts.store(), ts.logger(), cipher};

  // Reads the stored text directly, past the manager, so a test can see whether a secret is sealed
  // on disk. The column name is joined into the SQL because a placeholder can stand for a value
  // but not for an identifier. The three outcomes stay distinct: an empty value gives "", a NULL
  // gives "<null>" and a missing id gives "<no row>".
  std::string column(const std::string& id, const std::string& col) {
    auto l = ts.store().lease();
    SQLite::Statement q(l.db(), "SELECT COALESCE(" + col + ", '<null>') FROM connections WHERE id = ?");
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getString() : "<no row>";
  }
  // Writes past the manager, so the value lands exactly as given, with no sealing. An id that
  // matches no row changes nothing and raises no error.
  void setColumn(const std::string& id, const std::string& col, const std::string& v) {
    auto l = ts.store().lease();
    SQLite::Statement q(l.db(), "UPDATE connections SET " + col + " = ? WHERE id = ?");
    q.bind(1, v);
    q.bind(2, id);
    q.exec();
  }
  // A complete record with both secrets filled in. Its status is "active" on purpose: a test can
  // then see that Create replaces it.
  Connection mysql(std::string name = "ERP") {
    Connection c;
    c.Name = std::move(name);
    c.Type = "mysql";
    c.Host = "127.0.0.1";
    c.Port = 3306;
    c.Database = "norvix";
    c.Username = "erp";
    c.Password = "s3nha";
    c.APIKey = "chave";
    c.Status = "active";
    c.NorvixImagePath = "C:\\Norvix\\Fotos";
    c.NorvixImageURL = "http://fotos.local/";
    return c;
  }
};

TEST_F(ConnectionRegistry, CreateSealsSecretsAndForcesInactive) {
  Connection c = mysql();
  ASSERT_TRUE(conns.Create(c));
  // Create fills in the caller's record too: the id is 36 characters, 32 hex digits and 4 hyphens,
  // and the status and both times are set there.
  EXPECT_EQ(c.ID.size(), 36u);
  EXPECT_EQ(c.Status, "inactive");
  EXPECT_EQ(c.CreatedAt, c.UpdatedAt);
  EXPECT_EQ(c.Password, "s3nha");  // the caller's record stays plain
  EXPECT_TRUE(column(c.ID, "password").starts_with("v1:"));
  EXPECT_TRUE(column(c.ID, "api_key").starts_with("v1:"));
  EXPECT_EQ(column(c.ID, "status"), "inactive");

  auto back = conns.GetByID(c.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Password, "s3nha");
  EXPECT_EQ(back->APIKey, "chave");
  EXPECT_EQ(back->NorvixImagePath, "C:\\Norvix\\Fotos");
  EXPECT_FALSE(back->LastSync.has_value());
  // Both sides are cut to microseconds, since the clock's value can be finer than the one that
  // comes back from the store.
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(back->CreatedAt),
            std::chrono::floor<std::chrono::microseconds>(c.CreatedAt));

  Connection empty = mysql("sem senha");
  empty.Password.clear();
  empty.APIKey.clear();
  ASSERT_TRUE(conns.Create(empty));
  // An empty secret is stored as empty text, neither sealed nor NULL, so "no password" can be told
  // from a sealed one without the key.
  EXPECT_EQ(column(empty.ID, "password"), "");
  EXPECT_EQ(column(empty.ID, "api_key"), "");
}

TEST_F(ConnectionRegistry, GetAllIsNewestFirstWithPictureFields) {
  Connection a = mysql("a"), b = mysql("b");
  ASSERT_TRUE(conns.Create(a));
  ASSERT_TRUE(conns.Create(b));
  auto all = conns.GetAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // b was created last and comes first, although both inserts may be only moments apart.
  EXPECT_EQ((*all)[0].Name, "b");
  EXPECT_EQ((*all)[1].Name, "a");
  EXPECT_EQ((*all)[0].NorvixImageURL, "http://fotos.local/");
  // The list opens the secrets just as the single lookup does.
  EXPECT_EQ((*all)[0].Password, "s3nha");
  EXPECT_EQ(conns.GetByID("nope").error().message, "connection not found");
  // The error carries a kind beside its text, so a caller can test for a missing record without
  // comparing messages.
  EXPECT_TRUE(conns.GetByID("nope").error().is(kNotFound));
}

TEST_F(ConnectionRegistry, UpdateRewritesFieldsButNotStatusAndRefusesUnknownIds) {
  Connection c = mysql();
  ASSERT_TRUE(conns.Create(c));
  // Gives the stored row a status that differs both from what Create set and from the "error" put
  // in the record below. The later check for "active" therefore proves that Update left the column
  // alone.
  ASSERT_TRUE(conns.UpdateStatus(c.ID, "active"));
  c.Name = "novo";
  // An empty password is written as such. It does not mean "keep the old one", so a caller must
  // send the full record.
  c.Password = "";
  c.NorvixImagePath = "";
  c.Status = "error";
  ASSERT_TRUE(conns.Update(c));
  auto back = *conns.GetByID(c.ID);
  EXPECT_EQ(back.Name, "novo");
  EXPECT_EQ(back.Status, "active");
  EXPECT_EQ(column(c.ID, "password"), "");
  EXPECT_EQ(back.NorvixImagePath, "");
  EXPECT_GE(back.UpdatedAt, back.CreatedAt);

  Connection ghost = mysql();
  // A well-formed id that no row has, so the refusal comes from the missing row and not from the
  // shape of the id.
  ghost.ID = "00000000-0000-4000-8000-000000000000";
  auto r = conns.Update(ghost);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kNotFound));
  EXPECT_TRUE(conns.Delete(ghost.ID));  // an unknown id is no error
}

TEST_F(ConnectionRegistry, DeleteCascadesToIntegrations) {
  Connection c = mysql();
  ASSERT_TRUE(conns.Create(c));
  IntegrationManager integrations(ts.store(), ts.logger());
  Integration i;
  i.Name = "loja";
  // This link is what the delete follows: the integration goes with the connection, without a call
  // to the integration manager.
  i.ConnectionID = c.ID;
  i.ServerURL = "https://central";
  ASSERT_TRUE(integrations.Create(i));
  ASSERT_TRUE(conns.Delete(c.ID));
  EXPECT_TRUE(integrations.GetAll()->empty());
}

TEST_F(ConnectionRegistry, LegacyPlainSecretsReadAsThemselvesAndAreSealedAtStart) {
  Connection c = mysql();
  ASSERT_TRUE(conns.Create(c));
  // Puts back unsealed values, as a row would hold that was written without a cipher. They lack
  // the "v1:" prefix.
  setColumn(c.ID, "password", "plain-pw");
  setColumn(c.ID, "api_key", "plain-key");
  EXPECT_EQ(conns.GetByID(c.ID)->Password, "plain-pw");

  sealLegacySecretsAtStart(conns, ts.logger());
  // The count is of secrets, not of connections: one row with a password and an API key gives 2.
  EXPECT_TRUE(ts.logged("[connections] 2 senha(s) legacy criptografadas")) << ts.logText();
  EXPECT_TRUE(column(c.ID, "password").starts_with("v1:"));
  EXPECT_TRUE(column(c.ID, "api_key").starts_with("v1:"));
  auto back = *conns.GetByID(c.ID);
  EXPECT_EQ(back.Password, "plain-pw");
  EXPECT_EQ(back.APIKey, "plain-key");
  // A second pass finds nothing left to seal and returns 0. Values that already carry the seal are
  // not sealed twice, so the pass can run at each start.
  EXPECT_EQ(*conns.ReEncryptLegacyPasswords(), 0);
}

TEST_F(ConnectionRegistry, ASecretSealedUnderAnotherKeyIsWarnedAndKeptAsStored) {
  Connection c = mysql();
  ASSERT_TRUE(conns.Create(c));
  std::string stored = column(c.ID, "password");
  Cipher other = *Cipher::New(std::string(32, 'z'));
  // A second manager on the same store with a different key, as after a restart with the key
  // changed.
  ConnectionManager restarted(ts.store(), ts.logger(), other);
  auto back = restarted.GetByID(c.ID);
  ASSERT_TRUE(back);
  // The lookup succeeds and hands back the sealed text itself. One unreadable secret therefore
  // does not make the connection disappear, and the stored value is still there for the right key.
  EXPECT_EQ(back->Password, stored);
  bool warned = false;
  // Compares the start of the warning, up to "AEAD: ", and leaves the detail after it open.
  for (const auto& e : ts.logger().Snapshot())
    if (e.level == "warn" && e.msg.starts_with("[connections] falha ao decifrar senha de " + c.ID + ": AEAD: "))
      warned = true;
  EXPECT_TRUE(warned) << ts.logText();
  EXPECT_TRUE(restarted.GetAll());
}

TEST_F(ConnectionRegistry, UnsupportedTypeLeavesStatusAlone) {
  Connection c = mysql();
  // The type is not checked on Create. It is refused when the connection is probed, before an
  // outcome is recorded, so the status stays "inactive" rather than becoming "error".
  c.Type = "sqlserver";
  ASSERT_TRUE(conns.Create(c));
  auto r = conns.TestConnection(c.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsupported connection type: sqlserver");
  EXPECT_EQ(column(c.ID, "status"), "inactive");
  EXPECT_EQ(conns.TestConnection("missing").error().message, "connection not found");
}

TEST_F(ConnectionRegistry, ApiProbeSendsTheKeyHeadersAndJudgesTheStatus) {
  CentralFake api;
  // The two replies are used up in order, one per probe. They frame the rule for the status: 399
  // still counts as reachable, 404 does not.
  api.enqueue("GET", "/ping", FakeReply::text(399, ""));
  api.enqueue("GET", "/ping", FakeReply::text(404, "no"));
  Connection c;
  c.Name = "api";
  c.Type = "api";
  c.APIURL = api.baseURL() + "/ping";
  c.APIKey = "k-123";
  ASSERT_TRUE(conns.Create(c));

  ASSERT_TRUE(conns.TestConnection(c.ID));
  EXPECT_EQ(column(c.ID, "status"), "active");
  auto seen = api.requests("GET", "/ping");
  // Exactly one request: the probe does not try again or ask twice.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k-123");
  EXPECT_EQ(seen[0].header("X-API-Key"), "k-123");

  auto r = conns.TestConnection(c.ID);
  ASSERT_FALSE(r);
  // A refused status is both returned as an error and recorded on the row, which moves from
  // "active" to "error".
  EXPECT_EQ(r.error().message, "API returned status: 404");
  EXPECT_EQ(column(c.ID, "status"), "error");

  // No key: no key headers. A refused port is the HTTP layer's own error.
  Connection bare = c;
  bare.APIKey.clear();
  api.enqueue("GET", "/ping", FakeReply::text(200, ""));
  ASSERT_TRUE(conns.TestConnectionByConn(bare));
  EXPECT_FALSE(api.requests("GET", "/ping").back().hasHeader("X-API-Key"));
  // Nothing is expected to listen on loopback port 1, so the connect is refused at once. Only the
  // start of the message is compared, because the rest is the system's own text.
  bare.APIURL = "http://127.0.0.1:1/x";
  auto refused = conns.TestConnectionByConn(bare);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Get \"http://127.0.0.1:1/x\": ")) << refused.error().message;
}

// The 302 itself is the answer: it lies below 400, so the probe succeeds. Following it would send
// the key headers to a host that the connection does not name, and the second server's count of 0
// shows that this does not happen.
TEST_F(ConnectionRegistry, ApiProbeDoesNotFollowRedirectsWithTheKey) {
  CentralFake api, elsewhere;
  api.enqueue("GET", "/r", FakeReply::redirect(302, elsewhere.baseURL() + "/steal"));
  Connection c;
  c.Type = "api";
  c.APIURL = api.baseURL() + "/r";
  c.APIKey = "k-secret";
  EXPECT_TRUE(conns.TestConnectionByConn(c));
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

// Adds a real MariaDB to the registry fixture. A skip in SetUp also skips the test body, so the
// pointer is non-null wherever a test uses it. The database belongs to the suite and not to this
// class.
class ConnectionRegistryMySQL : public ConnectionRegistry {
 protected:
  void SetUp() override {
    mdb_ = testsupport::suiteDatabase();
    if (!mdb_) GTEST_SKIP() << "no test MariaDB configured";
  }
  // A record with the real server's address and login, so a probe of it can succeed.
  Connection live() {
    Connection c;
    c.Name = "ERP vivo";
    c.Type = "mysql";
    c.Host = mdb_->server().host;
    c.Port = mdb_->server().port;
    c.Username = mdb_->server().user;
    c.Password = mdb_->server().password;
    c.Database = mdb_->name();
    return c;
  }
  testsupport::MariaDBDatabase* mdb_ = nullptr;
};

TEST_F(ConnectionRegistryMySQL, ProbeRecordsActiveThenErrorWithoutLeakingThePassword) {
  Connection c = live();
  ASSERT_TRUE(conns.Create(c));
  ASSERT_TRUE(conns.TestConnection(c.ID));
  EXPECT_EQ(column(c.ID, "status"), "active");

  c.Password = "senha-errada-xyz";
  // Update leaves the status at "active", so the "error" seen afterwards can come only from the
  // failed probe.
  ASSERT_TRUE(conns.Update(c));
  auto r = conns.TestConnection(c.ID);
  ASSERT_FALSE(r);
  // The message must keep the server's reason and yet leave the password out, since errors end up
  // in logs and on screens.
  EXPECT_EQ(r.error().message.find("senha-errada-xyz"), std::string::npos);
  EXPECT_NE(r.error().message.find("Access denied"), std::string::npos) << r.error().message;
  EXPECT_EQ(column(c.ID, "status"), "error");

  // A probe by data never touches a stored status, even for an existing id.
  Connection byData = live();
  byData.ID = c.ID;
  ASSERT_TRUE(conns.TestConnectionByConn(byData));
  EXPECT_EQ(column(c.ID, "status"), "error");
}

}  // namespace
}  // namespace livanto
