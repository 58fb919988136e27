// POST /api/v1/integrations/:id/reconcile through Router::dispatch, with the
// real reconciler on a MariaDB ERP and the central-service fake: the body that
// goes out, the answers relayed, the password rules and every refusal.
#include "admin/reconcile_route.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "admin/admin_password.h"
#include "central/central_api.h"
#include "support/reconcile_env.h"

namespace livanto {
namespace {

using nlohmann::json;
using testing::FakeReply;

// Drives the reconcile route with in-memory requests and checks three outcomes of each: the
// response, the requests the central fake recorded and the log. The fixture mounts the route on
// its router with a password guard, on top of the ERP, credentials and reconciler set up by its
// base class, so the base setup has to succeed before anything is mounted. Tests steer the outcome
// by queuing fake replies, changing ERP rows or altering the connection and credentials before
// they post. Router and guard are shared by all posts of a test until the route is mounted again.
class ReconcileRoute : public testsupport::ReconcileEnv {
 protected:
  void SetUp() override {
    ReconcileEnv::SetUp();
    // A skip or a fatal assertion in the base setup returns from that function only, so it has to
    // be checked here; going on could dereference a reconciler that was never built.
    if (IsSkipped() || HasFatalFailure()) return;
    route("s3nha");
  }
  // The route with `password` as the configured admin password.
  void route(const std::string& password) {
    // The old router goes first, so no route stays registered with the guard that the next line
    // destroys.
    router_ = http::Router();
    guard_ = std::make_unique<admin::AdminPasswordGuard>(password);
    admin::registerReconcileRoutes(
        router_, admin::ReconcileRouteDeps{.logger = ts.logger(), .password = *guard_, .reconciler = *reconciler});
  }
  // Runs one request through the router and returns its answer. The remote address has the
  // host:port form of a socket peer, so a test can vary the host and the port separately.
  http::Response post(const std::string& body, const std::string& id = "int-1",
                      const std::string& remote = "127.0.0.1:50123") {
    http::Request req;
    req.method = "POST";
    req.path = "/api/v1/integrations/" + id + "/reconcile";
    req.target = req.path;
    req.headers.emplace("Content-Type", "application/json");
    req.body = body;
    req.remoteAddr = remote;
    return router_.dispatch(req);
  }
  static std::string errorOf(const http::Response& r) { return json::parse(r.body).value("error", "<none>"); }

