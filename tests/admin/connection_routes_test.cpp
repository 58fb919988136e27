// The connection and integration routes through Router::dispatch, over a real
// SQLite store, the real MariaDB (connection tests) and a local HTTP server.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "admin/connection_routes.h"
#include "store/cipher.h"
#include "support/central_fake.h"
#include "support/mariadb_fixture.h"
#include "support/temp_store.h"

namespace livanto::admin {
namespace {

using nlohmann::json;

// An empty response body, as with a 204, becomes a null json value.
struct Reply {
  int status;
  json body;
};

// Drives the routes without a network listener: call builds a request and hands it to the router,
// while column and rows look at the tables directly, past the managers. The three hooks of the
// delete routes are fakes that log into `calls`, so a test can check which steps ran, for which id
// and in what order.
class ConnectionRoutes : public ::testing::Test {
 protected:
  void SetUp() override { mount(); }

  // Builds the managers and routes over the store and cipher as they are now, so a test that
  // changes either must call it again. The router is emptied first, which drops the old routes
  // before the managers they were registered with are replaced.
  void mount() {
    router = http::Router();
    conns = std::make_unique<ConnectionManager>(ts.store(), ts.logger(), cipher);
    integrations = std::make_unique<IntegrationManager>(ts.store(), ts.logger());
    registerConnectionRoutes(router, ConnectionRoutesDeps{
        .connections = *conns,
        .integrations = *integrations,
        .logger = ts.logger(),
        .abortRun = [this](const std::string& id) { calls.push_back("abort " + id); },
        .deleteCredentials = [this](const std::string& id) -> Result<> {
          calls.push_back("credentials " + id);
          return {};
        },
        .deleteWithQueue = [this](const std::string& id) -> Result<> {
          // The step is logged before the simulated failure, so a failed delete leaves its entry
          // in `calls` too. On success the real manager removes the row, which lets tests count
          // what remains.
          calls.push_back("delete " + id);
          if (failDelete) return fail("disk full");
          return integrations->Delete(id);
        },
    });
  }

  // Path and target are the same text, so requests carry no query string. A non-empty reply that
  // isn't JSON makes json::parse throw, which fails the test.
  Reply call(std::string method, std::string path, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    req.path = path;
    req.target = path;
    req.body = std::move(body);
    if (!req.body.empty()) req.headers["Content-Type"] = "application/json";
    auto res = router.dispatch(req);
    return {res.status, res.body.empty() ? json() : json::parse(res.body)};
  }
  // With two overloads, a plain string literal as the body would be ambiguous, since it converts
  // to both std::string and json. Tests that send raw text therefore pass a std::string.
  Reply call(std::string method, std::string path, const json& body) { return call(method, path, body.dump()); }

  // Table and column names are joined into the SQL because SQLite can bind values but not
  // identifiers. The two markers keep a NULL column and a missing row apart from an empty string.
  std::string column(const std::string& table, const std::string& id, const std::string& col) {
    auto l = ts.store().lease();
    SQLite::Statement q(l.db(), "SELECT COALESCE(" + col + ", '<null>') FROM " + table + " WHERE id = ?");
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getString() : "<no row>";
  }
  int rows(const std::string& table) {
    auto l = ts.store().lease();
    SQLite::Statement q(l.db(), "SELECT COUNT(*) FROM " + table);
    q.executeStep();
    return q.getColumn(0).getInt();
  }
  // Keys in `extra` replace the defaults, so a test states just what differs. The status check is
  // an EXPECT because gtest's ASSERT macros can't be used in a function that returns a value; an
  // error reply without an id yields "".
  std::string createConnection(json extra = json::object()) {
    json body = {{"name", "ERP"}, {"type", "mysql"}, {"host", "127.0.0.1"}, {"port", 3306}, {"database", "norvix"},
                 {"username", "erp"}, {"password", "s3nha"}, {"api_key", "k"}, {"norvix_image_path", "C:\\fotos"},
                 {"norvix_image_url", "http://fotos/"}};
    body.update(extra);
    auto r = call("POST", "/api/v1/connections", body);
    EXPECT_EQ(r.status, 201) << r.body.dump();
    return r.body.value("id", "");
  }
  // Two integrations made with these defaults on one connection clash as duplicates, so a test
  // that needs a second one there must change server_url or database.
  std::string createIntegration(const std::string& conn, json extra = json::object()) {
    json body = {{"name", "Loja"}, {"connection_id", conn}, {"database", "norvix"}, {"server_url", "https://central"}};
    body.update(extra);
    auto r = call("POST", "/api/v1/integrations", body);
    EXPECT_EQ(r.status, 201) << r.body.dump();
    return r.body.value("id", "");
  }
  // The keys must be absent altogether; an empty or masked value would fail too.
  static void noSecrets(const json& c) {
    EXPECT_FALSE(c.contains("password")) << c.dump();
    EXPECT_FALSE(c.contains("api_key")) << c.dump();
  }

