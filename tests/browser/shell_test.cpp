// The dashboard shell in a real browser: first paint, navigation, the service
// worker, the version indicators with the agent running and stopped, the update
// banner from the central-service fake's heartbeat, and an agent with a local
// token that the dashboard asks for.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser/browser_case.h"
#include "browser/dashboard_seed.h"
#include "base/time_util.h"
#include "support/central_fake.h"
#include "support/http_test_client.h"

namespace livanto::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Shell : public BrowserCase {};

TEST_F(Shell, SidebarServiceWorkerAndTheStoppedAgent) {
  BrowserAgent agent;
  agent.start();
  expectScriptPassed(runBrowserScript("shell.test.mjs", agentEnv(agent)), &agent);
}

TEST_F(Shell, LocalTokenAskedOnceThenEveryPageLoads) {
  CentralFake fake;
  fake.always("POST", "/api/workers/*/heartbeat", FakeReply::json(200, {{"status", "success"}, {"data", json::object()}}));
  BrowserAgent agent;
  // No ERP behind the integrations: none of the pages reads one.
  const SeededShop shop = seedShop(agent, SeedSpec{}, fake.baseURL());
  agent.start({{"SYNC_LOCAL_TOKEN", " token-do-painel "}});
  auto env = agentEnv(agent);
  env["LIVANTO_LOCAL_TOKEN"] = "token-do-painel";
  env["LIVANTO_CENTRE_ID"] = shop.centreID;
  env["LIVANTO_NORTE_ID"] = shop.norteID;
  expectScriptPassed(runBrowserScript("token.test.mjs", env), &agent);
  // The token went in headers and addresses (the WebSocket's, the log stream's):
  // none of them reached the agent's log.
  EXPECT_EQ(agent.log().find("token-do-painel"), std::string::npos) << agentLogTail(agent);
  EXPECT_EQ(agent.log().find("token-errado"), std::string::npos);
}

// An agent with one enrolled worker whose heartbeats the fake answers with `update`.
std::unique_ptr<BrowserAgent> agentWithHeartbeat(CentralFake& fake, std::int64_t workerID, const json& update,
                                                 std::optional<Applied> applied) {
  auto a = std::make_unique<BrowserAgent>();
  SeedSpec seed;
  seed.centralURL = fake.baseURL();
  seed.workerID = workerID;
  a->seedIntegration(seed);
  if (applied) a->writeAppliedUpdate(*applied);
  fake.always("POST", "/api/workers/" + std::to_string(workerID) + "/heartbeat",
              FakeReply::json(200, {{"status", "success"}, {"data", {{"worker", {{"status", "online"}}}, {"update", update}}}}));
  a->start();
  // The first heartbeat goes out at start; the page must find its answer in the health.
  const std::string path = "/api/workers/" + std::to_string(workerID) + "/heartbeat";
  if (!fake.waitFor(1, "POST", path, 20s)) throw std::runtime_error("no heartbeat; the agent's log:\n" + a->log());
  HttpTestClient h(a->port());
  for (int i = 0; i < 100 && !h.get("/api/v1/health").json().contains("update_available"); ++i)
    std::this_thread::sleep_for(20ms);
  return a;
}

TEST_F(Shell, UpdateBannerFromTheHeartbeat) {
  CentralFake fake;
  const auto now = std::chrono::system_clock::now();
  auto required = agentWithHeartbeat(
      fake, 7,
      {{"current", LIVANTO_VERSION}, {"latest", "1.0.80"}, {"min", "1.0.78"}, {"available", true}, {"required", true},
       {"download_url", "https://downloads.example.com/merivo-1.0.80.exe"}, {"sha256", "00"}},
      std::nullopt);
  auto available = agentWithHeartbeat(
      fake, 8,
      {{"current", LIVANTO_VERSION}, {"latest", "1.0.80"}, {"min", "1.0.1"}, {"available", true}, {"required", false},
       {"download_url", fake.baseURL() + "/downloads/merivo-1.0.80"}, {"sha256", "00"}},
      Applied{"1.0.74", LIVANTO_VERSION, formatRFC3339Local(now - 1h)});
  auto old = agentWithHeartbeat(fake, 9, {{"current", LIVANTO_VERSION}, {"available", false}, {"required", false}},
                                Applied{"1.0.73", "1.0.74", formatRFC3339Local(now - 49h)});

  auto env = agentEnv(*required);
  env["LIVANTO_AGENT_REQUIRED"] = required->url();
  env["LIVANTO_AGENT_AVAILABLE"] = available->url();
  env["LIVANTO_AGENT_OLD"] = old->url();
  expectScriptPassed(runBrowserScript("banner.test.mjs", env), available.get());
  // "Atualizar agora" reached the agent's updater, which asked the fake for the file.
  EXPECT_TRUE(fake.waitFor(1, "GET", "/downloads/merivo-1.0.80", 10s)) << available->log();
}

}  // namespace
}  // namespace livanto::testing
