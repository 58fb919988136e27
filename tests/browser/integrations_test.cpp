// Integrações in a real browser against the fixture MariaDB and the central-service
// fake: enrolment refused and accepted, the initial load followed over the
// WebSocket, activation without the load and on an ERP without multi-company,
// the trigger installation twice, statistics with a re-read, the upload log and
// the run history of a seeded integration, and a deactivation during a run.
#include <nlohmann/json.hpp>

#include "browser/browser_case.h"
#include "support/central_fake.h"
#include "support/mariadb_fixture.h"
#include "upload/sync_logger.h"

namespace livanto::testing {
namespace {

using nlohmann::json;

class Integrations : public BrowserCase {};

json enrolled(std::int64_t workerID) {
  return {{"status", "success"},
          {"data",
           {{"worker", {{"id", 9000 + workerID}, {"worker_name", "loja"}, {"status", "online"}, {"account_id", 77}}},
            {"credentials", {{"worker_id", workerID}, {"api_key", "wk_chave_" + std::to_string(workerID)}}},
            {"pairing", {{"code", "PAR-123"}}}}}};
}

std::unique_ptr<testsupport::MariaDBDatabase> erpDatabase(const char* prefix) {
  auto d = testsupport::MariaDBDatabase::Create(prefix);
  if (!d) throw std::runtime_error(d.error().message);
  if (auto r = (*d)->runSQLFile(testsupport::erpSchemaPath()); !r) throw std::runtime_error(r.error().message);
  return std::move(*d);
}

// Two runs and a few loose rows in the upload log of `id`, written through the
// agent's own upload log, with the times moved apart afterwards: the older run
// succeeded two hours ago, the newer one lasted 3m 5s and ended partial.
void seedUploadLog(BrowserAgent& agent, const std::string& id) {
  std::ostringstream sink;
  Logger log("", 0, Logger::Options{.out = &sink, .err = &sink});
  SyncLogger s(agent.store(), log);
  if (auto r = s.SetupLogTable(); !r) throw std::runtime_error(r.error().message);
  (void)s.LogInfo(id, "Run started", "run-old", "run-old");
  for (auto [entity, n] : {std::pair{"products", 40}, std::pair{"companies", 2}}) {
    s.LogSyncStart(id, entity, "initial_load", "run-old", 0);
    s.LogSyncBatch(id, entity, "run-old", 1, n);
    s.LogSyncComplete(id, entity, "run-old", n, true);
  }
  (void)s.LogInfo(id, "Run completed (success)", "42 records", "run-old");
  (void)s.LogInfo(id, "Run started", "run-new", "run-new");
  s.LogSyncStart(id, "products", "initial_load", "run-new", 0);
  s.LogSyncBatch(id, "products", "run-new", 1, 10);
  s.LogSyncComplete(id, "products", "run-new", 10, true);
  s.LogSyncStart(id, "cities", "initial_load", "run-new", 0);
  s.LogSyncComplete(id, "cities", "run-new", 0, false, "cidade sem UF: <b>não</b> é HTML\nsegunda linha");
  (void)s.LogInfo(id, "Run completed (partial)", "10 records, 1 errors", "run-new");
  (void)s.LogError(id, "Send failed: customers", "central API returned client error: 422\n" + std::string(3000, 'y'));
  (void)s.LogInfo(id, "Heartbeat ok");
  auto lease = agent.store().lease();
  lease.db().exec("UPDATE sync_logs_detail SET created_at = datetime('now', '-2 hours', '+' || id || ' seconds') "
                  "WHERE sync_id = 'run-old'");
  lease.db().exec("UPDATE sync_logs_detail SET created_at = datetime('now', '-10 minutes') WHERE sync_id = 'run-new'");
  lease.db().exec("UPDATE sync_logs_detail SET created_at = datetime('now', '-10 minutes', '+185 seconds') "
                  "WHERE sync_id = 'run-new' AND message = 'Run completed (partial)'");
}

TEST_F(Integrations, EnrolActivateFollowTheLoadAndTheDialogs) {
  auto server = testsupport::MariaDBServer::fromEnv();
  if (!server) LIVANTO_SKIP_WITHOUT_MARIADB("no test MariaDB configured (run the tests through scripts/test)");
  auto centre = erpDatabase("brint");   // the integration created in the browser, and the one cut off
  auto norte = erpDatabase("brnorte");  // the seeded integration with its history and triggers
  auto single = erpDatabase("brsingle");
  ASSERT_TRUE(single->runSQL("DELETE FROM produto_estoque_empresa"));  // no multi-company stock

  CentralFake fake;
  // Refused three times: the reason under "error", no reason at all, the reason under "message".
  fake.enqueue("POST", "/api/workers/register", FakeReply::json(401, {{"error", "token inválido"}}));
  fake.enqueue("POST", "/api/workers/register", FakeReply::json(409, {{"status", "error"}, {"code", "TOKEN_USED"}}));
  fake.enqueue("POST", "/api/workers/register",
               FakeReply::json(401, {{"status", "error"}, {"message", "Token de instalação inválido ou expirado"}, {"code", "INVALID_TOKEN"}}));
  fake.enqueue("POST", "/api/workers/register", FakeReply::json(201, enrolled(41)));
  fake.always("POST", "/api/workers/*/heartbeat", FakeReply::json(200, {{"status", "success"}, {"data", json::object()}}));
  for (const char* p : {"/api/workers/*/pending-sales", "/api/workers/*/pending-customers", "/api/workers/*/pending-channels"})
    fake.always("GET", p, FakeReply::json(200, {{"status", "ok"}, {"data", json::object()}}));
  fake.always("POST", "/api/workers/41/sync-data", FakeReply::json(200, {{"success", true}}));
  fake.always("POST", "/api/workers/42/sync-data", FakeReply::json(200, {{"success", true}}));
  // The cut-off integration's uploads never come back: its run stays open until deactivated.
  FakeReply held = FakeReply::json(200, {{"success", true}});
  held.gate = "never";
  fake.always("POST", "/api/workers/44/sync-data", held);

  BrowserAgent agent;
  SeedSpec d = seedOn(*centre, fake.baseURL());
  d.name = "loja_cortada";
  d.description = "Loja Cortada";
  d.connectionName = "erp_cortada";
  d.workerID = 44;
  const std::string cutID = agent.seedIntegration(d);

  SeedSpec m = seedOn(*single, fake.baseURL());
  m.name = "loja_unica";
  m.connectionName = "erp_unica";
  const std::string singleID = agent.seedIntegration(m);

  SeedSpec n = seedOn(*norte, fake.baseURL());
  n.name = "loja_norte";
  n.description = "Loja Norte";
  n.connectionName = "erp_norte";
  n.workerID = 42;
  const std::string norteID = agent.seedIntegration(n);
  seedUploadLog(agent, norteID);

  // The connection of the integration created in the browser: the newest, so the
  // form proposes it.
  Connection c;
  c.Name = server->port == 3306 ? "mysql_127_0_0_1" : "mysql_127_0_0_1_" + std::to_string(server->port);
  c.Type = "mysql";
  c.Host = server->host;
  c.Port = server->port;
  c.Username = server->user;
  c.Password = server->password;
  ASSERT_TRUE(agent.connections().Create(c));
  agent.start();

  auto env = agentEnv(agent);
  env["LIVANTO_FAKE_URL"] = fake.baseURL();
  env["LIVANTO_ERP_DB"] = centre->name();
  env["LIVANTO_CONNECTION_NAME"] = c.Name;
  env["LIVANTO_NORTE_ID"] = norteID;
  env["LIVANTO_SINGLE_ID"] = singleID;
  env["LIVANTO_CUT_ID"] = cutID;
  env["LIVANTO_NORTE_DB"] = norte->name();
  env["LIVANTO_SINGLE_DB"] = single->name();
  env["LIVANTO_MYSQL_HOST"] = server->host;
  env["LIVANTO_MYSQL_PORT"] = std::to_string(server->port);
  env["LIVANTO_MYSQL_USER"] = server->user;
  env["LIVANTO_MYSQL_PASSWORD"] = server->password;
  expectScriptPassed(runBrowserScript("integrations.test.mjs", env, std::chrono::seconds(540)), &agent);

  // Every enrolment reached the central service with the page's token and name;
  // the refused ones left nothing behind (the page deleted its integration).
  auto regs = fake.requests("POST", "/api/workers/register");
  ASSERT_EQ(regs.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(regs[i].json()["install_token"], "wit_errado");
  EXPECT_EQ(regs[3].json()["install_token"], "wit_certo");
  EXPECT_EQ(regs[3].json()["worker_name"], c.Name + "_" + centre->name());
  EXPECT_GT(fake.count("POST", "/api/workers/41/sync-data"), 0u);
}

}  // namespace
}  // namespace livanto::testing