  // Members are destroyed in reverse order, so the router goes before the managers its routes use,
  // and the managers go before the cipher and the store they were built on.
  testsupport::TempStore ts;
  Cipher cipher = *Cipher::New("0123456789abcdef0123456789abcdef");
  std::unique_ptr<ConnectionManager> conns;
  std::unique_ptr<IntegrationManager> integrations;
  http::Router router;
  std::vector<std::string> calls;
  bool failDelete = false;
};

TEST_F(ConnectionRoutes, CreatedConnectionIsSealedAndSecretsAreWriteOnly) {
  auto r = call("POST", "/api/v1/connections",
                json{{"name", "ERP"}, {"type", "mysql"}, {"host", "db"}, {"port", 3306}, {"password", "s3nha"},
                     {"api_key", "k"}, {"norvix_image_url", "http://fotos/"}, {"status", "active"}});
  ASSERT_EQ(r.status, 201);
  noSecrets(r.body);
  std::string id = r.body["id"];
  // The request asked for "active", but the status a client sends is not taken on create.
  EXPECT_EQ(r.body["status"], "inactive");
  EXPECT_FALSE(r.body.contains("database"));  // empty keys are left out
  // Read straight from the table, because the replies leave the password out and the manager's
  // GetByID returns it deciphered.
  EXPECT_TRUE(column("connections", id, "password").starts_with("v1:"));

  auto list = call("GET", "/api/v1/connections");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  noSecrets(list.body[0]);
  EXPECT_EQ(list.body[0]["norvix_image_url"], "http://fotos/");  // the edit form is filled from the list
  auto one = call("GET", "/api/v1/connections/" + id);
  ASSERT_EQ(one.status, 200);
  noSecrets(one.body);
  EXPECT_EQ(one.body["port"], 3306);
  EXPECT_EQ(call("GET", "/api/v1/connections/nope").body, json({{"error", "Connection not found"}}));
}

TEST_F(ConnectionRoutes, BadConnectionInputIsRefusedAndNothingIsWritten) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"name":"x","host":"h","port":3306})", "type must be \"mysql\", \"postgres\" or \"api\""},
      {R"({"name":"x","type":"oracle","port":1521})", "type must be \"mysql\", \"postgres\" or \"api\""},
      {R"({"name":"x","type":"mysql","port":0})", "port must be between 1 and 65535"},
      {R"({"name":"x","type":"postgres","port":70000})", "port must be between 1 and 65535"},
      {R"({"name":"x","type":"api","port":-1})", "port must be between 1 and 65535"},
      {R"({"name":"  ","type":"mysql","port":3306})", "name is required"},
      {R"({"name":"\u00a0\u2003\u3000","type":"mysql","port":3306})", "name is required"},
      {R"({"name":"x","type":"mysql","port":"3306"})", "Invalid request body"},
      {R"({"name":"x",)", "Invalid request body"},
      {R"([1,2])", "Invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/v1/connections", std::string(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, json({{"error", c.error}})) << c.body;
  }
  // One count after the loop covers all ten refused bodies.
  EXPECT_EQ(rows("connections"), 0);
  // An "api" connection needs no port.
  EXPECT_EQ(call("POST", "/api/v1/connections", json{{"name", "api"}, {"type", "api"}, {"api_url", "http://x"}}).status, 201);

  std::string id = createConnection();
  // An unchanged updated_at stands for a row that the refused update did not write.
  std::string before = column("connections", id, "updated_at");
  auto r = call("PUT", "/api/v1/connections/" + id, json{{"name", "x"}, {"type", "mysql"}, {"port", 99999}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(column("connections", id, "updated_at"), before);
}

TEST_F(ConnectionRoutes, UpdateKeepsStoredSecretsWhenLeftEmptyAndRefusesUnknownIds) {
  std::string id = createConnection();
  std::string sealedKey = column("connections", id, "api_key");
  // The dashboard's edit form: every field from the list, no secrets.
  json form = call("GET", "/api/v1/connections").body[0];
  // The list leaves both secrets out, so this form has no password or api_key key at all. The
  // update must read that as "keep what is stored", or saving a new name would wipe the
  // credentials.
  form["name"] = "ERP matriz";
  auto r = call("PUT", "/api/v1/connections/" + id, form);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  noSecrets(r.body);
  auto stored = *conns->GetByID(id);
  EXPECT_EQ(stored.Name, "ERP matriz");
  EXPECT_EQ(stored.Password, "s3nha");
  EXPECT_EQ(stored.APIKey, "k");
  EXPECT_EQ(stored.NorvixImagePath, "C:\\fotos");
  EXPECT_EQ(stored.NorvixImageURL, "http://fotos/");

  // Each secret is decided separately: sending a new password replaces it, while the api_key that
  // is still missing from the form keeps its stored value.
  form["password"] = "nova";
  ASSERT_EQ(call("PUT", "/api/v1/connections/" + id, form).status, 200);
  EXPECT_EQ(conns->GetByID(id)->Password, "nova");
  EXPECT_EQ(conns->GetByID(id)->APIKey, "k");

  auto ghost = call("PUT", "/api/v1/connections/00000000-0000-4000-8000-000000000000", form);
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.body, json({{"error", "Connection not found"}}));
  // The count shows that a PUT to an unknown id does not create a row.
  EXPECT_EQ(rows("connections"), 1);
}

