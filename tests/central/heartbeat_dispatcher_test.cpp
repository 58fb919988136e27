/*
 * Drives a heartbeat dispatcher against a fake central service and checks what each reply leaves
 * in the worker's status column, the log and the shared update state. A case enrols workers in the
 * test store, scripts the fake's replies, lets the dispatcher tick and waits for its requests to
 * end before it reads results. The first case starts the dispatcher's own loop and moves it with a
 * manual ticker; the others call the tick directly. An update object in a reply goes both to the
 * update state and to a callback that records it under a mutex.
 */
#include "central/heartbeat_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "central/central_api.h"
#include "central/http_client.h"
#include "support/central_fake.h"
#include "support/manual_ticker.h"
#include "support/worker_env.h"

namespace livanto {
namespace {

using nlohmann::json;
using testing::CentralFake;
using testing::FakeReply;

class HeartbeatTest : public ::testing::Test {
 protected:
  // The callback captures the fixture, so a dispatcher built from these must be gone before the
  // fixture is. Each test keeps its dispatcher as a local variable, which ends first.
  HeartbeatDeps deps() {
    HeartbeatDeps d{*env.store, env.logger, *env.creds, *env.machine, updates, http,
                    [this](const UpdateState::Info& i) {
                      // Heartbeats can outlast the tick that began them, so this may run while the
                      // test thread reads the list.
                      std::lock_guard lk(autoMu);
                      autoCalls.push_back(i);
                    },
                    ticker};
    return d;
  }

  // An empty url means the fake's own address, and an empty key becomes "key-" plus the id, so
  // "int-1" gets "key-int-1". A worker without a key therefore can't be made here and has to be
  // stored directly. The status starts as "pending", which later checks read as "no beat has
  // written a status yet".
  void enrol(const std::string& id, std::int64_t workerID, const std::string& url = "", const std::string& key = "") {
    ASSERT_TRUE(env.creds->Store(Credentials{id, workerID, key.empty() ? "key-" + id : key, "", "pending", "", 0,
                                             url.empty() ? fake.baseURL() : url}));
  }
  // Reads the column straight from the table. The id is pasted into the SQL text, so it must not
  // contain a quote.
  std::string status(const std::string& id) {
    return env.column("SELECT status FROM worker_credentials WHERE integration_id = '" + id + "'");
  }
  // One tick, with every heartbeat finished.
  void beat(HeartbeatDispatcher& hb) {
    // The tick can return while requests are still under way; a status read before waitIdle()
    // could still be the old one.
    hb.tick();
    hb.waitIdle();
  }

  testing::WorkerEnv env;
  CentralFake fake;
  HttpClient http;
  UpdateState updates;
  // Shared with the dispatcher through deps(), so that a test can fire the very ticker the loop is
  // waiting on.
  std::shared_ptr<testing::ManualTicker> ticker = std::make_shared<testing::ManualTicker>();
  // Hands out a copy made under the lock, so the caller can index it without holding the mutex.
  std::vector<UpdateState::Info> autoUpdates() {
    std::lock_guard lk(autoMu);
    return autoCalls;
  }

