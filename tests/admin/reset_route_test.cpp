// The reset route through Router::dispatch over a real SQLite store with every
// local table the agent creates, beside the connection routes that show its effect.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "admin/connection_routes.h"
#include "admin/reset_route.h"
#include "capture/cdc_engine.h"
#include "central/worker_credentials.h"
#include "store/cipher.h"
#include "support/route_call.h"
#include "support/temp_store.h"
#include "upload/sync_logger.h"

namespace livanto::admin {
namespace {

using nlohmann::json;

// Seeds a temporary SQLite store, posts a password to the reset route and compares row counts, the
// JSON report, the log and the list of aborted runs. The two lists split the tables into those the
// reset empties, in the order of its report, and those it must leave alone; together they make the
// before and after picture. Setup creates the tables first and mounts the routes last, and a test
// may mount again to change the password. Rows are written by plain SQL, past the integration
// registry, so its cached counts need a recount before a test relies on them.
const std::vector<std::string> kEmptied = {"worker_credentials", "connections", "integrations", "sync_profiles",
                                           "sync_queue",         "sync_control", "sync_logs",   "sync_logs_detail"};
// The seed puts exactly one row in each of these, which is what the tests expect to find after a
// reset.
const std::vector<std::string> kKept = {"entity_sync_log", "image_uploads", "pending_invoices",
                                        "nightly_resync_runs", "quarn_deletion_watermark"};

// Holds the real store components beside the router, so a test can look at the effect of a reset
// through SQL, the routes, the registry's counts and the change queue.
class ResetRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // These calls create tables the seed and the reset work on. A failed assertion here ends the
    // setup, and the test body does not run.
    ASSERT_TRUE(cdc.SetupCDCTables());
    ASSERT_TRUE(syncLogger.SetupLogTable());
    ASSERT_TRUE(creds.SetupTable());
    mount("segredo");
  }

  // Replaces router and guard together, so the routes always check against the password given
  // last. It leaves the store and the list of aborted ids as they are.
  void mount(const std::string& password) {
    router = http::Router();
    guard = std::make_unique<AdminPasswordGuard>(password);
    registerResetRoute(router, ResetRouteDeps{.integrations = integrations,
                                              .logger = ts.logger(),
                                              .guard = *guard,
                                              .abortRun = [this](const std::string& id) { aborted.push_back(id); }});
    // The abort and delete hooks stay empty because the tests use these routes for GET requests
    // alone.
    registerConnectionRoutes(router, ConnectionRoutesDeps{.connections = conns,
                                                          .integrations = integrations,
                                                          .logger = ts.logger(),
                                                          .abortRun = {},
                                                          .deleteCredentials = {},
                                                          .deleteWithQueue = {}});
  }

  // The lease ends with the call, so the store is free again for the route. One string may hold
  // several statements separated by semicolons.
  void exec(const std::string& sql) {
    auto l = ts.store().lease();
    l.db().exec(sql);
  }
  // Reads the first column of the first row. A COUNT or MAX query yields a row even on an empty
  // table, where MAX is NULL and reads as 0; any other query needs a matching row, or getColumn
  // throws.
  std::int64_t scalar(const std::string& sql) {
    auto l = ts.store().lease();
    SQLite::Statement q(l.db(), sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }
  // The name is joined into the SQL because a table name cannot be bound as a parameter.
  std::int64_t rows(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table); }
  // One map for both lists, so a single comparison covers the tables to be emptied and those to be
  // kept. It compares numbers of rows, not their contents.
  std::map<std::string, std::int64_t> allCounts() {
    std::map<std::string, std::int64_t> m;
    for (const auto& t : kEmptied) m[t] = rows(t);
    for (const auto& t : kKept) m[t] = rows(t);
    return m;
  }