  http::Router router_;
  // Held by pointer so that route() can swap in a guard for another password in the middle of a
  // test.
  std::unique_ptr<admin::AdminPasswordGuard> guard_;
};

TEST_F(ReconcileRoute, SendsEveryOrderCodeAndRelaysTheCentralAnswer) {
  // Deliberately unsorted: a snapshot sorted on the way would come out as ORC-1, ORC-2, ORC-3 and
  // fail the body check below.
  addOrders({"ORC-3", "ORC-1", "ORC-2"});
  // Rows without a usable code. They must not reach the snapshot, where an empty or null entry
  // would stand for no order.
  erpExec("INSERT INTO orcamento (codigo_geral) VALUES (NULL), ('')");
  central.enqueue("POST", testsupport::kSnapshotPath, FakeReply::json(200, {{"batch_id", 12}}));

  auto r = post(R"({"password":"s3nha"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"batch_id", 12}}));
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  auto sent = central.requests("POST", testsupport::kSnapshotPath);
  // Fatal, because the checks below index the first recorded request.
  ASSERT_EQ(sent.size(), 1u);
  // Compact, keys in byte order, codes in the ERP's order, no buffer_hours.
  EXPECT_EQ(sent[0].body, R"({"existing_external_ids":["ORC-3","ORC-1","ORC-2"],"type":"deleted_orders"})");
  EXPECT_EQ(sent[0].header("X-Worker-Key"), testsupport::kWorkerKey);
  EXPECT_EQ(sent[0].header("X-Worker-Version"), std::string(kBuildVersion));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The snapshot figure counts the codes sent, 3, and not the 5 rows in the table.
  EXPECT_TRUE(ts.logged("[reconcile] integration=int-1 type=deleted_orders snapshot=3 central_status=200"));
}

// An explicit 0 must stay distinct from an absent field: it is sent as 0, while the test above
// sends no key at all. The first body also leaves out the type, which then goes out as
// deleted_orders.
TEST_F(ReconcileRoute, BufferHoursTravelWhenGivenZeroIncluded) {
  addOrders({"A"});
  central.always("POST", testsupport::kSnapshotPath, FakeReply::json(200, json::object()));
  ASSERT_EQ(post(R"({"password":"s3nha","buffer_hours":0})").status, 200);
  ASSERT_EQ(post(R"({"password":"s3nha","type":"deleted_orders","buffer_hours":48})").status, 200);
  auto sent = central.requests("POST", testsupport::kSnapshotPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"buffer_hours":0,"existing_external_ids":["A"],"type":"deleted_orders"})");
  EXPECT_EQ(sent[1].body, R"({"buffer_hours":48,"existing_external_ids":["A"],"type":"deleted_orders"})");
}

// Whatever status and body the central service answers with are relayed as they
// came, JSON or not; only a body the agent did not get whole (over the cap, or
// cut short by a closed connection) is the relay's own 502, in words.
TEST_F(ReconcileRoute, TheCentralAnswerIsRelayedAsItCame) {
  addOrders({"A"});
  // Markup with a script in it: relayed byte for byte, but as text/plain with nosniff, so a
  // browser shows it instead of running it.
  const std::string html = "<html><body><h1>502 Bad Gateway</h1><script>alert(1)</script></body></html>";
  FakeReply cut;
  // Announces 100 bytes of body and delivers 12, so the end of the connection comes before the end
  // of the answer.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"batch_id\":";
  struct Case {
    std::string name;
    FakeReply reply;
    int status;
    std::string body;  // the relayed body, or the 502's error text
    std::string type;  // the answer's Content-Type; "" for the relay's own error
  };
  const std::string json200 = R"({"status":"ok","data":{"batch_id":12,"orphan_count":0,"orphans":[]}})";
  // A JSON content type is kept, while text/html becomes text/plain. The oversized reply is 1 KiB
  // past the cap, and its 200 must not survive: a partial body under a success status would pass
  // for the real answer.
  const std::vector<Case> cases = {
      {"JSON 200", FakeReply::text(200, json200, "application/json"), 200, json200, "application/json"},
      {"JSON 422", FakeReply::json(422, {{"error", "snapshot vazio"}}), 422, R"({"error":"snapshot vazio"})",
       "application/json"},
      {"text 404", FakeReply::text(404, "404 page not found"), 404, "404 page not found", "text/plain; charset=utf-8"},
      {"empty 200", FakeReply::text(200, ""), 200, "", "text/plain; charset=utf-8"},
      {"HTML 502", FakeReply::text(502, html, "text/html"), 502, html, "text/plain; charset=utf-8"},
      {"over the cap", FakeReply::text(200, std::string(kMaxWorkerReplyBytes + 1024, 'x'), "application/json"), 502,
       "Falha ao contatar a API central: resposta maior que 8 MiB", ""},
      {"cut short", cut, 502,
       "Falha ao contatar a API central: a resposta chegou incompleta (a conexão foi fechada antes do fim)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    central.enqueue("POST", testsupport::kSnapshotPath, c.reply);
    auto r = post(R"({"password":"s3nha"})");
    EXPECT_EQ(r.status, c.status);
    // The type marks the relay's own errors, since the body cannot: the "empty 200" case also
    // expects an empty body.
    if (c.type.empty()) {
      EXPECT_EQ(errorOf(r), c.body);
      // The JSON library's own exception text must not show through in the message.
      EXPECT_EQ(r.body.find("json.exception"), std::string::npos);
    } else {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type"), c.type);
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
  // One request per case: neither a 502 nor a broken answer makes the route send the snapshot
  // again.
  EXPECT_EQ(central.count("POST", testsupport::kSnapshotPath), cases.size());
}

TEST_F(ReconcileRoute, AnUnreachableCentralServiceIs502) {
  addOrders({"A"});
  std::string deadURL;
  {
    // Lives only for this block. Its address was really in use, and once the fake is destroyed
    // nothing answers there.
    testing::CentralFake gone;
    deadURL = gone.baseURL();
  }
  auto c = credentials->LoadByIntegration("int-1");
  // Two checks in one: the load itself succeeded, and it found credentials for the integration.
  ASSERT_TRUE(c && *c);
  // A copy with one field changed, so the integration stays paired and the failure can come only
  // from the address.
  Credentials moved = **c;
  moved.CentralAPIURL = deadURL;
  ASSERT_TRUE(credentials->Store(moved));
  auto r = post(R"({"password":"s3nha"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(errorOf(r).starts_with("Falha ao contatar a API central: ")) << errorOf(r);
  // Some reason must follow the prefix, but its wording depends on the network layer and is not
  // pinned.
  EXPECT_GT(errorOf(r).size(), std::string("Falha ao contatar a API central: ").size());
}

// Each refusal answers before anything reaches the central service. The cases run
// in order on one fixture: each leaves the ERP and the store as the next expects.
TEST_F(ReconcileRoute, RefusalsAnswerTheirStatusAndSendNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string body;
    std::string id;
    int status;
    std::string error;  // "" for the read failure, whose text ends in the driver's
  };
  const std::string ok = R"({"password":"s3nha"})";
  // Changes pile up unless a later case undoes them. The connection comes back, but the pairing
  // does not, so the 500 for the missing table also shows that the orders are read before the
  // pairing is checked. The last case still answers about the type although table, pairing and ERP
  // are all gone by then.
  const std::vector<Case> cases = {
      {"no codes", [] {}, ok, "int-1", 422,
       "Nenhum orçamento encontrado no Norvix — reconciliação abortada por segurança."},
      {"unknown integration", [this] { addOrders({"A"}); }, ok, "nope", 404, "Integration not found"},
      {"connection gone", [this] { connectionGone = true; }, ok, "int-1", 400, "Connection not found"},
      {"not paired", [this] { connectionGone = false; unpair(); }, ok, "int-1", 400,
       "Worker não pareado com a API central para esta integração"},
      {"table missing", [this] { erpExec("DROP TABLE orcamento"); }, ok, "int-1", 500, ""},
      // Refused before the ERP is opened: the ERP is unreachable here.
      {"another type", [this] { conn.Port = 1; }, R"({"password":"s3nha","type":"stock"})", "int-1", 400,
       "tipo de reconciliação não suportado: stock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = post(c.body, c.id);
    EXPECT_EQ(r.status, c.status);
    if (c.error.empty()) {
      EXPECT_TRUE(errorOf(r).starts_with("Falha ao ler orçamentos: ")) << errorOf(r);
    } else {
      EXPECT_EQ(errorOf(r), c.error);
    }
  }
  EXPECT_EQ(central.count("POST", testsupport::kSnapshotPath), 0u);
}

TEST_F(ReconcileRoute, AnUnreachableErpNamesTheFailureButNotItsPassword) {
  addOrders({"A"});
  conn.Password = "erp-secret-pw";
  // With this port the connection attempt fails, so the password set above serves as a marker to
  // look for in the answer and the log.
  conn.Port = 1;
  auto r = post(R"({"password":"s3nha"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(errorOf(r).starts_with("Falha ao conectar no Norvix: ")) << errorOf(r);
  EXPECT_EQ(r.body.find("erp-secret-pw"), std::string::npos);
  EXPECT_EQ(ts.logText().find("erp-secret-pw"), std::string::npos);
}

TEST_F(ReconcileRoute, BodiesThatDoNotBindAreRefusedBeforeThePassword) {
  // Half of these carry the right password and the others none that is usable, yet all get the
  // same 400. A buffer must be a non-negative whole number: "24", 1.5 and -1 are refused, not
  // converted.
  for (const std::string body : {R"([1,2])", R"("x")", R"({"password":)", R"({"password":5})",
                                 R"({"password":"s3nha","buffer_hours":"24"})",
                                 R"({"password":"s3nha","buffer_hours":1.5})",
                                 R"({"password":"s3nha","buffer_hours":-1})", R"({"password":"s3nha","type":7})"}) {
    auto r = post(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), "corpo inválido") << body;
  }
  // No logged attempt means that the password check was not reached, even for the body whose
  // password is a number.
  EXPECT_FALSE(ts.logged("[reconcile] tentativa com senha incorreta (remote=127.0.0.1)"));
}

TEST_F(ReconcileRoute, AWrongOrUnconfiguredPasswordIsRefusedLoggedAndBounded) {
  addOrders({"A"});
  route("");
  // With no password configured nothing may match, not even the empty string that equals the
  // setting.
  for (const std::string body : {R"({})", R"({"password":""})", R"({"password":"anything"})"}) {
    auto r = post(body);
    EXPECT_EQ(r.status, 401) << body;
    EXPECT_EQ(errorOf(r), "Senha de administrador incorreta");
  }
  EXPECT_TRUE(ts.logged("[reconcile] tentativa com senha incorreta (remote=127.0.0.1)"));

  // Guessing is bounded per host, whatever port each connection comes from.
  route("s3nha");
  for (int i = 0; i < admin::AdminPasswordGuard::kMaxFailures; ++i)
    EXPECT_EQ(post(R"({"password":"guess"})", "int-1", fmt::format("10.0.0.9:{}", 40000 + i)).status, 401);
  // The right password from a port not used before is still refused, which shows that the count
  // belongs to the host 10.0.0.9.
  auto throttled = post(R"({"password":"s3nha"})", "int-1", "10.0.0.9:41000");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(errorOf(throttled), admin::kTooManyAttempts);
  EXPECT_TRUE(ts.logged("[reconcile] tentativa recusada: limite de tentativas (remote=10.0.0.9)"));
  // Another host is unaffected.
  central.always("POST", testsupport::kSnapshotPath, FakeReply::json(200, json::object()));
  // An IPv6 peer, whose address has colons of its own before the port.
  EXPECT_EQ(post(R"({"password":"s3nha"})", "int-1", "::1:50000").status, 200);
  // The single request is the one just accepted; the refused attempts sent nothing.
  EXPECT_EQ(central.count("POST", testsupport::kSnapshotPath), 1u);
}

}  // namespace
}  // namespace livanto
