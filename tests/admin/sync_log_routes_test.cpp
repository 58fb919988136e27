// The inbound results view over a real SQLite store, and the reset of one result
// against the central-service fake.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <thread>

#include "admin/sync_log_routes.h"
#include "central/central_api.h"
#include "inbound/entity_sync_recorder.h"
#include "central/http_client.h"
#include "support/central_fake.h"
#include "support/route_call.h"
#include "support/worker_env.h"

namespace livanto::admin {
namespace {

using nlohmann::json;
using testing::CentralFake;
using testing::FakeReply;

constexpr const char* kResetPath = "/api/workers/77/reset-entity";

using Reply = livanto::testing::RouteReply;

// The router is wired to a real store, a real HttpClient and the fake service, and its handlers
// keep using env and client after SetUp. router is declared last, so it is destroyed before them.
class SyncLogRoutes : public ::testing::Test {
 protected:
  // The reset's deadline stays the route's own.
  void SetUp() override {
    registerSyncLogRoutes(
        router, SyncLogRoutesDeps{.store = *env.store,
                                  .credentials = *env.creds,
                                  .http = client,
                                  .removeResult = [this](const std::string& integrationID,
                                                         const std::string& entityType, const std::string& entityID,
                                                         const std::string& status,
                                                         const std::optional<std::string>& syncedAt) {
                                    // status and syncedAt are the row's values as the route read
                                    // them; the row is removed only if it still has both, so an
                                    // outcome written since then stays.
                                    return inbound::EntitySyncRecorder(*env.store)
                                        .RemoveIfUnchanged({integrationID, entityType, entityID}, status, syncedAt);
                                  }});
  }

  Reply call(const std::string& method, const std::string& target) {
    return livanto::testing::callRoute(router, method, target);
  }

  // amount goes into the SQL without quotes, so the text NULL gives a real SQL NULL and 10.5 a
  // number. The other values are quoted, and the display name is derived from the id: 7 gives
  // PED-7.
  void result(const std::string& integration, const std::string& type, const std::string& id,
              const std::string& status, const std::string& syncedAt, const char* amount = "10.5") {
    env.exec(fmt::format("INSERT INTO entity_sync_log (integration_id, entity_type, entity_id, display_name, amount, "
                         "status, synced_at) VALUES ('{}', '{}', '{}', 'PED-{}', {}, '{}', '{}')",
                         integration, type, id, id, amount, status, syncedAt));
  }
  // Gives "<no row>" when nothing matches, which lets a test tell a removed row from one that kept
  // its status.
  std::string rowStatus(const std::string& integration, const std::string& type, const std::string& id) {
    return env.column(fmt::format(
        "SELECT status FROM entity_sync_log WHERE integration_id = '{}' AND entity_type = '{}' AND entity_id = '{}'",
        integration, type, id));
  }
  // Gives the integration the credentials a reset needs, with the fake as its central service. A
  // failed ASSERT here leaves only this helper, not the test that called it.
  void enrol(const std::string& integration) {
    Credentials c;
    c.IntegrationID = integration;
    c.WorkerID = 77;
    c.APIKey = "chave-do-worker";
    c.CentralAPIURL = fake.baseURL();
    ASSERT_TRUE(env.creds->Store(c));
  }