  // Two connections, three integrations, and rows in every other table.
  void seed() {
    // Connections go in before the integrations and profiles that name them. The row counts vary,
    // 1, 2, 3, 2, 5, 2, 3 and 4 in the order of the emptied tables, so a report that mixed up
    // neighbouring tables would show.
    exec("INSERT INTO connections (id, name, type) VALUES ('c1', 'ERP 1', 'mysql'), ('c2', 'ERP 2', 'mysql')");
    exec("INSERT INTO integrations (id, name, connection_id, server_url) VALUES ('i1', 'A', 'c1', 'http://a'), "
         "('i2', 'B', 'c1', 'http://b'), ('i3', 'C', 'c2', 'http://c')");
    exec("INSERT INTO worker_credentials (integration_id, worker_id, api_key, central_api_url) VALUES "
         "('i1', 1, 'k', 'http://a')");
    exec("INSERT INTO sync_profiles (id, connection_id, name) VALUES ('p1', 'c1', 'P'), ('p2', 'c2', 'Q')");
    exec("INSERT INTO sync_logs (profile_id, status) VALUES ('p1', 'success'), ('p1', 'success'), ('p2', 'running')");
    // In a fresh table these five rows get the ids 1 to 5, which the in-flight batch below relies
    // on.
    for (int i = 0; i < 5; ++i)
      exec("INSERT INTO sync_queue (entity_type, external_id, change_type, data, integration_id) VALUES "
           "('products', '" + std::to_string(i) + "', 'INSERT', '{}', 'i1')");
    exec("INSERT INTO sync_control (integration_id, entity_type) VALUES ('i1', 'products'), ('i1', 'customers')");
    for (int i = 0; i < 4; ++i)
      exec("INSERT INTO sync_logs_detail (integration_id, message) VALUES ('i1', 'm')");
    exec("INSERT INTO entity_sync_log (integration_id, entity_type, entity_id, status) VALUES ('i1', 'sale', '1', "
         "'processando')");
    exec("INSERT INTO image_uploads (guid, entity, integration_id) VALUES ('g1', 'produto', 'i1')");
    exec("INSERT INTO pending_invoices (integration_id, orcamento_id, sync_id, account_id) VALUES ('i1', 7, 's', 1)");
    exec("INSERT INTO nightly_resync_runs (integration_id, ran_on) VALUES ('i1', '2026-03-01')");
    exec("INSERT INTO quarn_deletion_watermark (integration_id, source_table, last_log_id) VALUES ('i1', 'produto', 9)");
  }

  // The peer stands for the socket's address. The forwarding header is set only when a test passes
  // one, so by default the request carries none.
  livanto::testing::RouteReply reset(const std::string& body, const std::string& peer = "10.0.0.9:50000",
                                     const std::string& forwardedFor = "") {
    auto req = livanto::testing::routeRequest("POST", "/api/v1/admin/reset", body);
    req.remoteAddr = peer;
    if (!forwardedFor.empty()) req.headers["X-Forwarded-For"] = forwardedFor;
    return livanto::testing::callRoute(router, std::move(req));
  }
  json getJSON(const std::string& path) { return livanto::testing::callRoute(router, "GET", path).parsed(); }

  // Declared first, so it is built before the components that use its store and destroyed after
  // them.
  testsupport::TempStore ts;
  CDCEngine cdc{ts.store(), ts.logger()};
  SyncLogger syncLogger{ts.store(), ts.logger()};
  Cipher cipher = *Cipher::New("0123456789abcdef0123456789abcdef");
  WorkerCredentials creds{ts.store(), cipher, ts.logger()};
  ConnectionManager conns{ts.store(), ts.logger(), cipher};
  IntegrationManager integrations{ts.store(), ts.logger()};
  std::unique_ptr<AdminPasswordGuard> guard;
  http::Router router;
  // The integration ids the reset route passed to its abort hook, in the order of the calls.
  std::vector<std::string> aborted;
};

TEST_F(ResetRoute, RefusalsAnswerTheirTextAndTouchNothing) {
  seed();
  const auto before = allCounts();
  struct Case {
    std::string configured, body;
    int status;
    std::string error;
    // Whether this case must log a wrong password. Bodies that do not bind must not, since no
    // password was compared.
    bool warned;
  };
  // The near misses change, drop or add one letter at the end, so a comparison that stopped at the
  // shorter length would accept one of them.
  for (const auto& c : std::vector<Case>{
           {"", R"({"password":""})", 401, "Senha de administrador incorreta", true},  // unset setting
           {"", R"({})", 401, "Senha de administrador incorreta", true},
           {"segredo", R"({"password":"segredX"})", 401, "Senha de administrador incorreta", true},
           {"segredo", R"({"password":"segred"})", 401, "Senha de administrador incorreta", true},
           {"segredo", R"({"password":"segredoo"})", 401, "Senha de administrador incorreta", true},
           {"segredo", "x", 400, "Corpo da requisição inválido", false},
           {"segredo", R"({"password":5})", 400, "Corpo da requisição inválido", false},
           {"segredo", R"(["segredo"])", 400, "Corpo da requisição inválido", false},
       }) {
    // A new guard for each case, so the wrong passwords of earlier cases are not counted towards a
    // limit here.
    mount(c.configured);
    // Remembers where the log ends now. The same warning from an earlier case would otherwise
    // satisfy the search.
    const std::size_t logged = ts.logText().size();
    auto res = reset(c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.parsed(), json({{"error", c.error}})) << c.body;
    const bool warned =
        ts.logText().substr(logged).find("[Reset] tentativa com senha incorreta (remote=10.0.0.9)") !=
        std::string::npos;
    EXPECT_EQ(warned, c.warned) << c.body;
    EXPECT_EQ(allCounts(), before) << c.body;
  }
  EXPECT_TRUE(aborted.empty());
}

