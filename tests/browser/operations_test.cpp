// The operation pages in a real browser: the home page, the inbound results with
// an order the agent pulled from the central-service fake and wrote into the
// fixture ERP (and one the ERP refused, retried twice), the local queue holding
// 10,000 rows, the live log, and the integrations page with 20 integrations.
#include <nlohmann/json.hpp>

#include "browser/browser_case.h"
#include "capture/cdc_engine.h"
#include "support/central_fake.h"
#include "support/inbound_erp.h"

namespace livanto::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Operations : public BrowserCase {};

// 10,000 queue rows of an integration that no longer exists (the uploader leaves
// them alone), newest first a few that the page must show sanely.
void seedQueue(BrowserAgent& agent) {
  // The logger writes into this string, so the setup's lines stay out of the test's own output. It
  // is declared before the logger because the logger keeps a pointer to it.
  std::ostringstream sink;
  Logger log("", 0, Logger::Options{.out = &sink, .err = &sink});
  // The agent has not started yet, so the tables are set up here; the INSERT below cannot be
  // prepared until sync_queue exists.
  CDCEngine cdc(agent.store(), log);
  if (auto r = cdc.SetupCDCTables(); !r) throw std::runtime_error(r.error().message);
  // One transaction holds all the rows. SQLite would otherwise commit, and wait for the disk,
  // 10,000 times. A throw before the commit leaves the queue without any of them.
  auto tx = agent.store().begin();
  if (!tx) throw std::runtime_error(tx.error().message);
  SQLite::Statement ins(tx->db(),
                        "INSERT INTO sync_queue (entity_type, external_id, change_type, data, checksum, integration_id, "
                        "status, error_msg, retry_count, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, 'int-antiga', ?, ?, ?, datetime('now', ?), datetime('now', ?))");
  // Types repeat every 5 rows and change types every 3, so the pairs repeat every 15. Row 7, for
  // example, is a "cities" UPDATE.
  const char* types[] = {"products", "customers", "cities", "payment_titles", "price_tables"};
  const char* changes[] = {"INSERT", "UPDATE", "DELETE"};
  for (int i = 0; i < 10000; ++i) {
    // The ages fall as i grows: row 0 is 10,000 seconds old and row 9999 one second old, so
    // insertion order and time order agree.
    const std::string age = "-" + std::to_string(10000 - i) + " seconds";
    ins.bind(1, types[i % 5]);
    ins.bind(2, "EXT-" + std::to_string(i));
    ins.bind(3, changes[i % 3]);
    ins.bind(4, json({{"id", i}, {"nome", "Item " + std::to_string(i)}, {"ativo", true}}).dump());
    ins.bind(5, "ck" + std::to_string(i));
    // One row in seven is pending: 1,429 of the 10,000 (i = 0, 7, ... 9996), and the other 8,571
    // are completed.
    ins.bind(6, i % 7 == 0 ? "pending" : "completed");
    // A bind without a value stores NULL, so these rows carry no error message.
    ins.bind(7);
    ins.bind(8, 0);
    ins.bind(9, age);
    ins.bind(10, age);
    ins.exec();
    ins.reset();
  }
  // Inserts one hand-made row through the same prepared statement. Its time lies one second ahead
  // of the insertion, which puts it before the whole batch in a newest-first list.
  auto special = [&](const char* type, const std::string& ext, const std::string& data, const char* status,
                     const char* error, int tries) {
    ins.bind(1, type);
    ins.bind(2, ext);
    ins.bind(3, "UPDATE");
    ins.bind(4, data);
    ins.bind(5, "ck-special");
    ins.bind(6, status);
    // reset() keeps the old bindings, so a null error must be bound as NULL. Without the else
    // branch the EXT-GRANDE row would inherit the message of the EXT-NAO-JSON row before it.
    if (error) ins.bind(7, error); else ins.bind(7);
    ins.bind(8, tries);
    ins.bind(9, "+1 seconds");
    ins.bind(10, "+1 seconds");
    ins.exec();
    ins.reset();
  };
  // The message holds a script tag and non-ASCII letters, so the page has to show it as plain text
  // and not run it as markup.
  special("products", "EXT-DUAS-TENTATIVAS", R"({"id":1})", "error",
          "central API returned client error: 422 — produto sem grupo; <script>alert(1)</script>", 2);
  // The data column is not JSON here, so a page that parses it for display meets a parse failure.
  special("products", "EXT-NAO-JSON", "{nao é json", "error", "invalid JSON data in queue row", 3);
  // A payload of just over 1 MiB under a 71-character external id, in an entity type that the
  // batch above does not use.
  special("promotions", "EXT-GRANDE-" + std::string(60, 'x'), json({{"blob", std::string(1 << 20, 'a')}}).dump(),
          "pending", nullptr, 0);
  if (auto r = tx->commit(); !r) throw std::runtime_error(r.error().message);
}