  testing::WorkerEnv env;
  HttpClient client;
  CentralFake fake;
  http::Router router;
};

TEST_F(SyncLogRoutes, AnEmptyTableAnswersEmptyListsAndMaps) {
  auto r = call("GET", "/api/v1/sync-log");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":[],"stats":{"by_entity_type":{},"by_status":{}},"total":0})");
}

TEST_F(SyncLogRoutes, LimitRuleAndNewestFirst) {
  // One row per second: i = 249 gets 10:04:09, the newest. 250 rows exceed the largest limit of
  // 200, so each case is cut by the limit and not by the table running out.
  for (int i = 0; i < 250; ++i)
    result("i1", "sale", std::to_string(i), "processando",
           fmt::format("2026-03-01 10:{:02}:{:02}", i / 60, i % 60));
  struct Case {
    std::string limit;
    std::size_t rows;
  };
  // A limit out of range falls back to the default instead of being cut to the nearest bound: 201
  // gives 100 rows, not 200. The empty case sends no parameter at all.
  for (const auto& c : std::vector<Case>{{"", 100},
                                         {"0", 100},
                                         {"-5", 100},
                                         {"abc", 100},
                                         {"201", 100},
                                         {"%2050", 100},  // blanks around the digits: unreadable
                                         {"200", 200},
                                         {"1", 1}}) {
    auto r = call("GET", "/api/v1/sync-log" + (c.limit.empty() ? "" : "?limit=" + c.limit)).parsed();
    EXPECT_EQ(r["data"].size(), c.rows) << c.limit;
    // total is the number of rows returned, not the 250 in the table.
    EXPECT_EQ(r["total"], c.rows) << c.limit;
  }
  EXPECT_EQ(call("GET", "/api/v1/sync-log?limit=1").parsed()["data"][0]["entity_id"], "249");
}

TEST_F(SyncLogRoutes, FiltersAndTheScopesOfTheTwoCounts) {
  result("i1", "sale", "1", "processando", "2026-03-01 10:00:01");
  result("i1", "sale", "2", "erro_erp", "2026-03-01 10:00:02");
  result("i1", "sale", "3", "erro_erp", "2026-03-01 10:00:03");
  result("i1", "customer", "1", "success", "2026-03-01 10:00:04", "NULL");
  result("i2", "sale", "1", "processando", "2026-03-01 10:00:05");

  // The blanks around i1 are trimmed here, unlike those around a limit. The row of i2 is left out
  // of the list and of both counts.
  auto r = call("GET", "/api/v1/sync-log?integration_id=%20i1%20&entity_type=sale&status=erro_erp").parsed();
  EXPECT_EQ(r["total"], 2);
  for (const auto& row : r["data"]) EXPECT_EQ(row["status"], "erro_erp");
  // The status filter leaves the status counts whole; the entity filter leaves the entity counts whole.
  EXPECT_EQ(r["stats"]["by_status"], json({{"erro_erp", 2}, {"processando", 1}}));
  // The status filter does not touch this map either: sale counts its one processando row and its
  // two erro_erp rows, 1 + 2 = 3.
  EXPECT_EQ(r["stats"]["by_entity_type"], json({{"customer", 1}, {"sale", 3}}));

  // Decoded, the filter reads x' OR '1'='1. It is compared as one plain value, which no row has,
  // so nothing matches.
  r = call("GET", "/api/v1/sync-log?entity_type=x%27%20OR%20%271%27%3D%271").parsed();
  EXPECT_EQ(r["total"], 0);
  EXPECT_EQ(r["stats"]["by_status"], json::object());
}

TEST_F(SyncLogRoutes, RowShape) {
  result("i1", "customer", "7", "success", "2025-03-01 14:05:09", "NULL");
  env.exec("UPDATE entity_sync_log SET secondary_label = '123.456.789-00'");
  auto r = call("GET", "/api/v1/sync-log");
  // Searched in the raw body because parsing would lose the order of the keys. The stored time
  // 2025-03-01 14:05:09 comes out with a T between date and time and a Z at the end.
  EXPECT_NE(r.body.find(R"({"integration_id":"i1","entity_type":"customer","entity_id":"7","external_id":"",)"
                        R"("display_name":"PED-7","secondary_label":"123.456.789-00","amount":null,)"
                        R"("status":"success","nf_number":"","nf_key":"","error_code":"","error_message":"",)"
                        R"("synced_at":"2025-03-01T14:05:09Z"})"),
            std::string::npos)
      << r.body;
}

TEST_F(SyncLogRoutes, ResetAsksTheCentralServiceThenForgetsTheRow) {
  enrol("i1");
  result("i1", "sale", "123", "erro_erp", "2026-03-01 10:00:00");
  fake.enqueue("POST", kResetPath, FakeReply::json(200, {{"ok", true}}));
  auto r = call("DELETE", "/api/v1/sync-log/i1/sale/123");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.parsed(), json({{"removed", 1}, {"reset", true}}));
  EXPECT_EQ(rowStatus("i1", "sale", "123"), "<no row>");
  auto sent = fake.requests("POST", kResetPath);
  ASSERT_EQ(sent.size(), 1u);
  // entity_id goes out as a JSON number although the path carries it as text.
  EXPECT_EQ(sent[0].body, R"({"entity_id":123,"entity_type":"sale"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("X-Worker-Key"), "chave-do-worker");
  EXPECT_EQ(sent[0].header("X-Worker-Version"), std::string(kBuildVersion));

  // No local row: still reset at the central service.
  fake.enqueue("POST", kResetPath, FakeReply::json(201, {{"ok", true}}));
  // 201 is accepted like 200. removed is 0 as there was no row to delete, while reset reports on
  // the central service.
  r = call("DELETE", "/api/v1/sync-log/i1/customer/5");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.parsed(), json({{"removed", 0}, {"reset", true}}));
  EXPECT_EQ(fake.count("POST", kResetPath), 2u);
}