TEST_F(ResetRoute, EmptiesTheEightTablesAndKeepsTheRest) {
  seed();
  integrations.Recount();  // the seed wrote behind the registry
  ASSERT_EQ(integrations.Counts().total, 3);
  // Taken before the reset, as a sender holding a batch would have it; the seed has already made
  // this row, so nothing is added.
  auto control = cdc.queue().GetOrCreateSyncControl("i1", "products");
  ASSERT_TRUE(control);
  const std::vector<std::int64_t> inFlight = {1, 2, 3, 4, 5};  // the seed's queue rows, sent before the reset

  auto res = reset(R"({"password":"segredo"})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The report's keys come in their fixed order.
  EXPECT_EQ(res.body,
            R"({"report":{"worker_credentials":1,"connections":2,"integrations":3,"sync_profiles":2,)"
            R"("sync_queue":5,"sync_control":2,"sync_logs":3,"sync_logs_detail":4},"success":true})");
  for (const auto& t : kEmptied) EXPECT_EQ(rows(t), 0) << t;
  for (const auto& t : kKept) EXPECT_EQ(rows(t), 1) << t;
  EXPECT_EQ(getJSON("/api/v1/connections"), json::array());
  EXPECT_EQ(getJSON("/api/v1/integrations"), json::array());
  // The registry emptied the table itself: the counts health shows follow at once.
  EXPECT_EQ(integrations.Counts().total, 0);
  EXPECT_EQ(integrations.Counts().active, 0);

  // Sorted because the order in which the runs are aborted is not part of the promise.
  std::sort(aborted.begin(), aborted.end());
  // All three integrations, across both connections, had their runs aborted.
  EXPECT_EQ(aborted, (std::vector<std::string>{"i1", "i2", "i3"}));
  EXPECT_TRUE(ts.logged("[Reset] sync_queue — 5 linhas removidas"));
  EXPECT_TRUE(ts.logged("[Reset] connections — 2 linhas removidas"));
  EXPECT_TRUE(ts.logged("[Reset] Reset completo (autorizado, remote=10.0.0.9)"));

  // The numbering starts again...
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_sequence WHERE name IN ('sync_queue', 'sync_control', "
                   "'sync_logs', 'sync_logs_detail')"),
            0);
  // Deleting rows alone would leave the AUTOINCREMENT counters in sqlite_sequence, and the queue
  // row added below would get id 6 instead of 1.
  exec("INSERT INTO connections (id, name, type) VALUES ('c9', 'ERP 9', 'mysql')");
  exec("INSERT INTO integrations (id, name, connection_id, server_url) VALUES ('i9', 'N', 'c9', 'http://n')");
  exec("INSERT INTO sync_queue (entity_type, external_id, change_type, data, integration_id) VALUES "
       "('products', 'n', 'INSERT', '{}', 'i9')");
  EXPECT_EQ(scalar("SELECT MAX(id) FROM sync_queue"), 1);
  auto fresh = cdc.queue().GetOrCreateSyncControl("i9", "products");
  ASSERT_TRUE(fresh);
  // The new control row takes the old one's id. This collision is what the stale batch below needs
  // to be a real test.
  EXPECT_EQ(fresh->ID, control->ID);
  exec("INSERT INTO sync_logs_detail (integration_id, message) VALUES ('x', 'm')");
  EXPECT_EQ(scalar("SELECT MAX(id) FROM sync_logs_detail"), 1);
  // ...and a batch that was in flight across the reset completes nothing of the
  // newer integration: neither its row that reuses id 1 nor its control row.
  control->RecordCount = 5;
  // Succeeds although it changes nothing. Matching by id alone would mark the new row 1 as
  // processed and write the count 5 into the control row of i9.
  ASSERT_TRUE(cdc.queue().MarkItemsAsProcessed(inFlight, *control));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending'"), 1);
  EXPECT_EQ(scalar("SELECT record_count FROM sync_control WHERE integration_id = 'i9'"), 0);
  // Leaves sync_logs_detail alone, so its one row, added above, is what the next report counts as
  // 1 beside the zeros.
  exec("DELETE FROM sync_queue; DELETE FROM sync_control; DELETE FROM integrations; DELETE FROM connections");

  // An empty store resets to zeros.
  res = reset(R"({"password":"segredo"})");
  ASSERT_EQ(res.status, 200);
  auto report = res.parsed()["report"];
  EXPECT_EQ(report["sync_logs_detail"], 1);
  EXPECT_EQ(report["sync_queue"], 0);
  EXPECT_EQ(report["connections"], 0);
}

