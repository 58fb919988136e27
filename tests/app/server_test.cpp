// The assembled Server: store created at DBPath, health through the real
// listener, the middleware in place, the refused bind host, failed assembly and
// the stop of the service host.
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/server.h"
#include "base/logger.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "support/http_test_client.h"
#include "support/log_wait.h"
#include "support/scratch_dir.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;

// Gives each test its own scratch folder and logger. The servers are locals of the test bodies, so
// they are destroyed before the logger and folder they were built on.
class ServerTest : public ::testing::Test {
 protected:
  // Each call yields the same DBPath, so a test that needs two servers at once must give the
  // second a path of its own. Tests change the returned copy before handing it to Server::New.
  Config config() {
    Config c;
    c.Mode = "server";
    c.DBPath = dir_.file("merivo.db");
    c.EncryptionKey = std::string(32, 'k');
    c.Settings = fixedSettings({});
    return c;
  }
  // Level must match exactly, text anywhere in the message. It looks once and does not wait, so it
  // suits lines already written when the call under test returned; lines from background loops
  // need a subscription and waitForLog.
  bool logged(std::string_view level, std::string_view text) {
    for (auto& e : log_.Snapshot())
      if (e.level == level && e.msg.find(text) != std::string::npos) return true;
    return false;
  }

  testing::ScratchDir dir_;
  std::ostringstream console_;
  // Holds pointers to console_, so it has to stay declared after it: members are destroyed in
  // reverse order.
  Logger log_{"", 0, Logger::Options{.out = &console_, .err = &console_}};
};

TEST_F(ServerTest, AssemblesTheStoreAndServesHealthUntilShutdown) {
  auto s = Server::New(log_, config());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir_.file("merivo.db")));
  EXPECT_TRUE(logged("info", "Database migrations completed"));
  EXPECT_TRUE(logged("warn", "[security] SYNC_LOCAL_TOKEN não configurado"));
  {
    // The block ends the lease before the registry and the health route go to the same store.
    auto l = (*s)->store().lease();
    l.db().exec("INSERT INTO connections (id, name, type) VALUES ('c', 'ERP', 'mysql')");
  }
  Integration i;
  i.Name = "I";
  i.ConnectionID = "c";
  i.ServerURL = "u";
  ASSERT_TRUE((*s)->integrations().Create(i));
  // i.ID is not set above; Create has to fill it in. The one integration, now active, is what
  // makes both counters in the health reply 1.
  ASSERT_TRUE((*s)->integrations().UpdateStatus(i.ID, "active"));

  ASSERT_TRUE((*s)->Listen("127.0.0.1:0"));
  // Written by the serving thread and read here only after join(), which is what makes the
  // unguarded access sound.
  Result<> served;
  std::thread serve([&] { served = (*s)->Serve(); });

  // Port 0 lets the system choose, so port() is meaningful only after Listen. Listening before the
  // thread starts also means a request cannot arrive ahead of the socket.
  testing::HttpTestClient c((*s)->port());
  auto h = c.get("/api/v1/health");
  ASSERT_EQ(h.status, 200);
  auto body = h.json();
  EXPECT_EQ(body["status"], "healthy");
  EXPECT_EQ(body["app"], "Livanto Sync");
  EXPECT_EQ(body["mode"], "server");
  EXPECT_EQ(body["db_path"], dir_.file("merivo.db"));
  EXPECT_EQ(body["integrations_total"], 1);
  EXPECT_EQ(body["integrations_active"], 1);
  // The chain is in front of the routes.
  EXPECT_EQ(c.get("/api/v1/health", {{"Host", "evil.example"}}).status, 200);
  // The same unknown path gives 403 with a foreign Host and the 404 body with the usual one, so
  // the host check answers before routing does. Health, just above, is exempt from it.
  EXPECT_EQ(c.get("/api/v1/nothing", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(c.get("/api/v1/nothing").json(), (nlohmann::json{{"message", "Not Found"}}));

  EXPECT_TRUE((*s)->Shutdown(10s));
  serve.join();
  // An orderly stop also comes back from Serve as an error; kErrServerClosed tells it from a real
  // failure.
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().is(kErrServerClosed));
}