// Results beside the pulled orders: 240 of every kind, and a few odd ones.
void seedResults(BrowserAgent& agent, const std::string& integration) {
  auto tx = agent.store().begin();
  if (!tx) throw std::runtime_error(tx.error().message);
  SQLite::Statement ins(tx->db(),
                        "INSERT INTO entity_sync_log (integration_id, entity_type, entity_id, external_id, display_name, "
                        "secondary_label, amount, status, nf_numero, nf_chave, error_code, error_message, synced_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // Inserts one result row. An amount of nullopt is stored as NULL, which is different from a sale
  // of 0; the other texts are stored as given, even when empty.
  auto row = [&](const char* type, const std::string& id, const std::string& name, const std::string& label,
                 std::optional<double> amount, const char* status, const std::string& nf, const std::string& key,
                 const std::string& code, const std::string& msg, const std::string& at) {
    ins.bind(1, integration);
    ins.bind(2, type);
    ins.bind(3, id);
    ins.bind(4, "EXTERNO-" + id + "-0123456789");
    ins.bind(5, name);
    ins.bind(6, label);
    if (amount) ins.bind(7, *amount); else ins.bind(7);
    ins.bind(8, status);
    ins.bind(9, nf);
    ins.bind(10, key);
    ins.bind(11, code);
    ins.bind(12, msg);
    ins.bind(13, at);
    ins.exec();
    ins.reset();
  };
  const char* statuses[] = {"faturado", "enviado", "pendente", "cancelado", "processando"};
  for (int i = 0; i < 240; ++i) {
    // Every third row is a customer, which gives 80 customers and 160 sales. Row 0 is customer
    // 5000 without an amount; row 1 is sale PED-5001 with 11.0 and the status "enviado".
    const bool sale = i % 3 != 0;
    row(sale ? "sale" : "customer", std::to_string(5000 + i), (sale ? "PED-" : "Cliente ") + std::to_string(5000 + i),
        sale ? "Cliente: Mercado " + std::to_string(i) : "12.345.678/0001-90", sale ? std::optional(10.0 + i) : std::nullopt,
        sale ? statuses[i % 5] : "success", "", "", "", "", "2026-01-10 12:00:00");
  }
  // The one seeded sale with an invoice number and a 44-digit key.
  row("sale", "7001", "PED-NF", "Cliente: Nota Fiscal", 1234.5, "faturado", "1234", std::string(44, '3'), "", "",
      "2026-02-01 09:30:00");
  // This synced_at is not a date, so the page must cope with a time it cannot parse, and with a
  // sale that has no amount.
  row("sale", "7002", "PED-SEM-VALOR", "Cliente: Sem valor", std::nullopt, "enviado", "", "", "", "", "ontem à tarde");
  // A 214-character name and a message of over 300 characters, both ending in one long run without
  // a blank where a line could break.
  row("customer", "7003", "Distribuidora " + std::string(200, 'W'), "98.765.432/0001-10", std::nullopt, "error", "",
      "", "DOC_INVALIDO", "documento inválido: " + std::string(300, 'z'), "2026-02-01 09:31:00");
  if (auto r = tx->commit(); !r) throw std::runtime_error(r.error().message);
}

TEST_F(Operations, HomeResultsQueueLiveLogAndTwentyIntegrations) {
  auto d = testsupport::MariaDBDatabase::Create("brops");
  if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
  auto& erp = **d;
  ASSERT_TRUE(erp.runSQLFile(testsupport::erpSchemaPath()));
  ASSERT_TRUE(erp.runSQLFile(testsupport::erpCaptureColumnsPath()));

  // Declared before the agent and so destroyed after it: the agent can still reach the fake while
  // it shuts down.
  CentralFake fake;
  // The 61 must equal the seed's workerID below, or the agent's calls miss these replies.
  const std::string w = "/api/workers/61";
  json good = testsupport::validOrderJSON(101, "sync-101");
  good["order_number"] = "PED-101";
  json bad = testsupport::validOrderJSON(102, "sync-102");
  bad["order_number"] = "PED-102";
  // Without the client's external_id this order is the one the agent cannot write. It is the sale
  // 102 whose retries are checked at the end.
  bad["client"].erase("external_id");
  // The queued reply hands over both orders in one batch; the standing reply after it gives an
  // empty batch to later polls, so the orders are offered once.
  fake.enqueue("GET", w + "/pending-sales",
               FakeReply::json(200, {{"status", "ok"},
                                     {"data", {{"batch_id", "b-1"}, {"account_timezone", "America/Manaus"}, {"count", 2},
                                               {"orders", json::array({good, bad})}}}}));
  fake.always("GET", w + "/pending-sales",
              FakeReply::json(200, {{"status", "ok"}, {"data", {{"batch_id", ""}, {"count", 0}, {"orders", json::array()}}}}));
  for (const char* p : {"/pending-customers", "/pending-channels"})
    fake.always("GET", w + p, FakeReply::json(200, {{"status", "ok"}, {"data", json::object()}}));
  fake.always("POST", w + "/push-ack", FakeReply::json(200, {{"status", "ok"}}));
  fake.always("POST", w + "/sales-status", FakeReply::json(200, {{"status", "ok"}}));
  // The capture's uploads are accepted: a refused upload logs errors in bursts,
  // and the live log's cases must see only the lines they log themselves.
  fake.always("POST", w + "/sync-data", FakeReply::json(200, {{"success", true}}));
  fake.always("POST", w + "/heartbeat", FakeReply::json(200, {{"status", "success"}, {"data", json::object()}}));
  // The first retry gets a plain-text 404 padded with blanks and the second a success, so the
  // script meets both outcomes of the same button.
  fake.enqueue("POST", w + "/reset-entity", FakeReply::text(404, "  pedido 102 nao encontrado na central  ", "text/plain"));
  fake.always("POST", w + "/reset-entity", FakeReply::json(200, {{"status", "ok"}}));

  BrowserAgent agent;
  SeedSpec s = seedOn(erp, fake.baseURL());
  s.name = "loja_sul";
  s.description = "Loja Sul";
  s.connectionName = "erp_sul";
  s.workerID = 61;
  s.active = true;
  // The id is needed by seedResults, whose rows belong to this integration, and later by the
  // script.
  const std::string integrationID = agent.seedIntegration(s);
  seedQueue(agent);
  seedResults(agent, integrationID);
  // Started after the seeding, so the pages find the queue and the results complete from their
  // first request.
  agent.start();
  // The order puller's first pass: both orders pulled, one written, both reported.
  ASSERT_TRUE(fake.waitFor(1, "POST", w + "/sales-status", 90s)) << agent.log();

  auto env = agentEnv(agent);
  env["LIVANTO_INTEGRATION_ID"] = integrationID;
  expectScriptPassed(runBrowserScript("operations.test.mjs", env, std::chrono::seconds(540)), &agent);

  // Each retry asked the central service to offer the refused sale again.
  auto resets = fake.requests("POST", w + "/reset-entity");
  // An ASSERT, because the loop below would pass without checking anything if no request had come.
  // The refused first retry counts as well as the accepted second.
  ASSERT_EQ(resets.size(), 2u);
  for (const auto& r : resets) EXPECT_EQ(r.json(), json({{"entity_id", 102}, {"entity_type", "sale"}}));
}

}  // namespace
}  // namespace livanto::testing
