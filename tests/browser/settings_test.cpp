// Configurações in a real browser: the about section, the reconciliation against
// the fixture ERP with the central-service fake's three answers, and the reset.
#include <nlohmann/json.hpp>

#include "browser/browser_case.h"
#include "support/central_fake.h"
#include "support/mariadb_fixture.h"

namespace livanto::testing {
namespace {

using nlohmann::json;

class Settings : public BrowserCase {};

TEST_F(Settings, AboutReconciliationAndReset) {
  auto erp = testsupport::MariaDBDatabase::Create("browser");
  if (!erp) LIVANTO_SKIP_WITHOUT_MARIADB(erp.error().message);
  auto& db = **erp;
  // The schema must be loaded first, since the statements below empty and refill one of its
  // tables.
  ASSERT_TRUE(db.runSQLFile(testsupport::erpSchemaPath()));
  // Only this case's orders: the schema's sample orders would be in the snapshot too.
  ASSERT_TRUE(db.runSQL("DELETE FROM orcamento;"
                        "INSERT INTO orcamento (codigo_geral) VALUES ('1-100'), ('1-101'), (''), (NULL), ('1-102')"));

  // Outlives the agent, which is declared later and so destroyed first.
  CentralFake fake;
  const std::string snapshot = "/api/workers/31/reconciliation-snapshot";
  // The replies are used in the order queued. The first finds no orphans and sends null, not an
  // empty list, for both the batch and the orphans.
  fake.enqueue("POST", snapshot,
               FakeReply::json(200, {{"status", "success"},
                                     {"data", {{"batch_id", nullptr}, {"snapshot_size", 3}, {"orphan_count", 0}, {"orphans", nullptr}}}}));
  // The second answer lists two orphans. The second of them has a null order_number and no
  // client_name at all, so the page must cope with a field that is null and one that is absent.
  fake.enqueue("POST", snapshot,
               FakeReply::json(200, {{"status", "success"},
                                     {"data",
                                      {{"batch_id", "B-77"},
                                       {"snapshot_size", 3},
                                       {"orphan_count", 2},
                                       {"orphans",
                                        {{{"order_id", 9001}, {"order_number", "PED-1001"}, {"client_name", "Mercado Bom Preço"},
                                          {"issued_at", "2026-03-05T14:00:00Z"}, {"status", "faturado"}, {"total_amount", 1234.5}},
                                         {{"order_id", 9002}, {"order_number", nullptr}, {"issued_at", "2026-03-06T10:00:00Z"}, {"status", "pendente"},
                                          {"total_amount", 0.99}}}}}}}));
  // The third answer refuses the key with an error text of 5,026 characters, which tests how the
  // page shows a very long message.
  fake.enqueue("POST", snapshot,
               FakeReply::json(401, {{"error", "Chave do worker revogada: " + std::string(5000, 'x')}}));

  BrowserAgent agent;
  SeedSpec seed = seedOn(db, fake.baseURL());
  seed.name = "mysql_loja";
  seed.description = "Loja Centro";
  seed.workerID = 31;
  agent.seedIntegration(seed);
  fake.always("POST", "/api/workers/31/heartbeat", FakeReply::json(200, {{"status", "success"}, {"data", json::object()}}));
  agent.start();

  auto env = agentEnv(agent);
  env["LIVANTO_ADMIN_PASSWORD"] = BrowserAgent::kAdminPassword;
  // The label equals the seed's description, not its name "mysql_loja".
  env["LIVANTO_INTEGRATION_LABEL"] = "Loja Centro";
  env["LIVANTO_DB_PATH"] = agent.dir().file("data/merivo.db");
  auto r = runBrowserScript("settings.test.mjs", env);
  expectScriptPassed(r, &agent);

  // The three reconciliations reached the central service, each with the ERP's order codes.
  EXPECT_EQ(fake.requests("POST", snapshot).size(), 3u);
  // Five orders were inserted, but the empty and the NULL code must be left out, which leaves
  // three. JSON arrays compare by position, so the order of the codes counts too. The request
  // answered with 401 must carry the same body as the others.
  for (const auto& req : fake.requests("POST", snapshot)) {
    EXPECT_EQ(req.json()["type"], "deleted_orders");
    EXPECT_EQ(req.json()["existing_external_ids"], json({"1-100", "1-101", "1-102"}));
    EXPECT_EQ(req.header("X-Worker-Key"), "chave");
  }
}

}  // namespace
}  // namespace livanto::testing