TEST_F(ConnectionRoutes, ARestartWithAnotherKeyWarnsAndKeepsServing) {
  std::string id = createConnection();
  // The row was sealed with the fixture's first key, so after this swap its password can no longer
  // be deciphered. Reopening the store and mounting again stands in for the restart, and the list
  // must still answer with the row.
  cipher = *Cipher::New(std::string(32, 'x'));
  ts.reopen();
  mount();
  auto list = call("GET", "/api/v1/connections");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body[0]["id"], id);
  // The match stops after "AEAD: ", which leaves the wording of the cipher's own error free to
  // change.
  EXPECT_NE(ts.logText().find("[connections] falha ao decifrar senha de " + id + ": AEAD: "), std::string::npos);
}

// A test that fails is still a handled request: the outcome is in `success` and `message`, and
// even an unknown id gets 200 here, where GET by id reports an error.
TEST_F(ConnectionRoutes, TestsAnswer200WithTheOutcome) {
  auto missing = call("POST", "/api/v1/connections/nope/test");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, json({{"success", false}, {"message", "connection not found"}}));

  std::string odd = createConnection({{"type", "api"}, {"port", 0}});
  {
    // The create route refuses unknown types, so the type is changed in the table itself. No WHERE
    // is needed with a single row, and the block returns the lease before the next request uses
    // the store.
    auto l = ts.store().lease();
    l.db().exec("UPDATE connections SET type = 'sqlserver'");
  }
  auto unsupported = call("POST", "/api/v1/connections/" + odd + "/test");
  EXPECT_EQ(unsupported.body, json({{"success", false}, {"message", "unsupported connection type: sqlserver"}}));
  // An unsupported type leaves the status as it was, unlike a refused login, which sets it to
  // "error".
  EXPECT_EQ(column("connections", odd, "status"), "inactive");

  testing::CentralFake api;
  api.always("GET", "/health", testing::FakeReply::text(200, "ok"));
  auto byData = call("POST", "/api/v1/connections/test",
                     json{{"name", "central"}, {"type", "api"}, {"api_url", api.baseURL() + "/health"}, {"api_key", "abc"}});
  EXPECT_EQ(byData.body, json({{"success", true}, {"message", "Connection successful"}}));
  // This is an ASSERT because the next lines index the first request. One api_key is sent in two
  // headers, as a bearer token and as X-API-Key.
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].header("Authorization"), "Bearer abc");
  EXPECT_EQ(api.requests()[0].header("X-API-Key"), "abc");
  EXPECT_TRUE(ts.logged("[TestConnectionByData] Teste bem-sucedido para: central"));
  // The one row is the connection made earlier in this test; testing by data stores nothing.
  EXPECT_EQ(rows("connections"), 1);
}