  std::mutex autoMu;
  std::vector<UpdateState::Info> autoCalls;
};

TEST_F(HeartbeatTest, FirstBeatAtOnceThenOnePerTickWithTheWorkerHeadersAndBody) {
  env.addIntegration("int-1", "Loja do centro");
  enrol("int-1", 42);
  fake.always("POST", "/api/workers/42/heartbeat", FakeReply::json(200, {{"status", "success"}, {"data", json::object()}}));
  EXPECT_EQ(HeartbeatDispatcher::kPeriod, std::chrono::seconds(60));

  HeartbeatDispatcher hb(deps());
  hb.Start();
  ASSERT_TRUE(fake.waitFor(1, "POST", "/api/workers/42/heartbeat"));
  // Once the loop waits on the ticker, its first round of sending is over. Only then does a count
  // of exactly one prove that no second beat goes out without a fire.
  ASSERT_TRUE(ticker->waitForWaits(1));
  EXPECT_EQ(fake.count("POST", "/api/workers/42/heartbeat"), 1u);
  ticker->fire();
  ASSERT_TRUE(fake.waitFor(2, "POST", "/api/workers/42/heartbeat"));
  ASSERT_TRUE(ticker->waitForWaits(2));
  // Both beats finish before the stop, which would cut short one still reading
  // its reply (and so leave the status unwritten).
  hb.waitIdle();
  hb.Stop();

  auto q = fake.requests().at(0);
  EXPECT_EQ(q.header("X-Worker-Key"), "key-int-1");
  EXPECT_EQ(q.header("X-Worker-Version"), kBuildVersion);
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  json b = q.json();
  EXPECT_EQ(b["current_load"], 0);
  EXPECT_EQ(b["queue_size"], 0);
  EXPECT_TRUE(b["memory_mb"].is_number_unsigned());
  EXPECT_GE(b["uptime_sec"].get<std::int64_t>(), 0);
  EXPECT_EQ(b["version"], kBuildVersion);
  EXPECT_EQ(b["runtime_version"], HeartbeatDispatcher::runtimeVersion());
  EXPECT_GE(b["task_count"].get<int>(), 1);
  EXPECT_EQ(b["hostname"], "pdv-01");
  EXPECT_EQ(b["custom_description"], "Loja do centro");
  EXPECT_EQ(status("int-1"), "online");
  // The key belongs in the request header alone and must not turn up in the log.
  EXPECT_EQ(env.logs().find("key-int-1"), std::string::npos);
}

TEST_F(HeartbeatTest, EveryWorkerWithAKeyWhateverItsIntegration) {
  env.addIntegration("inactive", "parada", "inactive");
  enrol("inactive", 1);
  enrol("orphan", 2);  // its integration row is gone
  // Stored without enrol(), which would fill in a key. With the key empty, worker 3 must get no
  // request at all.
  ASSERT_TRUE(env.creds->Store(Credentials{"keyless", 3, "", "", "pending", "", 0, fake.baseURL()}));
  fake.always("POST", "/api/workers/*/heartbeat", FakeReply::json(200, {}));
  HeartbeatDispatcher hb(deps());
  beat(hb);
  EXPECT_EQ(fake.count("POST", "/api/workers/1/heartbeat"), 1u);
  EXPECT_EQ(fake.count("POST", "/api/workers/2/heartbeat"), 1u);
  EXPECT_EQ(fake.count("POST", "/api/workers/3/heartbeat"), 0u);
  // The description is the integration's name, so a worker whose row is missing sends an empty
  // string and still beats.
  EXPECT_EQ(fake.requests("POST", "/api/workers/2/heartbeat").at(0).json()["custom_description"], "");
}

TEST_F(HeartbeatTest, RepliesSetTheWorkerStatus) {
  enrol("w", 9);
  // The HTTP status decides first: a 404 is "deleted" even with INVALID_API_KEY in its body, and a
  // 403 is "revoked" even with WORKER_NOT_FOUND. For a 400 the code in the body chooses, so
  // MISSING_API_KEY gives "unauthorized". A 2xx means "online", even when its body is not JSON,
  // unless the body names a non-empty worker status such as "paused".
  struct Case {
    FakeReply reply;
    std::string status;
  } cases[] = {
      {FakeReply::json(403, {{"code", "WORKER_NOT_FOUND"}}), "revoked"},
      {FakeReply::json(404, {{"code", "INVALID_API_KEY"}}), "deleted"},
      {FakeReply::text(500, ""), "error"},
      {FakeReply::json(401, json::object()), "unauthorized"},
      {FakeReply::json(410, json::object()), "deleted"},
      {FakeReply::json(400, {{"code", "MISSING_API_KEY"}}), "unauthorized"},
      {FakeReply::json(400, {{"code", "WORKER_REVOKED"}}), "revoked"},
      {FakeReply::text(422, "<html>nope</html>"), "error"},
      {FakeReply::text(200, "not json"), "online"},
      {FakeReply::json(200, {{"data", {{"worker", {{"status", "paused"}}}}}}), "paused"},
      {FakeReply::json(200, {{"data", {{"worker", {{"status", ""}}}}}}), "online"},
      {FakeReply::json(202, {{"status", "ok"}}), "online"},
  };
  HeartbeatDispatcher hb(deps());
  for (auto& c : cases) {
    // Back to "pending" before each case; otherwise a beat that wrote nothing could pass on the
    // status left by the case before, as the last two rows both expect "online".
    env.creds->UpdateStatus("w", "pending");
    fake.enqueue("POST", "/api/workers/9/heartbeat", c.reply);
    beat(hb);
    EXPECT_EQ(status("w"), c.status) << c.reply.status << " " << c.reply.body;
  }
  EXPECT_EQ(env.countLogs("[Heartbeat] w (worker #9): rejeitado status=403 code=\"WORKER_NOT_FOUND\" → revoked"), 1);
}

TEST_F(HeartbeatTest, ThirdTransportFailureMarksOfflineAndAnyReplyRestartsTheCount) {
  int closedPort;
  {
    // The inner scope ends this fake and leaves a port number on which nothing listens, so
    // connections to it fail at the transport level.
    CentralFake gone;
    closedPort = gone.port();
  }
  enrol("w", 5, fmt::format("http://127.0.0.1:{}", closedPort));
  HeartbeatDispatcher hb(deps());
  beat(hb);
  beat(hb);
  EXPECT_EQ(status("w"), "pending");
  EXPECT_EQ(env.countLogs("[Heartbeat] w (worker #5): request failed (2/3) — mantendo status atual"), 1);
  beat(hb);
  EXPECT_EQ(status("w"), "offline");
  EXPECT_EQ(env.countLogs("[Heartbeat] w (worker #5): 3 falhas consecutivas — marcando offline"), 1);

  // A refusal clears the count: two more failures keep the refused status.
  env.exec(fmt::format("UPDATE worker_credentials SET central_api_url = '{}'", fake.baseURL()));
  fake.enqueue("POST", "/api/workers/5/heartbeat", FakeReply::json(403, json::object()));
  // The same dispatcher follows the URL just written to the table, so the address is read again
  // for a tick and not kept from construction.
  beat(hb);
  EXPECT_EQ(status("w"), "revoked");
  env.exec(fmt::format("UPDATE worker_credentials SET central_api_url = 'http://127.0.0.1:{}'", closedPort));
  // The 403 put the count back to 0, so these two beats make it 1 and 2 and "revoked" stays. The
  // next one reaches 3 and writes "offline".
  beat(hb);
  beat(hb);
  EXPECT_EQ(status("w"), "revoked");
  beat(hb);
  EXPECT_EQ(status("w"), "offline");
}

TEST_F(HeartbeatTest, UnusableURLEndsTheBeatWithoutCountingOrStatus) {
  // The bracket of the IPv6 address is never closed, so the beat fails while the request is being
  // built, before any connection.
  enrol("w", 5, "http://[::1");
  HeartbeatDispatcher hb(deps());
  // Three beats are the number that would turn the worker "offline" if these failures counted.
  for (int i = 0; i < 3; ++i) beat(hb);
  EXPECT_EQ(status("w"), "pending");
  EXPECT_EQ(env.countLogs("[Heartbeat] w: falha ao montar request: "), 3);
  // recordFailure() returns the new count, so 1 shows that it stood at 0.
  EXPECT_EQ(hb.recordFailure("w"), 1);  // nothing was counted before
}

TEST_F(HeartbeatTest, AtMostTenInFlightWithASlowCentralService) {
  // Twelve workers are two more than the ten slots, enough to make the tick wait.
  for (int i = 1; i <= 12; ++i) enrol(fmt::format("w{:02}", i), i);
  FakeReply slow = FakeReply::json(200, json::object());
  slow.gate = "slow";
  fake.always("POST", "/api/workers/*/heartbeat", slow);
  HeartbeatDispatcher hb(deps());
  std::atomic<bool> tickDone{false};
  // The tick blocks until a slot is free, and slots become free only when this test opens the
  // gate. Called on the test's own thread it would wait for itself.
  std::thread t([&] {
    hb.tick();
    tickDone = true;
  });
  ASSERT_TRUE(fake.waitForGateWaiters("slow", 10));
  EXPECT_EQ(fake.inFlight(), 10);
  EXPECT_EQ(fake.count("POST", "/api/workers/*/heartbeat"), 10u);
  EXPECT_FALSE(tickDone.load());  // the tick waits inside for free slots
  fake.openGate("slow");
  t.join();
  hb.waitIdle();
  EXPECT_EQ(fake.count("POST", "/api/workers/*/heartbeat"), 12u);
  // The last two requests went out after the gate opened, and the peak still has to be ten.
  EXPECT_EQ(fake.maxInFlight(), 10);
}

TEST_F(HeartbeatTest, AStuckWorkerTimesOutWithoutDelayingTheOthers) {
  enrol("stuck", 1);
  enrol("fine", 2);
  FakeReply never = FakeReply::json(200, json::object());
  never.gate = "never";
  fake.always("POST", "/api/workers/1/heartbeat", never);
  fake.always("POST", "/api/workers/2/heartbeat", FakeReply::json(200, json::object()));
  HeartbeatDeps d = deps();
  // Short enough for the gated reply to run into the timeout within the test.
  d.timeout = std::chrono::milliseconds(300);
  HeartbeatDispatcher hb(std::move(d));
  // beat() would also wait for the stuck worker, and the test has to look at the other one before
  // that.
  hb.tick();
  ASSERT_TRUE(fake.waitForGateWaiters("never", 1));
  ASSERT_TRUE(fake.waitFor(1, "POST", "/api/workers/2/heartbeat"));
  // The stuck heartbeat still waits for its reply while the other one is done.
  for (int i = 0; i < 200 && status("fine") != "online"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(status("fine"), "online");
  // Lasts until the stuck request has timed out. A timeout counts as a transport failure, the
  // first of three, so the status stays "pending".
  hb.waitIdle();
  EXPECT_EQ(status("stuck"), "pending");
  EXPECT_EQ(env.countLogs("[Heartbeat] stuck (worker #1): request failed (1/3) — mantendo status atual"), 1);
  fake.openGate("never");
}

TEST_F(HeartbeatTest, MandatoryUpdateBlocksAndWarnsOnceAndReachesAutoUpdate) {
  enrol("w", 5);
  json update = {{"current", kBuildVersion}, {"latest", "1.1.0"}, {"min", "1.1.0"}, {"enforce", "hard"},
                 {"available", true},   {"required", true},  {"auto_update_enabled", true},
                 {"download_url", "https://dl.example/merivo"}, {"sha256", "ab"}, {"size_bytes", 10}};
  fake.always("POST", "/api/workers/5/heartbeat",
              FakeReply::json(200, {{"data", {{"worker", {{"status", "online"}}}, {"update", update}}}}));
  HeartbeatDispatcher hb(deps());
  EXPECT_FALSE(updates.Blocked());
  beat(hb);
  EXPECT_TRUE(updates.Blocked());
  auto view = updates.Snapshot();
  EXPECT_TRUE(view.known);
  EXPECT_EQ(view.info.Latest, "1.1.0");
  EXPECT_EQ(view.info.DownloadURL, "https://dl.example/merivo");
  beat(hb);
  // The same update arrives twice but is logged once, because only the beat that begins the block
  // warns. The auto-update callback has no such filter and is called for both beats.
  EXPECT_EQ(env.countLogs(fmt::format("[Update] worker {} ABAIXO da versão mínima (< 1.1.0) — sync pausado até atualizar",
                                      kBuildVersion)),
            1);
  ASSERT_EQ(autoUpdates().size(), 2u);
  EXPECT_EQ(autoUpdates()[0].SHA256, "ab");

  // A reply without an update object leaves the information as it was.
  fake.always("POST", "/api/workers/5/heartbeat", FakeReply::json(200, {{"data", json::object()}}));
  beat(hb);
  EXPECT_TRUE(updates.Blocked());
  EXPECT_EQ(autoUpdates().size(), 2u);
}

}  // namespace
}  // namespace livanto
