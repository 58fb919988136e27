// The assembled agent under hostile loads on loopback: clients that never read
// the event feed during a burst, more log streams than it serves, thousands of
// idle connections. Each case bounds what the agent may cost (memory, threads)
// and checks it still answers and stops; timings are measured by
// bench/admin_load.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "app/server.h"
#include "base/logger.h"
#include "platform/process.h"
#include "support/fixture_required.h"
#include "support/http_test_client.h"
#include "support/load_clients.h"
#include "support/scratch_dir.h"
#include "support/ws_test_client.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// What the agent holds in memory: its resident set; under AddressSanitizer, whose
// quarantine keeps hundreds of megabytes of freed blocks resident by design, the
// heap it has in use.
std::size_t heldBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<std::size_t>(platform::heapInUseBytes());
#else
  return testing::residentBytes();
#endif
}

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ends of 3,000 connections live in this process.
    if (!testing::raiseOpenFileLimit(8192))
      LIVANTO_SKIP_WITHOUT_FIXTURE("the hard limit of open files is below 8192 (ulimit -Hn)");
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
  auto clients = testing::connectNonReading(server_->port(), kClients);
  const std::size_t idle = heldBytes();
  // 10,000 events of 64 KiB: 640 MB that no client takes.
  auto events = server_->events();
  const std::string pad(64 * 1024, 'x');
  std::size_t peak = idle;
  for (int k = 0; k < 10000; ++k) {
    events->Broadcast("sync:entity_progress", {{"entity", "products"}, {"n", k}, {"pad", pad}});
    if (k % 100 == 0) peak = std::max(peak, heldBytes());
  }
  for (int i = 0; i < 200 && countLogged("warn", "não acompanha o envio") < kClients; ++i) {
    peak = std::max(peak, heldBytes());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(peak - idle, 64u << 20) << "idle " << idle << ", peak " << peak;
  // Every client went past its 1 MiB and was told so with its own address.
  EXPECT_EQ(countLogged("warn", "[WebSocket] Cliente 127.0.0.1:"), kClients);
  EXPECT_EQ(countLogged("warn", "— desconectado (1008)"), kClients);
}

// Clients that send and never read make the agent queue their own replies. With
// 64 clients the feed is full: the 65th upgrade is answered 503. Then 50 of them
// flood with frames of 60 KiB: each is dropped once 1 MiB of replies wait for it,
// or once a reply has waited for its socket past the write limit (on a slow
// machine the agent may read a client's frames more slowly than the limit runs),
// and all of them together cost at most 64 MB.
TEST_F(Load, FiftyFloodingClientsCostAtMost64MBAndThe65thIsRefused) {
  auto clients = testing::connectNonReading(server_->port(), 64);
  RawConnection over(server_->port());
  ASSERT_TRUE(over.sendAll(testing::upgradeRequest()));
  ASSERT_TRUE(over.readUntil(R"({"error":"too many WebSocket clients"})")) << over.received();
  EXPECT_EQ(over.status(), 503);

  constexpr int kFlooders = 50;
  // A client the agent has let go, for either bound, is told once in its
  // disconnection line; the 14 quiet ones stay.
  const auto dropped = [this] { return countLogged("info", "[WebSocket] Client disconnected."); };
  const std::size_t idle = heldBytes();
  std::atomic<std::size_t> peak{idle};
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding) {
      std::size_t now = heldBytes(), seen = peak;
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::string frame = R"({"type":"subscribe","payload":")" + std::string(60 * 1024, 'p') + "\"}";
  std::vector<std::thread> floods;
  for (int i = 0; i < kFlooders; ++i)
    floods.emplace_back([&, i] {
      // Until the agent drops the client (its sends then fail) or has said it will.
      for (int k = 0; k < 2000 && clients[i]->sendText(frame); ++k)
        if (k % 16 == 15 && (countLogged("warn", "— desconectado (1008)") >= kFlooders || dropped() >= kFlooders)) break;
    });
  for (auto& t : floods) t.join();
  // A deadline, not a timing: a client dropped for its queue is let go once the
  // write its socket holds up has failed or passed the write limit, seconds later.
  for (int i = 0; i < 6000 && dropped() < kFlooders; ++i) std::this_thread::sleep_for(10ms);
  flooding = false;
  sampler.join();
  EXPECT_LT(peak - idle, 64u << 20) << "idle " << idle << ", peak " << peak;
  // Every flooder was dropped: for its queue past 1 MiB (1008), or, where the agent
  // read its frames more slowly than the write limit runs (two busy cores under the
  // sanitizers), for a reply that waited past that limit.
  EXPECT_EQ(dropped(), kFlooders);
  // A flooder whose send waited out its limit was neither read nor let go.
  for (int i = 0; i < kFlooders; ++i) EXPECT_FALSE(clients[i]->sendTimedOut()) << "flooder " << i;
  EXPECT_GT(countLogged("warn", "— desconectado (1008)"), 0);
  // The quiet ones are still served.
  testing::HttpTestClient probe(server_->port());
  EXPECT_EQ(probe.get("/api/v1/health").status, 200);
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