TEST_F(ServerTest, ThePictureUploaderRunsAtOnceAndItsRoutesResolveThroughTheRegistries) {
  // Read as they come: the start-up lines would fill the subscriber's queue first.
  auto logs = log_.Subscribe();
  // Subscribed and reading before Server::New, because the uploader's first pass may log while New
  // is still running. If New fails, the future's destructor still waits for this reader to return.
  auto idle = std::async(std::launch::async, [&] {
    return testing::waitForLog(*logs, "[image-uploader] idle — nada pra processar | fila: pending=0");
  });
  auto s = Server::New(log_, config());
  ASSERT_TRUE(s) << s.error().message;
  // Waited for before any row is inserted, so the idle pass is one over an empty store.
  EXPECT_TRUE(idle.get());
  // Three bytes of content, which the probe below must report as bytes = 3.
  testing::writeFile(dir_.path() / "pics" / "Arquivos" / "Imagens" / "norvix" / "produto" / "beef.png", "PNG");
  {
    auto l = (*s)->store().lease();
    l.db().exec("INSERT INTO connections (id, name, type, database, norvix_image_path) VALUES ('c', 'ERP', 'mysql', "
                "'norvix', '" + dir_.str("pics") + "')");
    l.db().exec("INSERT INTO integrations (id, name, connection_id, server_url, status) VALUES ('i', 'I', 'c', 'u', 'active')");
    l.db().exec("INSERT INTO worker_credentials (integration_id, worker_id, api_key, central_api_url) VALUES "
                "('i', 5, 'plain-key', 'http://127.0.0.1:9')");
  }
  ASSERT_TRUE((*s)->Listen("127.0.0.1:0"));
  std::thread serve([&] { (void)(*s)->Serve(); });
  testing::HttpTestClient c((*s)->port());
  EXPECT_EQ(c.get("/api/v1/image-uploads/stats").json(),
            (nlohmann::json{{"pending", 0}, {"retrying", 0}, {"done", 0}, {"stopped", 0}, {"total", 0}}));
  // The request names only the integration; its connection row leads to the picture folder, and
  // its credentials row supplies worker_id, stored as the number 5 and returned as the string "5".
  auto probe = c.get("/api/v1/image-uploads/probe/beef?entity=produto&integration_id=i");
  ASSERT_EQ(probe.status, 200);
  EXPECT_EQ(probe.json()["status"], "ok");
  EXPECT_EQ(probe.json()["worker_id"], "5");
  EXPECT_EQ(probe.json()["bytes"], 3);
  // Searches the raw body rather than one JSON field, so the stored key is caught wherever it
  // might appear.
  EXPECT_EQ(probe.body.find("plain-key"), std::string::npos);
  EXPECT_TRUE((*s)->Shutdown(10s));
  serve.join();
}

TEST_F(ServerTest, TokenProtectsTheApiButNotHealth) {
  Config cfg = config();
  cfg.LocalToken = "abc";
  auto s = Server::New(log_, cfg);
  ASSERT_TRUE(s) << s.error().message;
  // The counterpart of the first test, where an empty token makes New log this warning.
  EXPECT_FALSE(logged("warn", "[security]"));
  ASSERT_TRUE((*s)->Listen("127.0.0.1:0"));
  std::thread serve([&] { (void)(*s)->Serve(); });
  testing::HttpTestClient c((*s)->port());
  EXPECT_EQ(c.get("/api/v1/health").status, 200);
  auto r = c.get("/api/v1/connections");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json(), (nlohmann::json{{"error", "missing_or_invalid_local_token"}}));
  EXPECT_EQ(c.get("/api/v1/connections?local_token=abc").status, 200);
  EXPECT_TRUE((*s)->Shutdown(10s));
  serve.join();
}

TEST_F(ServerTest, NonLoopbackBindHostWithoutTokenIsRefusedAtStart) {
  Config cfg = config();
  cfg.BindHost = "0.0.0.0";
  // Assembly succeeds with this host; the refusal belongs to Start.
  auto s = Server::New(log_, cfg);
  ASSERT_TRUE(s) << s.error().message;
  auto r = (*s)->Start("0.0.0.0:0");  // refused before any socket is opened
  ASSERT_FALSE(r);
  // Serve's normal end is an error too, so a failed result alone would not prove a refusal.
  EXPECT_FALSE(r.error().is(kErrServerClosed));
  EXPECT_TRUE(logged("error", "[security] SYNC_BIND_HOST=0.0.0.0 não é loopback"));
  EXPECT_TRUE((*s)->Shutdown(1s));
}

TEST_F(ServerTest, StoreFailureFailsTheAssembly) {
  Config cfg = config();
  // SQLite creates a missing database file but not missing parent folders, so opening fails, and
  // its message must reach the caller of New.
  cfg.DBPath = dir_.file("no/such/folder/merivo.db");
  auto s = Server::New(log_, cfg);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("unable to open database file"), std::string::npos) << s.error().message;
}

