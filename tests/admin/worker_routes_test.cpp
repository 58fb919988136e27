/*
 * Drives the routes that enrol an integration as a worker, show that worker and forget it, by
 * handing requests straight to a router in process. An enrolment runs through the fixture's lookup
 * maps, then over real HTTP to a fake central service whose replies each test queues beforehand,
 * and ends in the credentials store. The tests then compare four views of the same enrolment: the
 * answer, the request the fake recorded, the stored row and the log. A reply has to be queued
 * before the enrolment that consumes it, and the maps can be edited between calls because the
 * lookups read them on each request.
 */
#include "admin/worker_routes.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "central/central_api.h"
#include "store/cipher.h"
#include "central/http_client.h"
#include "base/logger.h"
#include "store/store.h"
#include "central/worker_credentials.h"
#include "platform/machine_identity.h"
#include "support/central_fake.h"
#include "support/worker_env.h"

namespace livanto {
namespace {

using nlohmann::json;
using testing::CentralFake;
using testing::FakeReply;

// A reply that enrolment accepts by default. It carries two different ids on purpose: worker.id is
// 9000 while credentials.worker_id is the argument, so a test expecting 314 shows that the id is
// taken from the credentials. Passing 0 or an empty key yields a reply that looks successful but
// has no usable identity.
json okReply(std::int64_t workerID = 314, const std::string& key = "wk_issued_key_123") {
  return {{"status", "success"},
          {"data",
           {{"worker", {{"id", 9000}, {"worker_name", "Loja Centro"}, {"status", "pending"}, {"account_id", 77}}},
            {"credentials", {{"worker_id", workerID}, {"api_key", key}}},
            {"pairing", {{"code", "ABC-123"}}}}}};
}

// Members are built in declaration order, so env comes before the pointers and references taken
// from it. The router is declared last and therefore destroyed first, while the maps its lookups
// reach through this still exist.
class WorkerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing "/" is deliberate: the stored URL is later compared with the bare base URL, so
    // the fallback path has to strip it.
    integrations["int-1"] = WorkerIntegration{"int-1", "Loja Centro", "erp_db", fake.baseURL() + "/", "conn-1"};
    connections["conn-1"] = WorkerConnection{"mysql", "10.0.0.5", 3306, ""};
    registerWorkerRoutes(router, WorkerRouteDeps{
                                     env.logger, *env.creds, *env.machine, httpClient,
                                     [this](const std::string& id) -> Result<WorkerIntegration> {
                                       auto it = integrations.find(id);
                                       // The route answers "Integration not found" with a capital
                                       // letter and a 404, so this lower-case text is not what the
                                       // caller sees.
                                       if (it == integrations.end()) return fail("integration not found");
                                       return it->second;
                                     },
                                     [this](const std::string& id) -> Result<WorkerConnection> {
                                       auto it = connections.find(id);
                                       // Failing here does not stop an enrolment; it only leaves
                                       // the ERP type and host out of the metadata.
                                       if (it == connections.end()) return fail("connection not found");
                                       return it->second;
                                     },
                                 });
  }

  // Goes through dispatch without a socket, so only the leg to the central service uses the
  // network. The JSON content type is set only when there is a body, which keeps GET and DELETE
  // requests bare.
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.path = path;
    req.target = path;
    req.body = body;
    if (!body.empty()) req.headers["Content-Type"] = "application/json";
    return router.dispatch(req);
  }
  http::Response enrol(const json& body, const std::string& id = "int-1") {
    return call("POST", "/api/v1/integrations/" + id + "/register-worker", body.dump());
  }
  // With exceptions turned off, malformed JSON becomes a discarded value, so a bad body fails the
  // comparison instead of throwing out of the helper.
  static json bodyOf(const http::Response& r) { return json::parse(r.body, nullptr, false); }

  std::string allLogs() { return env.logs(); }

  testing::WorkerEnv env;
  // Borrowed from env, which keeps ownership; valid only as long as env is.
  WorkerCredentials* creds = env.creds.get();
  platform::MachineIdentity* machine = env.machine.get();
  Logger& logger = env.logger;
  std::unique_ptr<Store>& store = env.store;
  HttpClient httpClient;
  CentralFake fake;
  // Keyed by the id in the route. Erasing an entry is how a test makes the matching lookup fail.
  std::map<std::string, WorkerIntegration> integrations;
  std::map<std::string, WorkerConnection> connections;
  http::Router router;
};

