/*
 * Runs the client for the central service against a local HTTP fake and checks both what goes over
 * the wire and how each outcome comes back. A test scripts its replies first, then makes the call
 * through CentralWorkerAPI or HttpClient, and reads the recorded requests afterwards. A complete
 * reply of whatever status is a value, refusals and redirects included; errors are kept for
 * exchanges that broke off or could not start, and their kind tells which. Replies can be held
 * behind a named gate, which lets the tests time out or stop a call while it waits.
 */
#include "central/central_api.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/central_fake.h"

namespace livanto {
namespace {

using testing::CentralFake;
using testing::FakeReply;
using namespace std::chrono_literals;

// Outer white space goes first, including Unicode spaces, then all trailing slashes, and white
// space isn't trimmed again after that. So " / / " becomes "/ /" and then "/ ", with its last
// space kept.
TEST(CentralURL, NormalisesTheBaseURL) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  https://central.example/  ", "https://central.example"},
      {"\u00a0https://central.example/\u3000", "https://central.example"},
      {"https://central.example///", "https://central.example"},
      {"http://h:1/base/", "http://h:1/base"},
      {" / / ", "/ "},
      {"  /// ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeCentralURL(c.in), c.out) << c.in;
}

// The host has to be localhost as a whole, in any letter case, and the port exactly 3000. The rest
// of the URL keeps its spelling; user info before the host is no obstacle, but a match in the
// query or a URL without a scheme is left alone.
TEST(CentralURL, RewritesOnlyLocalhostOnPort3000) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://localhost:3000", "http://localhost:3090"},
      {"http://localhost:3000/api/x?y=1", "http://localhost:3090/api/x?y=1"},
      {"http://LocalHost:3000", "http://LocalHost:3090"},
      {"http://user@localhost:3000/p", "http://user@localhost:3090/p"},
      {"http://localhost:30001", "http://localhost:30001"},
      {"http://localhost:300", "http://localhost:300"},
      {"http://notlocalhost:3000", "http://notlocalhost:3000"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://h.example/?next=localhost:3000", "http://h.example/?next=localhost:3000"},
      {"localhost:3000", "localhost:3000"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteLegacyLocalPort(c.in), c.out) << c.in;
}

class CentralFrame : public ::testing::Test {
 protected:
  // Each test has a fake of its own, so at(0) is the first request of that test.
  CentralFake fake;
  HttpClient http;
};

TEST_F(CentralFrame, WorkerCallCarriesTheWorkerHeadersAndJSONBody) {
  fake.enqueue("POST", "/api/workers/42/heartbeat", FakeReply::json(200, {{"status", "ok"}, {"data", {}}}));
  CentralWorkerAPI api(http, fake.baseURL(), 42, "secret-key");
  auto r = api.Post("heartbeat", {{"a", 1}}, 5s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->json().value()["status"], "ok");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/api/workers/42/heartbeat");
  EXPECT_EQ(q.header("X-Worker-Key"), "secret-key");
  EXPECT_EQ(q.header("X-Worker-Version"), kBuildVersion);
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.json(), nlohmann::json({{"a", 1}}));
  // Nothing of the client's own beyond the protocol's framing headers.
  EXPECT_FALSE(q.hasHeader("Accept"));
  EXPECT_FALSE(q.hasHeader("Expect"));
  EXPECT_FALSE(q.hasHeader("User-Agent"));
}

TEST_F(CentralFrame, CallWithoutBodySendsNoContentType) {
  fake.enqueue("GET", "/api/workers/7/pending-sales", FakeReply::json(200, {{"status", "ok"}}));
  CentralWorkerAPI api(http, fake.baseURL(), 7, "k");
  ASSERT_TRUE(api.Get("pending-sales", 5s));
  auto q = fake.requests().at(0);
  EXPECT_EQ(q.method, "GET");
  EXPECT_FALSE(q.hasHeader("Content-Type"));
  EXPECT_EQ(q.header("X-Worker-Key"), "k");
  EXPECT_TRUE(q.body.empty());
}

// Register is static and takes no id or key, since a worker has neither before it is enrolled. The
// token travels in the body.
TEST_F(CentralFrame, EnrolmentCarriesNoWorkerHeader) {
  fake.enqueue("POST", "/api/workers/register", FakeReply::json(201, {{"status", "success"}}));
  auto r = CentralWorkerAPI::Register(http, fake.baseURL(), {{"install_token", "t"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  auto q = fake.requests().at(0);
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_FALSE(q.hasHeader("X-Worker-Key"));
  EXPECT_FALSE(q.hasHeader("X-Worker-Version"));
  EXPECT_EQ(q.json()["install_token"], "t");
}

// Replies queued for one route are served in order, first the 403, then the 502. A body that isn't
// JSON makes only json() fail; the reply and its status stay readable.
TEST_F(CentralFrame, RefusalsAreRepliesReadInFull) {
  fake.enqueue("POST", "/api/workers/1/heartbeat", FakeReply::json(403, {{"code", "WORKER_REVOKED"}}));
  fake.enqueue("POST", "/api/workers/1/heartbeat", FakeReply::text(502, "<html>bad gateway</html>"));
  CentralWorkerAPI api(http, fake.baseURL(), 1, "k");
  auto r = api.Post("heartbeat", nlohmann::json::object(), 5s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->refused());
  EXPECT_EQ(r->json().value()["code"], "WORKER_REVOKED");
  r = api.Post("heartbeat", nlohmann::json::object(), 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_FALSE(r->json());
}

TEST_F(CentralFrame, KeyNeverFollowsARedirect) {
  fake.enqueue("POST", "/api/workers/5/heartbeat", FakeReply::redirect(307, fake.baseURL() + "/elsewhere"));
  // A 307 asks for the same request at the new address, so following it could hand the worker key
  // to another place. The target is scripted to answer, which means a followed redirect would show
  // up in the count.
  fake.always("POST", "/elsewhere", FakeReply::json(200, {}));
  CentralWorkerAPI api(http, fake.baseURL(), 5, "k");
  auto r = api.Post("heartbeat", nlohmann::json::object(), 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(fake.count("POST", "/elsewhere"), 0u);
}

// An oversized reply is no error: the body is cut to exactly the limit, the 4096 bytes beyond it
// are dropped, and truncated tells the caller.
TEST_F(CentralFrame, ReadsAtMost8MiBOfAReply) {
  fake.enqueue("GET", "/api/workers/5/big", FakeReply::text(200, std::string(kMaxWorkerReplyBytes + 4096, 'x')));
  CentralWorkerAPI api(http, fake.baseURL(), 5, "k");
  auto r = api.Get("big", 10s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->body.size(), kMaxWorkerReplyBytes);
  EXPECT_FALSE(r->json());
}

TEST_F(CentralFrame, TransportFailuresAndBadURLsAreErrorsOfTheirKind) {
  // A reply that never comes within the limit.
  FakeReply held = FakeReply::json(200, {});
  // The gate stays shut until the call has given up after 300 ms, and is opened afterwards to let
  // the held reply go.
  held.gate = "never";
  fake.enqueue("POST", "/api/workers/1/heartbeat", held);
  CentralWorkerAPI slow(http, fake.baseURL(), 1, "k");
  auto r = slow.Post("heartbeat", nlohmann::json::object(), 300ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrTransport)) << r.error().message;
  EXPECT_NE(r.error().message.find("Post \"" + fake.baseURL() + "/api/workers/1/heartbeat\""), std::string::npos);
  fake.openGate("never");

  // A reply cut off before its announced length.
  FakeReply cut;
  // The header announces 100 bytes but only 5 follow. This has its own error kind, apart from a
  // reply that never came.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"sta";
  fake.enqueue("POST", "/api/workers/1/heartbeat", cut);
  r = slow.Post("heartbeat", nlohmann::json::object(), 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrCutShort)) << r.error().message;

  // Nobody listening.
  int closedPort;
  {
    // The fake is started only to obtain a port number. It is gone at the end of the block, so the
    // connection to that port is refused.
    CentralFake gone;
    closedPort = gone.port();
  }
  CentralWorkerAPI refused(http, fmt::format("http://127.0.0.1:{}", closedPort), 1, "k");
  r = refused.Post("heartbeat", nlohmann::json::object(), 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrTransport));

  // No scheme, a scheme other than HTTP and an unclosed IPv6 bracket: each is refused as a bad
  // request and not as a transport failure.
  for (std::string bad : {"not a url", "ftp://127.0.0.1:1", "http://[::1"}) {
    CentralWorkerAPI api(http, bad, 1, "k");
    r = api.Post("heartbeat", nlohmann::json::object(), 5s);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(kErrBadRequest)) << bad << ": " << r.error().message;
  }
}

TEST_F(CentralFrame, AStopAbortsAnExchangeWaitingForTheCentralService) {
  FakeReply held = FakeReply::json(200, {});
  held.gate = "held";
  fake.enqueue("GET", "/api/workers/1/pending-sales", held);
  std::stop_source stop;
  std::thread stopper([&] {
    // The stop is asked for only once the request is waiting at the gate; otherwise it could come
    // before the exchange had begun and test something else.
    if (fake.waitForGateWaiters("held", 1)) stop.request_stop();
  });
  HttpRequest req;
  req.url = fake.baseURL() + "/api/workers/1/pending-sales";
  // Far longer than the test takes, so the call can only end through the stop and not through its
  // time limit.
  req.timeout = std::chrono::minutes(5);
  req.cancel = stop.get_token();
  auto r = http.Do(req);
  // Joined before any ASSERT can leave the test, because destroying a std::thread that is still
  // joinable ends the program.
  stopper.join();
  fake.openGate("held");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrTransport));
  EXPECT_EQ(r.error().message, "Get \"" + req.url + "\": context canceled");
}