TEST_F(ConnectionRoutes, TestByIdAgainstTheRealMariaDB) {
  auto* mdb = testsupport::suiteDatabase();
  if (!mdb) LIVANTO_SKIP_WITHOUT_MARIADB("no test MariaDB configured");
  std::string id = createConnection({{"host", mdb->server().host}, {"port", mdb->server().port},
                                     {"username", mdb->server().user}, {"password", mdb->server().password},
                                     {"database", mdb->name()}});
  // The real password must be sealed at rest and still deciphered for the login that follows.
  EXPECT_TRUE(column("connections", id, "password").starts_with("v1:"));
  auto ok = call("POST", "/api/v1/connections/" + id + "/test");
  EXPECT_EQ(ok.body, json({{"success", true}, {"message", "Connection successful"}}));
  EXPECT_EQ(column("connections", id, "status"), "active");

  json form = call("GET", "/api/v1/connections/" + id).body;
  // The fetched form has no password key, so this adds one, and the update replaces the working
  // password with a wrong one.
  form["password"] = "errada";
  ASSERT_EQ(call("PUT", "/api/v1/connections/" + id, form).status, 200);
  auto bad = call("POST", "/api/v1/connections/" + id + "/test");
  EXPECT_EQ(bad.body["success"], false);
  // "Access denied" is the database server's own text, which shows that the login was really tried
  // and its reason reached the client.
  EXPECT_NE(bad.body["message"].get<std::string>().find("Access denied"), std::string::npos);
  EXPECT_EQ(column("connections", id, "status"), "error");
  EXPECT_EQ(call("GET", "/api/v1/connections/" + id).body["status"], "error");
}