TEST_F(WorkerRoutesTest, EnrolmentSendsTheBodyAndStoresSealedCredentials) {
  fake.enqueue("POST", "/api/workers/register", FakeReply::json(201, okReply()));
  // The URL has spaces on both sides and two slashes at its end, so both kinds of trimming are
  // exercised before it is called and stored.
  auto r = enrol({{"install_token", "tok-1"}, {"worker_name", "Caixa 1"}, {"central_api_url", "  " + fake.baseURL() + "// "}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(bodyOf(r), json({{"success", true},
                             {"data", {{"worker_id", 314}, {"status", "pending"}, {"account_id", 77}, {"pairing_code", "ABC-123"}}}}));

  auto reqs = fake.requests("POST", "/api/workers/register");
  ASSERT_EQ(reqs.size(), 1u);
  // The worker has no key until this call is answered, so the request must go out without the
  // header.
  EXPECT_FALSE(reqs[0].hasHeader("X-Worker-Key"));
  const json sent = reqs[0].json();
  const platform::MachineInfo m = machine->Get();
  // Whole-object equality: an extra key fails as surely as a lost one. The machine id is read from
  // the same MachineIdentity the route uses rather than written here.
  EXPECT_EQ(sent, json({{"install_token", "tok-1"},
                        {"worker_name", "Caixa 1"},
                        {"worker_type", "sync"},
                        {"version", "1.0.0"},
                        {"capabilities", {"sync_upload", "sync_download"}},
                        {"hostname", "pdv-01"},
                        {"machine_id", m.MachineID},
                        {"machine_id_source", "fallback_mac"},
                        {"metadata",
                         {{"integration_id", "int-1"},
                          {"integration_name", "Loja Centro"},
                          {"database", "erp_db"},
                          {"erp_type", "mysql"},
                          {"erp_host", "10.0.0.5:3306"}}}}));

  // The outer value() says the read succeeded, the inner one that a row exists; either one throws
  // otherwise.
  auto c = creds->LoadByIntegration("int-1").value().value();
  EXPECT_EQ(c.WorkerID, 314);
  EXPECT_EQ(c.APIKey, "wk_issued_key_123");
  EXPECT_EQ(c.CentralAPIURL, fake.baseURL());  // trimmed, trailing "/" removed
  // The request asked for "Caixa 1", yet that is not the name kept.
  EXPECT_EQ(c.WorkerName, "Loja Centro");

  // The key is in no answer, no log line and no column in the clear; the token is not logged.
  auto shown = call("GET", "/api/v1/integrations/int-1/worker");
  EXPECT_EQ(shown.body.find("wk_issued_key_123"), std::string::npos);
  EXPECT_EQ(allLogs().find("wk_issued_key_123"), std::string::npos);
  EXPECT_EQ(allLogs().find("tok-1"), std::string::npos);
  auto lease = store->lease();
  // Reads the table directly, since LoadByIntegration hands back the key in the clear. SELECT *
  // brings columns added later under the check too.
  SQLite::Statement q(lease.db(), "SELECT * FROM worker_credentials");
  ASSERT_TRUE(q.executeStep());
  for (int i = 0; i < q.getColumnCount(); ++i) EXPECT_EQ(q.getColumn(i).getString().find("wk_issued_key_123"), std::string::npos);
}

TEST_F(WorkerRoutesTest, MetadataNamesTheERPWhenTheConnectionLoads) {
  struct Case {
    std::optional<WorkerConnection> conn;
    // A host is joined with its port, as in "db.local:3307", and wins over the URL beside it; the
    // api connection has no host and reports its URL; postgres with neither gets a type but no
    // host.
    json erpType, erpHost;  // null: key absent
  } cases[] = {
      {WorkerConnection{"mysql", "db.local", 3307, "http://ignored"}, "mysql", "db.local:3307"},
      {WorkerConnection{"api", "", 0, "https://erp.example/api"}, "api", "https://erp.example/api"},
      {WorkerConnection{"postgres", "", 0, ""}, "postgres", nullptr},
      {std::nullopt, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    connections.clear();
    if (c.conn) connections["conn-1"] = *c.conn;
    fake.enqueue("POST", "/api/workers/register", FakeReply::json(201, okReply()));
    ASSERT_EQ(enrol({{"install_token", "t"}}).status, 201);
    // The fake accumulates requests across the cases, so the last one belongs to this case.
    const json md = fake.requests().back().json()["metadata"];
    // Checked apart from the value, because value() below returns null both for an absent key and
    // for one present with null.
    EXPECT_EQ(md.contains("erp_type"), !c.erpType.is_null());
    EXPECT_EQ(md.contains("erp_host"), !c.erpHost.is_null());
    EXPECT_EQ(md.value("erp_type", json()), c.erpType);
    EXPECT_EQ(md.value("erp_host", json()), c.erpHost);
  }
}

TEST_F(WorkerRoutesTest, RequestChecksAnswerBeforeAnyCentralCall) {
  integrations["no-url"] = WorkerIntegration{"no-url", "Sem URL", "", "", ""};
  struct Case {
    std::string id, body;
    int status;
    std::string error;
  } cases[] = {
      {"ghost", R"({"install_token":"t"})", 404, "Integration not found"},
      {"int-1", "not json", 400, "Invalid request body"},
      {"int-1", R"({"install_token":5})", 400, "Invalid request body"},
      {"int-1", R"({"worker_name":"x"})", 400, "install_token is required"},
      {"int-1", R"({"install_token":"t","central_api_url":"  ///  "})", 400,
       "central_api_url is required (or set integration.server_url)"},
      {"no-url", R"({"install_token":"t"})", 400, "central_api_url is required (or set integration.server_url)"},
      {"int-1", R"({"install_token":"t","central_api_url":"http://[::1"})", 500, ""},
      {"int-1", json{{"install_token", std::string(1025, 't')}}.dump(), 400,
       "install_token must be at most 1024 characters"},
      {"int-1", json{{"install_token", "t"}, {"worker_name", std::string(256, 'w')}}.dump(), 400,
       "worker_name must be at most 255 characters"},
      {"int-1", json{{"install_token", "t"}, {"central_api_url", "http://c/" + std::string(2040, 'u')}}.dump(), 400,
       "central_api_url must be at most 2048 characters"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/v1/integrations/" + c.id + "/register-worker", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(bodyOf(r)["error"], c.error) << c.body;
    }
  }
  // Counted once after the loop, so a single case that reached the central service fails the test.
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(WorkerRoutesTest, IntegrationServerURLIsTheFallback) {
  fake.enqueue("POST", "/api/workers/register", FakeReply::json(201, okReply()));
  ASSERT_EQ(enrol({{"install_token", "t"}}).status, 201);
  EXPECT_EQ(creds->LoadByIntegration("int-1").value()->CentralAPIURL, fake.baseURL());
}

TEST_F(WorkerRoutesTest, RefusalsAreRelayedAndStoreNothing) {
  // An enrolment that already works, for the refusals to threaten. The fields after the key are
  // pairing code, status, worker name, account id and central URL.
  ASSERT_TRUE(creds->Store(Credentials{"int-1", 5, "old-key", "P", "online", "W", 1, fake.baseURL()}));
  // A refusal keeps the central status, while an accepted status with an unusable body becomes
  // 502. In the long case "\r\n" collapses to one space, so "linha 1 linha 2 " takes 16 bytes and
  // 284 of the r's fill the 300 before the ellipsis; the code is cut at 64. A code nested inside
  // an error object is not relayed, hence the empty one beside "token expirado".
  struct Case {
    FakeReply reply;
    int status;
    json body;
  } cases[] = {
      {FakeReply::json(401, {{"status", "error"}, {"message", "token inválido"}, {"code", "INVALID_TOKEN"}}), 401,
       {{"error", "token inválido"}, {"code", "INVALID_TOKEN"}}},
      {FakeReply::json(409, {{"code", "TOKEN_USED"}}), 409,
       {{"error", "central API returned 409"}, {"code", "TOKEN_USED"}}},
      // The reason under whichever key the service used; the status only where it gave none.
      {FakeReply::json(401, {{"error", "token inválido"}}), 401, {{"error", "token inválido"}, {"code", ""}}},
      {FakeReply::json(403, {{"error", {{"code", "EXPIRED"}, {"message", "token expirado"}}}}), 403,
       {{"error", "token expirado"}, {"code", ""}}},
      {FakeReply::json(400, {{"message", " \n\t "}, {"error", 7}}), 400,
       {{"error", "central API returned 400"}, {"code", ""}}},
      // Bounded and on one line: a reason of 5,000 bytes with line breaks, a code of 1,000.
      {FakeReply::json(422, {{"message", "linha 1\r\nlinha 2 " + std::string(5000, 'r')}, {"code", std::string(1000, 'C')}}),
       422,
       {{"error", "linha 1 linha 2 " + std::string(300 - 16, 'r') + "…"}, {"code", std::string(64, 'C') + "…"}}},
      {FakeReply::text(502, "<html><body>Bad Gateway</body></html>"), 502,
       {{"error", "Invalid response from central API"}}},
      // Accepted statuses that carry no usable identity never replace what works.
      {FakeReply::json(200, {{"status", "error"}, {"message", "x"}, {"code", "Y"}}), 502,
       {{"error", "Invalid response from central API"}}},
      {FakeReply::json(201, {{"status", "success"}, {"data", json::object()}}), 502,
       {{"error", "Invalid response from central API"}}},
      {FakeReply::json(201, okReply(0)), 502, {{"error", "Invalid response from central API"}}},
      {FakeReply::json(201, okReply(12, "")), 502, {{"error", "Invalid response from central API"}}},
      {FakeReply::json(201, json::array({1, 2})), 502, {{"error", "Invalid response from central API"}}},
  };
  for (auto& c : cases) {
    fake.enqueue("POST", "/api/workers/register", c.reply);
    auto r = enrol({{"install_token", "t"}});
    EXPECT_EQ(r.status, c.status) << c.reply.body;
    EXPECT_EQ(bodyOf(r), c.body) << c.reply.body;
    // Checked after every case, so the first reply that overwrites the old row is the one named in
    // the failure.
    auto kept = creds->LoadByIntegration("int-1").value().value();
    EXPECT_EQ(kept.APIKey, "old-key");
    EXPECT_EQ(kept.WorkerID, 5);
  }
}

TEST_F(WorkerRoutesTest, LoggedReplyBodiesAreMaskedAndCut) {
  json reply = okReply(12, "sk_should_not_leak");
  // HTTP 200 with this status is the combination that is rejected and has its body logged. Object
  // keys are serialized in sorted order, so "data" with the key inside comes ahead of "padding"
  // and falls within the logged start; without masking it would show.
  reply["status"] = "error";
  reply["padding"] = std::string(1000, 'p');
  fake.enqueue("POST", "/api/workers/register", FakeReply::json(200, reply));
  ASSERT_EQ(enrol({{"install_token", "t"}}).status, 502);
  std::string line;
  for (const auto& e : logger.Snapshot()) {
    if (e.msg.starts_with("[RegisterWorker] Invalid response: ")) line = e.msg;
  }
  // Needed before the searches below, which an empty line would pass.
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find("sk_should_not_leak"), std::string::npos);
  EXPECT_LE(line.size(), std::string("[RegisterWorker] Invalid response: ").size() + 300);

  EXPECT_EQ(LoggableCentralBody(R"({"api_key":"abc","install_token":"tok","n":1})"),
            R"({"api_key":"***","install_token":"***","n":1})");
  // A key cut off mid-way is masked all the same.
  EXPECT_EQ(LoggableCentralBody(R"({"api_key":"abcdef)"), R"({"api_key":"***")");
  // The pattern runs over the shown start only: over a key of a mebibyte it
  // would recurse once per byte and overflow the stack.
  EXPECT_EQ(LoggableCentralBody(R"({"status":"error","api_key":")" + std::string(1024 * 1024, 'k') + "\"}"),
            R"({"status":"error","api_key":"***")");
}

TEST_F(WorkerRoutesTest, UnreachableCentralAnswers502) {
  int closedPort;
  {
    // Borrows a port from a fake that is gone at the end of the block, leaving an address where
    // nothing is expected to listen.
    CentralFake gone;
    closedPort = gone.port();
  }
  auto r = enrol({{"install_token", "t"}, {"central_api_url", fmt::format("http://127.0.0.1:{}", closedPort)}});
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(bodyOf(r)["error"].get<std::string>().starts_with("Failed to reach central API: "));
  EXPECT_NE(allLogs().find("[RegisterWorker] Failed to call central API: "), std::string::npos);
}

TEST_F(WorkerRoutesTest, CutOffAndLateRepliesAreTransportFailures) {
  FakeReply cut;
  // Announces 500 bytes but sends only the 10 of {"status": after them, so a 201 status line alone
  // must not count as an answer.
  cut.raw = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"status\":";
  fake.enqueue("POST", "/api/workers/register", cut);
  auto r = enrol({{"install_token", "t"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(bodyOf(r)["error"].get<std::string>().starts_with("Failed to reach central API: "));

  // A second router over the same store, differing in its last argument: a limit of 300 ms in
  // place of the default, so that the late reply can be tested quickly.
  http::Router quick;
  registerWorkerRoutes(quick, WorkerRouteDeps{env.logger, *env.creds, *env.machine, httpClient,
                                              [this](const std::string& id) -> Result<WorkerIntegration> {
                                                return integrations.at(id);
                                              },
                                              [](const std::string&) -> Result<WorkerConnection> {
                                                return fail("none");
                                              },
                                              std::chrono::milliseconds(300)});
  FakeReply late = FakeReply::json(201, okReply());
  // The reply is held until the gate opens, which happens only after dispatch has returned. The
  // lateness is thus certain and does not hang on a sleep.
  late.gate = "late";
  fake.enqueue("POST", "/api/workers/register", late);
  // Built by hand because call() dispatches to the fixture's own router, which lacks the short
  // limit.
  http::Request req;
  req.method = "POST";
  req.path = "/api/v1/integrations/int-1/register-worker";
  req.body = R"({"install_token":"t"})";
  req.headers["Content-Type"] = "application/json";
  auto slow = quick.dispatch(req);
  fake.openGate("late");
  EXPECT_EQ(slow.status, 502) << slow.body;
  // Covers both halves: nothing was stored beforehand, so neither the cut reply nor the late one
  // left a row.
  EXPECT_FALSE(creds->LoadByIntegration("int-1").value().has_value());
}

TEST_F(WorkerRoutesTest, ShowAndForgetTheWorker) {
  EXPECT_EQ(bodyOf(call("GET", "/api/v1/integrations/int-1/worker")), json({{"registered", false}}));
  // Stored directly, so this test needs no central service or queued reply.
  ASSERT_TRUE(creds->Store(Credentials{"int-1", 8, "k", "PC", "online", "Caixa", 3, "http://localhost:3000"}));
  auto r = call("GET", "/api/v1/integrations/int-1/worker");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(bodyOf(r), json({{"registered", true},
                             {"worker_id", 8},
                             {"status", "online"},
                             {"worker_name", "Caixa"},
                             {"account_id", 3},
                             {"pairing_code", "PC"},
                             {"central_api_url", "http://localhost:3090"}}));
  EXPECT_EQ(bodyOf(call("DELETE", "/api/v1/integrations/int-1/worker")), json({{"success", true}}));
  EXPECT_EQ(bodyOf(call("GET", "/api/v1/integrations/int-1/worker")), json({{"registered", false}}));
  // Forgetting a worker that is already gone succeeds as well, so a repeated DELETE is harmless to
  // the caller.
  EXPECT_EQ(bodyOf(call("DELETE", "/api/v1/integrations/int-1/worker")), json({{"success", true}}));
}

}  // namespace
}  // namespace livanto