TEST_F(ResetRoute, AFailingDeleteRollsEveryTableBack) {
  seed();
  // The trigger fires per deleted row, so it needs the seeded integrations to make the delete
  // fail. RAISE(ABORT) undoes just the failing statement; restoring the other tables takes a
  // rollback by the reset itself.
  exec("CREATE TRIGGER keep_integrations BEFORE DELETE ON integrations BEGIN SELECT RAISE(ABORT, 'integrações "
       "presas'); END");
  integrations.Recount();
  const auto before = allCounts();
  auto res = reset(R"({"password":"segredo"})");
  EXPECT_EQ(res.status, 500);
  // The cached counts must follow the rollback too: a registry that zeroed them before the commit
  // would report 0 over three existing rows.
  EXPECT_EQ(integrations.Counts().total, 3);
  // The trigger's own text ends up in the answer, behind the fixed prefix.
  EXPECT_EQ(res.parsed(), json({{"error", "reset falhou: integrações presas"}}));
  EXPECT_EQ(allCounts(), before);
  EXPECT_FALSE(ts.logged("[Reset] Reset completo (autorizado, remote=10.0.0.9)"));
}

TEST_F(ResetRoute, AMissingTableCountsZeroWithAWarning) {
  seed();
  exec("DROP TABLE sync_logs_detail");
  auto res = reset(R"({"password":"segredo"})");
  // Unlike a delete that fails, a table that does not exist leaves the reset a success; the
  // remaining tables are still emptied.
  ASSERT_EQ(res.status, 200) << res.body;
  auto report = res.parsed()["report"];
  EXPECT_EQ(report["sync_logs_detail"], 0);
  EXPECT_EQ(report["sync_queue"], 5);
  EXPECT_TRUE(ts.logged(
      "[Reset] DELETE FROM sync_logs_detail falhou: no such table: sync_logs_detail (tabela pode não existir)"));
  EXPECT_EQ(rows("connections"), 0);
}

TEST_F(ResetRoute, GuessingFromOnePeerIsThrottledForThatPeerOnly) {
  seed();
  // Each guess on a connection of its own: the limit is the address's, whatever the port.
  for (int i = 0; i < AdminPasswordGuard::kMaxFailures; ++i)
    EXPECT_EQ(reset(R"({"password":"errada"})", fmt::format("10.0.0.5:{}", 40000 + i)).status, 401) << i;
  EXPECT_TRUE(ts.logged("[Reset] tentativa com senha incorreta (remote=10.0.0.5)"));
  // The right password is not even checked while the peer is throttled.
  auto res = reset(R"({"password":"segredo"})", "10.0.0.5:41000");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.parsed(), json({{"error", kTooManyAttempts}}));
  // Both seeded connections are still there, so the throttled request deleted nothing despite its
  // right password.
  EXPECT_EQ(rows("connections"), 2);
  // A forwarding header names no other peer.
  EXPECT_EQ(reset(R"({"password":"segredo"})", "10.0.0.5:41001", "10.0.0.6").status, 429);

  EXPECT_EQ(reset(R"({"password":"segredo"})", "10.0.0.6:41002").status, 200);
  EXPECT_EQ(rows("connections"), 0);
}

}  // namespace
}  // namespace livanto::admin