// The inbound workers' calls: an encoded body (or none), a stop token of the call's
// own, and the refusal text their errors carry.
TEST_F(CentralFrame, EncodedCallsTakeTheirOwnStopAndNameARefusal) {
  fake.enqueue("POST", "/api/workers/3/sales-status", FakeReply::text(500, "down for maintenance"));
  CentralWorkerAPI api(http, fake.baseURL(), 3, "k");
  // The body is already encoded text and goes out byte for byte, still with the JSON content type
  // and the worker headers.
  auto r = api.SendEncoded("POST", "sales-status", std::string(R"({"results":[]})"), 5s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->refused());
  EXPECT_EQ(r->refusal().message, "http 500: down for maintenance");
  // The number limits the quoted part of the body and not the whole message: 4 characters leave
  // "down" after the unchanged "http 500: ".
  EXPECT_EQ(r->refusal(4).message, "http 500: down");
  const auto q = fake.requests().at(0);
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("X-Worker-Key"), "k");
  EXPECT_EQ(q.body, R"({"results":[]})");

  FakeReply held = FakeReply::json(200, {});
  held.gate = "held";
  fake.enqueue("GET", "/api/workers/3/pending-sales", held);
  std::stop_source stop;
  std::thread stopper([&] {
    if (fake.waitForGateWaiters("held", 1)) stop.request_stop();
  });
  // nullopt means no body at all, and so no Content-Type header either.
  r = api.SendEncoded("GET", "pending-sales", std::nullopt, std::chrono::minutes(5), stop.get_token());
  stopper.join();
  fake.openGate("held");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrTransport));
  EXPECT_EQ(r.error().message, "Get \"" + api.OperationURL("pending-sales") + "\": context canceled");
  EXPECT_FALSE(fake.requests().at(1).hasHeader("Content-Type"));
}

// The queued reply is used up first, then the standing one answers each further call, and a path
// without a script gets a 404. The count can be asked by exact path or by pattern, and the call to
// y is in neither.
TEST(CentralFakeRoutes, QueuesThenStandingReplyThenUnscripted) {
  CentralFake fake;
  HttpClient http;
  fake.enqueue("GET", "/api/workers/*/x", FakeReply::json(200, {{"n", 1}}));
  fake.always("GET", "/api/workers/*/x", FakeReply::json(200, {{"n", 2}}));
  CentralWorkerAPI api(http, fake.baseURL(), 9, "k");
  EXPECT_EQ(api.Get("x", 5s)->json().value()["n"], 1);
  EXPECT_EQ(api.Get("x", 5s)->json().value()["n"], 2);
  EXPECT_EQ(api.Get("x", 5s)->json().value()["n"], 2);
  EXPECT_EQ(api.Get("y", 5s)->status, 404);
  EXPECT_EQ(fake.count("GET", "/api/workers/9/x"), 3u);
  EXPECT_EQ(fake.count("GET", "/api/workers/*/x"), 3u);
}

}  // namespace
}  // namespace livanto
