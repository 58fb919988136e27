// The assembled agent under hostile loads on loopback: clients that never read
// the event feed during a burst, more log streams than it serves, thousands of
// idle connections. Each case bounds what the agent may cost (memory, threads)
// and checks it still answers and stops; timings are measured by
// bench/admin_load.cpp.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <sstream>
#include <thread>

#include "app/server.h"
#include "base/logger.h"
#include "support/http_test_client.h"
#include "support/load_clients.h"
#include "support/scratch_dir.h"
#include "support/ws_test_client.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.Mode = "server";
    c.DBPath = dir_.file("merivo.db");
    c.EncryptionKey = std::string(32, 'k');
    auto s = Server::New(log_, c);
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
    testing::HttpTestClient probe(server_->port());
    ASSERT_EQ(probe.get("/api/v1/health").status, 200);
  }
  void TearDown() override {
    if (serving_.joinable()) {
      (void)server_->Shutdown(5s);
      serving_.join();
    }
  }
  int countLogged(std::string_view level, std::string_view text) {
    int n = 0;
    for (const auto& e : log_.Snapshot())
      if (e.level == level && e.msg.find(text) != std::string::npos) ++n;
    return n;
  }

  testing::ScratchDir dir_;
  std::ostringstream console_;
  Logger log_{"", 0, Logger::Options{.out = &console_, .err = &console_}};
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(Load, FiftyClientsThatNeverReadCostAtMost64MBDuringABurst) {
  constexpr int kClients = 50;
  std::vector<std::unique_ptr<testing::WsTestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto ws = std::make_unique<testing::WsTestClient>();
    ASSERT_EQ(ws->connect(server_->port()), "");
    ASSERT_TRUE(ws->readJson());
    int small = 4096;
    ::setsockopt(ws->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    clients.push_back(std::move(ws));
  }
  const std::size_t idle = testing::residentBytes();
  // 10,000 events of 64 KiB: 640 MB that no client takes.
  auto events = server_->events();
  const std::string pad(64 * 1024, 'x');
  std::size_t peak = idle;
  for (int k = 0; k < 10000; ++k) {
    events->Broadcast("sync:entity_progress", {{"entity", "products"}, {"n", k}, {"pad", pad}});
    if (k % 100 == 0) peak = std::max(peak, testing::residentBytes());
  }
  for (int i = 0; i < 200 && countLogged("warn", "não acompanha o envio") < kClients; ++i) {
    peak = std::max(peak, testing::residentBytes());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(peak - idle, 64u << 20) << "idle " << idle << ", peak " << peak;
  // Every client went past its 4 MiB and was told so with its own address.
  EXPECT_EQ(countLogged("warn", "[WebSocket] Cliente 127.0.0.1:"), kClients);
  EXPECT_EQ(countLogged("warn", "— desconectado (1008)"), kClients);
}

TEST_F(Load, FifteenHundredLogStreamsGetSixtyFourStreamsAndNoThreadEach) {
  const int idleThreads = testing::threadCount();
  std::vector<RawConnection> clients;
  clients.reserve(1500);
  int streaming = 0, refused = 0;
  for (int i = 0; i < 1500; ++i) {
    RawConnection& c = clients.emplace_back(server_->port());
    ASSERT_TRUE(c.ok()) << i;
    ASSERT_TRUE(c.sendAll(testing::getRequest("/api/v1/logs/stream")));
    ASSERT_TRUE(c.readUntil("\r\n\r\n")) << i;
    if (c.status() == 200) {
      ++streaming;
    } else {
      ASSERT_EQ(c.status(), 503) << c.received();
      ASSERT_TRUE(c.readUntil(R"({"error":"too many log streams"})")) << c.received();
      ++refused;
    }
  }
  EXPECT_EQ(streaming, 64);
  EXPECT_EQ(refused, 1436);
  // The listener's I/O threads serve every stream: none was added for them.
  EXPECT_LE(testing::threadCount(), idleThreads);
  EXPECT_LT(testing::threadCount(), 40);
  // Streams are live: a line reaches each one.
  log_.warn("load probe");
  for (auto& c : clients) {
    if (c.status() != 200) continue;
    ASSERT_TRUE(c.readUntil("load probe"));
  }

  // A shutdown ends every stream with its last chunk, well inside its limit.
  ASSERT_TRUE(server_->Shutdown(3s));
  serving_.join();
  for (auto& c : clients) {
    if (c.status() != 200) continue;
    EXPECT_TRUE(c.waitClosed(1s));
    EXPECT_NE(c.received().find("\r\n0\r\n\r\n"), std::string::npos);
  }
}

TEST_F(Load, ThreeThousandIdleConnectionsLeaveHealthAnswering) {
  auto idle = testing::openIdle(server_->port(), 3000);
  for (const auto& c : idle) ASSERT_TRUE(c.ok());
  const int threads = testing::threadCount();
  testing::HttpTestClient probe(server_->port());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(probe.get("/api/v1/health").status, 200) << i;
  EXPECT_LE(testing::threadCount(), threads);
  ASSERT_TRUE(server_->Shutdown(3s));
  serving_.join();
  for (auto& c : idle) EXPECT_TRUE(c.waitClosed(1s));
}

}  // namespace
}  // namespace livanto