TEST_F(ConnectionRoutes, IntegrationCreateAndUpdateRules) {
  std::string conn = createConnection();
  auto noConn = call("POST", "/api/v1/integrations", json{{"name", "x"}, {"connection_id", "ghost"}, {"server_url", "https://c"}});
  EXPECT_EQ(noConn.status, 400);
  EXPECT_EQ(noConn.body, json({{"error", "Connection not found"}}));
  EXPECT_EQ(call("POST", "/api/v1/integrations", json{{"name", ""}, {"connection_id", conn}}).body,
            json({{"error", "name is required"}}));
  EXPECT_EQ(rows("integrations"), 0);

  std::string a = createIntegration(conn, {{"database", ""}});
  auto dup = call("POST", "/api/v1/integrations", json{{"name", "b"}, {"connection_id", conn}, {"server_url", "https://central/"}});
  EXPECT_EQ(dup.status, 409);  // absent and empty databases are one; a trailing "/" is the same server
  EXPECT_EQ(dup.body["error"],
            "Já existe uma integração apontando para esse banco e servidor. Para o mesmo banco, use um servidor "
            "diferente — ou edite a integração existente.");

  std::string b = createIntegration(conn, {{"server_url", "https://outro"}});
  auto clash = call("PUT", "/api/v1/integrations/" + b,
                    json{{"name", "b"}, {"connection_id", conn}, {"database", ""}, {"server_url", "https://central"}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.body["error"],
            "Já existe outra integração apontando para esse banco e servidor. Para o mesmo banco, use um servidor diferente.");

  // Set through the manager so that the update below starts from a status other than the initial
  // one and can show that editing keeps it.
  ASSERT_TRUE(integrations->UpdateStatus(b, "active"));
  // Database and server stay as `b` already has them, so the duplicate check must not count the
  // row being edited against itself.
  auto ok = call("PUT", "/api/v1/integrations/" + b,
                 json{{"name", "renomeada"}, {"connection_id", conn}, {"database", "norvix"}, {"server_url", "https://outro"}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["name"], "renomeada");
  EXPECT_EQ(ok.body["status"], "active");
  EXPECT_FALSE(ok.body.contains("last_sync"));
  EXPECT_EQ(call("PUT", "/api/v1/integrations/ghost", json{{"name", "x"}, {"connection_id", conn}}).body,
            json({{"error", "Integration not found"}}));
  EXPECT_EQ(call("PUT", "/api/v1/integrations/" + b, json{{"name", "x"}, {"connection_id", "ghost"}}).status, 400);
  EXPECT_EQ(call("PUT", "/api/v1/integrations/" + b, std::string("{bad")).status, 400);

  auto list = call("GET", "/api/v1/integrations");
  ASSERT_EQ(list.body.size(), 2u);
  // `b` was created after `a` and is listed before it.
  EXPECT_EQ(list.body[0]["id"], b);
  // An integration's empty database is present in the reply as "", whereas a connection's reply
  // leaves empty keys out.
  EXPECT_EQ(list.body[1]["database"], "");
  EXPECT_EQ(call("GET", "/api/v1/integrations/" + a).body["connection_id"], conn);
  EXPECT_EQ(call("GET", "/api/v1/integrations/ghost").status, 404);
}

TEST_F(ConnectionRoutes, IntegrationDeleteRunsEveryStepInOrder) {
  std::string conn = createConnection();
  std::string id = createIntegration(conn);
  // The last step fails, so the route answers 500 and the integration's row is still there for a
  // second attempt.
  failDelete = true;
  auto failed = call("DELETE", "/api/v1/integrations/" + id);
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(ts.logged("[DeleteIntegration] Error: disk full"));
  EXPECT_EQ(rows("integrations"), 1);

  failDelete = false;
  // The failed attempt has already logged its steps, which would otherwise come ahead of those
  // compared below.
  calls.clear();
  auto r = call("DELETE", "/api/v1/integrations/" + id);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(calls, (std::vector<std::string>{"abort " + id, "credentials " + id, "delete " + id}));
  EXPECT_TRUE(ts.logged("[DeleteIntegration] Excluída e purgada: " + id));
  EXPECT_EQ(rows("integrations"), 0);

  // An unknown id gets the same 204 and still runs all three steps, so repeating a delete does no
  // harm to the reply.
  calls.clear();
  EXPECT_EQ(call("DELETE", "/api/v1/integrations/ghost").status, 204);
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(ConnectionRoutes, ConnectionDeleteClearsItsIntegrationsFully) {
  std::string conn = createConnection();
  std::string other = createConnection({{"name", "outra"}});
  std::string i1 = createIntegration(conn);
  // The second integration on `conn` needs its own server_url. `kept` can reuse the default
  // database and server because it belongs to another connection, and duplicates are judged per
  // connection.
  std::string i2 = createIntegration(conn, {{"server_url", "https://b"}});
  std::string kept = createIntegration(other);
  EXPECT_EQ(call("DELETE", "/api/v1/connections/" + conn).status, 204);
  // The checks take a different hook for each id: credentials for i1, delete for i2, and no abort
  // for the integration of the other connection.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "credentials " + i1), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete " + i2), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "abort " + kept), 0);
  EXPECT_EQ(rows("connections"), 1);
  EXPECT_EQ(rows("integrations"), 1);
  EXPECT_EQ(call("DELETE", "/api/v1/connections/" + conn).status, 204);  // already gone: still 204
}

// `n` characters of two bytes each, so a limit counted in bytes would fail them.
std::string chars(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "ç";
  return s;
}

// Limits count characters, not bytes. A name of 255 two-byte characters takes 510 bytes and is
// stored, while 256 plain letters take fewer bytes and are refused.
TEST_F(ConnectionRoutes, OverLongFieldsAreRefusedNamingTheFieldAndNothingIsStored) {
  struct Field {
    const char* key;
    std::size_t max;
  };
  using Routes = std::vector<std::pair<std::string, std::string>>;
  // Each field one character over its limit, on every route that takes it: 400
  // naming the field.
  auto refuseEach = [this](const json& valid, const std::vector<Field>& fields, const Routes& routes) {
    for (const auto& f : fields) {
      // Starting from a fresh copy of the valid body keeps a single field wrong at a time, so the
      // error must name that field.
      json body = valid;
      body[f.key] = std::string(f.max + 1, 'a');
      const json want = {{"error", std::string(f.key) + " must be at most " + std::to_string(f.max) + " characters"}};
      for (const auto& [method, path] : routes) {
        auto r = call(method, path, body);
        EXPECT_EQ(r.status, 400) << method << " " << path << " " << f.key;
        EXPECT_EQ(r.body, want) << method << " " << path;
      }
    }
  };

  const std::vector<Field> connectionFields = {
      {"name", 255},    {"host", 255},     {"database", 255}, {"username", 255},          {"password", 1024},
      {"api_url", 2048}, {"api_key", 1024}, {"norvix_image_path", 2048}, {"norvix_image_url", 2048}};
  // Every field at its limit is stored as given.
  json full = {{"type", "mysql"}, {"port", 3306}};
  for (const auto& f : connectionFields) full[f.key] = chars(f.max);
  auto made = call("POST", "/api/v1/connections", full);
  ASSERT_EQ(made.status, 201) << made.body.dump();
  const std::string id = made.body["id"];
  EXPECT_EQ(conns->GetByID(id)->Password, chars(1024));
  EXPECT_EQ(conns->GetByID(id)->NorvixImagePath, chars(2048));
  // Taken before the refused requests, so that a PUT which wrote the row despite its 400 would
  // show up as a changed time.
  const std::string before = column("connections", id, "updated_at");
  // Nine fields on three routes make 27 refusals. The test route is included because it takes the
  // same fields, though it stores nothing.
  refuseEach(full, connectionFields,
             {{"POST", "/api/v1/connections"}, {"PUT", "/api/v1/connections/" + id}, {"POST", "/api/v1/connections/test"}});
  EXPECT_EQ(rows("connections"), 1);
  EXPECT_EQ(column("connections", id, "updated_at"), before);
  EXPECT_EQ(conns->GetByID(id)->Name, chars(255));

  // connection_id must name a real connection, so it is the one limited field not filled to its
  // limit here.
  json integ = {{"name", chars(255)}, {"description", chars(1000)}, {"connection_id", id}, {"database", chars(255)},
                {"server_url", chars(2048)}};
  auto made2 = call("POST", "/api/v1/integrations", integ);
  ASSERT_EQ(made2.status, 201) << made2.body.dump();
  const std::string iid = made2.body["id"];
  const std::string iBefore = column("integrations", iid, "updated_at");
  // The length check has to come before the lookups. A connection_id of 256 letters would
  // otherwise answer "Connection not found", and a POST with a long name would answer 409, since
  // its database and server repeat those of the stored integration.
  refuseEach(integ,
             {{"name", 255}, {"description", 1000}, {"connection_id", 255}, {"database", 255}, {"server_url", 2048}},
             {{"POST", "/api/v1/integrations"}, {"PUT", "/api/v1/integrations/" + iid}});
  EXPECT_EQ(rows("integrations"), 1);
  EXPECT_EQ(column("integrations", iid, "updated_at"), iBefore);
}

}  // namespace
}  // namespace livanto::admin