TEST_F(SyncLogRoutes, FailedResetsKeepTheRow) {
  enrol("i1");
  result("i1", "sale", "123", "erro_erp", "2026-03-01 10:00:00");
  result("i2", "sale", "9", "erro_erp", "2026-03-01 10:00:00");
  // i1 has credentials, so only the non-numeric id can make this one fail.
  result("i1", "sale", "12a", "erro_erp", "2026-03-01 10:00:00");
  fake.always("POST", kResetPath, FakeReply::text(404, "  nope \n", "text/plain"));
  struct Case {
    std::string path, error;
    std::size_t calls;
  };
  // The first two fail before any request is sent, hence 0 calls. The third gets the 404, and the
  // blanks and newline around nope are trimmed in the error.
  for (const auto& c : std::vector<Case>{
           {"i1/sale/12a", "falha ao resetar na API central: entity_id inválido: 12a", 0},
           {"i2/sale/9", "falha ao resetar na API central: integration i2 sem credenciais de worker", 0},
           {"i1/sale/123", "falha ao resetar na API central: status=404 body=nope", 1},
       }) {
    fake.clearRequests();
    auto r = call("DELETE", "/api/v1/sync-log/" + c.path);
    EXPECT_EQ(r.status, 502) << c.path;
    EXPECT_EQ(r.parsed(), json({{"error", c.error}})) << c.path;
    EXPECT_EQ(fake.count("POST", kResetPath), c.calls) << c.path;
  }
  EXPECT_EQ(rowStatus("i1", "sale", "12a"), "erro_erp");
  EXPECT_EQ(rowStatus("i2", "sale", "9"), "erro_erp");
  EXPECT_EQ(rowStatus("i1", "sale", "123"), "erro_erp");

  // A central URL that cannot be used fails before anything is sent.
  env.exec("UPDATE worker_credentials SET central_api_url = 'ftp://x' WHERE integration_id = 'i1'");
  // The id is valid and the credentials exist, so the failure comes from the ftp scheme; "montar
  // request" in the message sets it apart from a failed send.
  auto r = call("DELETE", "/api/v1/sync-log/i1/sale/123");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.parsed()["error"].get<std::string>().starts_with("falha ao resetar na API central: montar request: "))
      << r.body;
}

TEST_F(SyncLogRoutes, AResultRecordedDuringTheResetStays) {
  enrol("i1");
  result("i1", "sale", "123", "erro_erp", "2026-03-01 10:00:00");
  FakeReply held = FakeReply::json(200, {{"ok", true}});
  held.gate = "reset";
  fake.enqueue("POST", kResetPath, held);
  Reply r{};
  // The call blocks until the gate opens, so it needs its own thread; r may be read only after the
  // join.
  std::thread t([&] { r = call("DELETE", "/api/v1/sync-log/i1/sale/123"); });
  // Once the fake holds the request, the route has already read the old row. Changing the row
  // before that point would make the new outcome the one it compares with and removes.
  ASSERT_TRUE(fake.waitForGateWaiters("reset", 1));
  // The order puller records a new outcome of the same sale meanwhile.
  env.exec("UPDATE entity_sync_log SET status = 'processando', synced_at = '2026-03-01 10:00:30' "
           "WHERE entity_id = '123'");
  fake.openGate("reset");
  t.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.parsed(), json({{"removed", 0}, {"reset", true}}));
  EXPECT_EQ(rowStatus("i1", "sale", "123"), "processando");
}

TEST_F(SyncLogRoutes, AHangingCentralServiceFailsAtTheDeadline) {
  enrol("i1");
  result("i1", "sale", "123", "erro_erp", "2026-03-01 10:00:00");
  FakeReply hung = FakeReply::json(200, {{"ok", true}});
  // The test does not open this gate, so no reply comes and the deadline has to end the call.
  hung.gate = "never";
  fake.always("POST", kResetPath, hung);
  const auto start = std::chrono::steady_clock::now();
  auto r = call("DELETE", "/api/v1/sync-log/i1/sale/123");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.parsed()["error"].get<std::string>().starts_with("falha ao resetar na API central: POST reset-entity: "))
      << r.body;
  // The deadline is the route's 15 seconds, not some shorter default of the client.
  EXPECT_GE(took, std::chrono::milliseconds(14500));
  EXPECT_EQ(rowStatus("i1", "sale", "123"), "erro_erp");
}

}  // namespace
}  // namespace livanto::admin