TEST_F(ServerTest, PortInUseFailsStartAtOnce) {
  auto a = Server::New(log_, config());
  ASSERT_TRUE(a);
  // Listening is enough to hold the port; the first server never serves.
  ASSERT_TRUE((*a)->Listen("127.0.0.1:0"));
  Config other = config();
  // A separate database leaves the port as the only thing the two servers contend for.
  other.DBPath = dir_.file("other.db");
  auto b = Server::New(log_, other);
  ASSERT_TRUE(b);
  auto r = (*b)->Start("127.0.0.1:" + std::to_string((*a)->port()));
  ASSERT_FALSE(r);
  // The first letter is left out so that both "Address" and "address" match.
  EXPECT_NE(r.error().message.find("ddress already in use"), std::string::npos) << r.error().message;
}

TEST_F(ServerTest, TheScheduledJobsStartAndAServerWaitingOnThemIsDestroyedAtOnce) {
  // One subscription per awaited line, so the result does not depend on which job logs first. Both
  // exist before New, which starts the jobs without Listen or Start.
  auto reconcileLog = log_.Subscribe();
  auto nightlyLog = log_.Subscribe();
  auto s = Server::New(log_, config());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(testing::waitForLog(*reconcileLog, "info [auto-reconcile] ativo — intervalo=6h0m0s"));
  EXPECT_TRUE(testing::waitForLog(*nightlyLog, "info [nightly-resync] ativo — janela 00:00–07:00"));
  // Every loop now waits for minutes or hours; the destructor must not.
  std::unique_ptr<Server> server = std::move(*s);
  // Destroyed on another thread so that this one can time it. A destructor that hung would fail
  // the check below, and the future would then still wait for it.
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(destroyed.wait_for(2s), std::future_status::ready);
}

TEST_F(ServerTest, SwitchedOffJobsWarnAndStartNoLoop) {
  Config cfg = config();
  // The leading space and capital in " Off" check that the value is trimmed and compared without
  // regard to case.
  cfg.Settings = fixedSettings({{"SYNC_AUTO_RECONCILE", "false"}, {"SYNC_NIGHTLY_RESYNC", " Off"}});
  auto s = Server::New(log_, cfg);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(logged("warn", "[auto-reconcile] DESLIGADO via SYNC_AUTO_RECONCILE"));
  EXPECT_TRUE(logged("warn", "[nightly-resync] DESLIGADO via SYNC_NIGHTLY_RESYNC"));
}

TEST_F(ServerTest, TheConfiguredBatchSizeReachesTheUploader) {
  Config cfg = config();
  cfg.BatchSize = 250;
  auto s = Server::New(log_, cfg);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(logged("info", "Batch size: 250"));
}

// Five wrong passwords get 401; the sixth request carries the right one and still gets 429, so the
// limit is applied before the password is looked at.
TEST_F(ServerTest, ResetGuessesCountPerAddressAndWaitingProfileRunsCompleteAtTheEnd) {
  Config cfg = config();
  cfg.AdminPassword = "segredo";
  auto s = Server::New(log_, cfg);
  ASSERT_TRUE(s) << s.error().message;
  {
    auto l = (*s)->store().lease();
    l.db().exec("INSERT INTO connections (id, name, type) VALUES ('c', 'ERP', 'mysql')");
    l.db().exec("INSERT INTO sync_profiles (id, connection_id, name) VALUES ('p', 'c', 'P')");
  }
  ASSERT_TRUE((*s)->Listen("127.0.0.1:0"));
  std::thread serve([&] { (void)(*s)->Serve(); });
  const testing::Headers json = {{"Content-Type", "application/json"}};
  // Every guess on a connection of its own: the limit is the address's.
  for (int i = 0; i < 5; ++i) {
    testing::HttpTestClient c((*s)->port());
    EXPECT_EQ(c.send("POST", "/api/v1/admin/reset", json, R"({"password":"errada"})").status, 401) << i;
  }
  EXPECT_TRUE(logged("warn", "[Reset] tentativa com senha incorreta (remote=127.0.0.1)"));
  testing::HttpTestClient c((*s)->port());
  EXPECT_EQ(c.send("POST", "/api/v1/admin/reset", json, R"({"password":"segredo"})").status, 429);

  // 202 only says the run was accepted; its outcome is read from the database at the end.
  EXPECT_EQ(c.send("POST", "/api/v1/sync/p").status, 202);
  EXPECT_TRUE((*s)->Shutdown(10s));
  serve.join();
  // s-> reaches the unique_ptr inside the Result, while (*s)-> reaches the Server: this destroys
  // the server.
  s->reset();  // the run waits two seconds; the end of the server completes it

  // Opened afresh from the file, since the server's own store is gone; "success" must therefore
  // have been written before reset() returned.
  auto store = Store::Open(dir_.file("merivo.db"));
  ASSERT_TRUE(store);
  auto l = (*store)->lease();
  EXPECT_EQ(l.db().execAndGet("SELECT status FROM sync_logs").getString(), "success");
}

}  // namespace
}  // namespace livanto
