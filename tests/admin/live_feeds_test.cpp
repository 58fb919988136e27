// The WebSocket event feed and the log stream through a real listener on 127.0.0.1.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "admin/http_server.h"
#include "admin/log_stream.h"
#include "admin/ws_hub.h"
#include "base/logger.h"
#include "capture/cdc_engine.h"
#include "store/integration_registry.h"
#include "upload/initial_load_runs.h"
#include "support/http_test_client.h"
#include "support/load_clients.h"
#include "support/temp_store.h"
#include "support/ws_test_client.h"

namespace livanto {
namespace {

using testing::WsTestClient;
using namespace std::chrono_literals;

class Feeds : public ::testing::Test {
 protected:
  void start(admin::WsHub::Options opts = {}, std::chrono::milliseconds keepAlive = 15s, int maxStreams = 64) {
    hub_ = std::make_unique<admin::WsHub>(log_, std::vector<std::string>{"http://localhost:5030"}, opts);
    admin::registerWebSocketRoutes(router_, *hub_);
    admin::registerLogStreamRoutes(router_,
                                   admin::LogStreamDeps{.logger = log_, .keepAlive = keepAlive, .maxStreams = maxStreams});
    server_ = std::make_unique<http::HttpServer>(log_, [this](http::Request& r) { return router_.dispatch(r); });
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(2s);
      serving_.join();
    }
  }
  bool logged(std::string_view level, std::string_view text) {
    for (const auto& e : log_.Snapshot())
      if (e.level == level && e.msg.find(text) != std::string::npos) return true;
    return false;
  }
  bool waitLogged(std::string_view level, std::string_view text) {
    for (int i = 0; i < 500; ++i) {
      if (logged(level, text)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void waitClients(std::size_t n) {
    for (int i = 0; i < 500 && hub_->clientCount() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hub_->clientCount(), n);
  }

  std::ostringstream out_, err_;
  Logger log_{"", 0, Logger::Options{.out = &out_, .err = &err_}};
  std::unique_ptr<admin::WsHub> hub_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
};

TEST_F(Feeds, GreetsAnswersPingAndSubscribeAndDeliversEventsInOrder) {
  start();
  hub_->StartBroadcaster();
  WsTestClient ws;
  ASSERT_EQ(ws.connect(server_->port()), "");
  EXPECT_EQ(ws.readText(), R"({"type":"connected","payload":{"server":"merivo","status":"connected"}})" "\n");
  ASSERT_TRUE(ws.sendText(R"({"type":"ping"})"));
  EXPECT_EQ(ws.readText(), "{\"type\":\"pong\",\"payload\":null}\n");
  ASSERT_TRUE(ws.sendText(R"({"type":"subscribe","payload":{"integration_id":"i1"}})"));
  auto sub = ws.readJson();
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)["type"], "subscribed");
  EXPECT_EQ((*sub)["payload"], nlohmann::json({{"integration_id", "i1"}}));
  ASSERT_TRUE(ws.sendText(R"({"type":"whatever"})"));
  auto events = hub_->broadcaster();
  for (int k = 0; k < 50; ++k) events->Broadcast("sync:entity_progress", {{"n", k}});
  for (int k = 0; k < 50; ++k) {
    auto m = ws.readJson();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["type"], "sync:entity_progress");
    EXPECT_EQ((*m)["payload"]["n"], k);
  }
  // The reader handles that frame on its own thread, unordered with the broadcasts.
  EXPECT_TRUE(waitLogged("debug", "[WebSocket] Unknown message type: whatever"));
  EXPECT_TRUE(logged("info", "[WebSocket] Client connected. Total: 1"));
  ws.close(1000);
  ASSERT_TRUE(waitLogged("info", "[WebSocket] Client disconnected. Total: 0"));
  EXPECT_FALSE(logged("error", "[WebSocket] Error"));
}

TEST_F(Feeds, BadFramesCloseOnlyThatClient) {
  start();
  hub_->StartBroadcaster();
  WsTestClient good;
  ASSERT_EQ(good.connect(server_->port()), "");
  ASSERT_TRUE(good.readJson());
  struct Case {
    std::string frame;
  } cases[] = {{"not json"},
               {"[1,2]"},
               {std::string(70 * 1024, ' ') + "{}"},
               // Past the reader's limits: refused like frames that are not JSON.
               {R"({"type":"subscribe","payload":)" + std::string(64, '[') + std::string(64, ']') + "}"},
               {R"({"type":"subscribe","payload":)" + std::string(10000, '[') + std::string(10000, ']') + "}"},
               {R"({"type":"subscribe","payload":{"n":1e999}})"}};
  for (const auto& c : cases) {
    WsTestClient bad;
    ASSERT_EQ(bad.connect(server_->port()), "");
    ASSERT_TRUE(bad.readJson());
    waitClients(2);
    ASSERT_TRUE(bad.sendText(c.frame));
    EXPECT_FALSE(bad.readText(5s)) << c.frame.substr(0, 20);
    // Frames the feed cannot read get a close frame; an oversized one may just be cut.
    if (c.frame.size() < 1024) {
      EXPECT_NE(bad.closeCode(), 0) << c.frame;
    }
    waitClients(1);
  }
  EXPECT_FALSE(logged("error", "[WebSocket] Error"));
  hub_->broadcaster()->Broadcast("sync:error", {{"message", "x"}});
  auto m = good.readJson();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["type"], "sync:error");
}

TEST_F(Feeds, CloseCodesOtherThanTheNormalOnesAreErrorLines) {
  start();
  for (unsigned short code : {1001, 1000, 4001}) {
    WsTestClient ws;
    ASSERT_EQ(ws.connect(server_->port()), "");
    ASSERT_TRUE(ws.readJson());
    ws.close(code);
    waitClients(0);
  }
  ASSERT_TRUE(waitLogged("info", "[WebSocket] Client disconnected. Total: 0"));
  int errors = 0;
  for (const auto& e : log_.Snapshot())
    if (e.level == "error" && e.msg.starts_with("[WebSocket] Error:")) {
      ++errors;
      EXPECT_NE(e.msg.find("4001"), std::string::npos) << e.msg;
    }
  EXPECT_EQ(errors, 1);
}

TEST_F(Feeds, ForeignOriginsAndPlainRequestsAreRefused) {
  start();
  struct Case {
    std::string origin;
    bool ok;
  } cases[] = {{"", true}, {"http://localhost:5030", true}, {"http://evil.example", false}, {"http://127.0.0.1:1", false}};
  for (const auto& c : cases) {
    WsTestClient ws;
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    const std::string err = ws.connect(server_->port(), h);
    EXPECT_EQ(err.empty(), c.ok) << c.origin << ": " << err;
    if (!c.ok) {
      EXPECT_TRUE(logged("error", "[WebSocket] Upgrade error: websocket: request origin not allowed")) << err;
    }
  }
  testing::HttpTestClient plain(server_->port());
  EXPECT_EQ(plain.get("/api/v1/ws").status, 400);
}

TEST_F(Feeds, TheQueueHoldsAThousandEventsAndDropsTheNext) {
  start();
  WsTestClient ws;
  ASSERT_EQ(ws.connect(server_->port()), "");
  ASSERT_TRUE(ws.readJson());
  waitClients(1);
  for (int k = 0; k < 1000; ++k) EXPECT_TRUE(hub_->offer({"sync:entity_progress", {{"n", k}}}));
  EXPECT_FALSE(hub_->offer({"sync:entity_progress", {{"n", 1000}}}));
  hub_->StartBroadcaster();
  for (int k = 0; k < 1000; ++k) {
    auto m = ws.readJson();
    ASSERT_TRUE(m);
    ASSERT_EQ((*m)["payload"]["n"], k);
  }
  EXPECT_FALSE(ws.readText(300ms));
}

TEST_F(Feeds, AClientThatStopsReadingIsDroppedWithoutStallingTheOthers) {
  start(admin::WsHub::Options{.queueCapacity = 1000, .clientQueue = 8, .writeLimit = 500ms, .maxMessage = 64 * 1024});
  hub_->StartBroadcaster();
  WsTestClient stuck, reader;
  ASSERT_EQ(stuck.connect(server_->port()), "");
  ASSERT_TRUE(stuck.readJson());
  int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(reader.connect(server_->port()), "");
  ASSERT_TRUE(reader.readJson());
  waitClients(2);
  const std::string big(256 * 1024, 'x');
  for (int k = 0; k < 60; ++k) {
    ASSERT_TRUE(hub_->offer({"sync:entity_progress", {{"n", k}, {"pad", big}}}));
    auto m = reader.readJson();
    ASSERT_TRUE(m) << k;
    ASSERT_EQ((*m)["payload"]["n"], k);
  }
  waitClients(1);
}

TEST_F(Feeds, AClientPastItsByteBoundIsNamedAndClosedWith1008) {
  start(admin::WsHub::Options{.clientQueueBytes = 256 * 1024, .writeLimit = 60s});
  hub_->StartBroadcaster();
  WsTestClient slow;
  ASSERT_EQ(slow.connect(server_->port()), "");
  ASSERT_TRUE(slow.readJson());
  int small = 4096;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(slow.fd(), reinterpret_cast<sockaddr*>(&self), &len);
  waitClients(1);
  // The socket buffers take what they can; behind them the client's queue grows
  // until 256 KiB wait, far below the thousand messages it would take otherwise.
  const std::string pad(64 * 1024, 'x');
  const std::string warning = "[WebSocket] Cliente 127.0.0.1:" + std::to_string(ntohs(self.sin_port)) +
                              " não acompanha o envio (";
  int offered = 0;
  for (; offered < 2000 && !logged("warn", warning); ++offered) {
    while (!hub_->offer({"sync:entity_progress", {{"n", offered}, {"pad", pad}}})) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(waitLogged("warn", warning)) << "after " << offered << " events";
  EXPECT_TRUE(logged("warn", "bytes pendentes) — desconectado (1008)"));
  // Reading again, the client gets what was already on its way, then the close.
  // It reads with a normal buffer: through the tiny one, loopback's large segments
  // trickle in on the sender's window probes, and the megabytes already in the
  // socket buffers would outlast the server's time limit for the close.
  int roomy = 1 << 20;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
  int read = 0;
  while (slow.readText(10s)) ++read;
  EXPECT_EQ(slow.closeCode(), 1008) << "after " << read << " messages";
  waitClients(0);
}

TEST_F(Feeds, ClientsPastTheCapAreAnswered503UntilOneGoes) {
  start(admin::WsHub::Options{.maxClients = 2});
  WsTestClient a, b;
  ASSERT_EQ(a.connect(server_->port()), "");
  ASSERT_TRUE(a.readJson());
  ASSERT_EQ(b.connect(server_->port()), "");
  ASSERT_TRUE(b.readJson());
  testing::RawConnection third(server_->port());
  ASSERT_TRUE(third.sendAll(testing::upgradeRequest()));
  ASSERT_TRUE(third.readUntil(R"({"error":"too many WebSocket clients"})")) << third.received();
  EXPECT_EQ(third.status(), 503);
  EXPECT_EQ(hub_->clientCount(), 2u);

  // A client that went gives its place back once its connection is gone.
  a.close(1000);
  waitClients(1);
  bool admitted = false;
  for (int i = 0; i < 500 && !admitted; ++i) {
    WsTestClient again;
    admitted = again.connect(server_->port()).empty();
    if (!admitted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(admitted);
}

// A client that sends and never reads makes the feed queue its own replies: it
// is closed once 1 MiB of them wait, not 4 MiB, whatever it goes on sending.
TEST_F(Feeds, AClientThatFloodsAndNeverReadsIsDroppedPastOneMebibyte) {
  start();
  WsTestClient flood;
  ASSERT_EQ(flood.connect(server_->port()), "");
  ASSERT_TRUE(flood.readJson());
  int small = 4096;
  ::setsockopt(flood.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string frame = R"({"type":"subscribe","payload":")" + std::string(60 * 1024, 'p') + "\"}";
  int sent = 0;
  for (; sent < 5000 && !logged("warn", "não acompanha o envio"); ++sent)
    if (!flood.sendText(frame)) break;
  ASSERT_TRUE(waitLogged("warn", "bytes pendentes) — desconectado (1008)")) << "after " << sent << " frames";
  for (const auto& e : log_.Snapshot()) {
    if (e.level != "warn" || e.msg.find("não acompanha o envio") == std::string::npos) continue;
    const auto open = e.msg.find(" mensagens, ");
    ASSERT_NE(open, std::string::npos) << e.msg;
    const std::size_t bytes = std::stoul(e.msg.substr(open + std::strlen(" mensagens, ")));
    EXPECT_LE(bytes, 1024u * 1024u) << e.msg;
    EXPECT_GT(bytes, 1024u * 1024u - 2 * frame.size()) << e.msg;
  }
  // Reading at last, it gets what was already on its way, then the close.
  int roomy = 1 << 20;
  ::setsockopt(flood.fd(), SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
  while (flood.readText(10s)) {
  }
  EXPECT_EQ(flood.closeCode(), 1008);
  waitClients(0);
}

// Reads a streamed answer over a raw socket until `needle` has arrived.
class StreamReader {
 public:
  StreamReader(unsigned short port, const std::string& target) : sock_(ioc_) {
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::asio::write(sock_, boost::asio::buffer(req));
  }
  // False when the stream ended or `limit` passed first (the stream's
  // keep-alives keep a bare read from ever timing out, and Asio's blocking read
  // waits again after a receive time-out, so the limit is kept here).
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got_.find(needle, from_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      pollfd p{sock_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      boost::system::error_code ec;
      std::size_t n = sock_.read_some(boost::asio::buffer(buf), ec);
      if (ec) return false;
      got_.append(buf, n);
    }
    from_ = got_.find(needle, from_) + needle.size();
    return true;
  }
  const std::string& text() const { return got_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket sock_;
  std::string got_;
  std::size_t from_ = 0;
};

TEST_F(Feeds, LogStreamsPastTheCapAreAnswered503UntilOneEnds) {
  start({}, 15s, 2);
  auto answer = [this] {
    auto s = std::make_unique<StreamReader>(server_->port(), "/api/v1/logs/stream");
    EXPECT_TRUE(s->waitFor("\r\n\r\n"));
    return s;
  };
  auto first = answer();
  auto second = answer();
  EXPECT_NE(first->text().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(second->text().find("HTTP/1.1 200 OK"), std::string::npos);
  auto third = answer();
  EXPECT_NE(third->text().find("HTTP/1.1 503"), std::string::npos) << third->text();
  EXPECT_TRUE(third->waitFor(R"({"error":"too many log streams"})")) << third->text();

  // A stream whose client went gives its place back as soon as the listener sees it go.
  first.reset();
  bool admitted = false;
  for (int i = 0; i < 500 && !admitted; ++i) {
    auto again = answer();
    admitted = again->text().find("HTTP/1.1 200 OK") != std::string::npos;
    if (!admitted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(admitted);
}

TEST_F(Feeds, LogStreamSendsFilteredHistoryThenLiveLinesAndKeepAlives) {
  start({}, 300ms);
  log_.info("old info");
  log_.warn("old warn");
  log_.error("old error");
  StreamReader s(server_->port(), "/api/v1/logs/stream?level=warn,ERROR");
  ASSERT_TRUE(s.waitFor("event: history\ndata: "));
  ASSERT_TRUE(s.waitFor("\n\n"));
  EXPECT_NE(s.text().find("text/event-stream"), std::string::npos);
  EXPECT_NE(s.text().find("old warn"), std::string::npos);
  EXPECT_NE(s.text().find("old error"), std::string::npos);
  EXPECT_EQ(s.text().find("old info"), std::string::npos);
  // Subscribed before the history was taken: a line logged now streams.
  log_.info("live info");
  log_.warn("live warn");
  ASSERT_TRUE(s.waitFor("event: log\ndata: "));
  ASSERT_TRUE(s.waitFor("\n\n"));
  EXPECT_NE(s.text().find("live warn"), std::string::npos);
  EXPECT_EQ(s.text().find("live info"), std::string::npos);
  EXPECT_TRUE(s.waitFor(": keepalive\n\n"));
}

// Lines logged while streams open land in the history or the live events of each
// stream, never in neither and never in both. A full ring of long lines makes
// the history slow to build; the lines are spread over the opening, and fewer
// than a stream's queue holds, so none may be lost.
TEST_F(Feeds, LogStreamsOpenedWhileLinesAreLoggedGetEachLineOnce) {
  start();
  for (int i = 0; i < 500; ++i) log_.info("filler {} {}", i, std::string(1024, 'f'));
  constexpr int kLines = 60;
  for (int round = 0; round < 10; ++round) {
    std::thread producer([&] {
      for (int k = 0; k < kLines; ++k) {
        log_.info("round {} line {};", round, k);
        std::this_thread::sleep_for(200us);
      }
    });
    StreamReader s(server_->port(), "/api/v1/logs/stream?level=info");
    producer.join();
    ASSERT_TRUE(s.waitFor(fmt::format("round {} line {};", round, kLines - 1))) << "round " << round;
    ASSERT_TRUE(s.waitFor("\n\n"));
    for (int k = 0; k < kLines; ++k) {
      const std::string line = fmt::format("\"round {} line {};\"", round, k);
      std::size_t n = 0;
      for (auto at = s.text().find(line); at != std::string::npos; at = s.text().find(line, at + 1)) ++n;
      ASSERT_EQ(n, 1u) << "round " << round << " line " << k;
    }
  }
}

TEST_F(Feeds, LogStreamOfAnEmptyRingStartsWithAnEmptyArray) {
  Logger quiet("", 0, Logger::Options{.out = &out_, .err = &err_});
  admin::registerLogStreamRoutes(router_, admin::LogStreamDeps{.logger = quiet, .keepAlive = 15s});
  server_ = std::make_unique<http::HttpServer>(quiet, [this](http::Request& r) { return router_.dispatch(r); });
  ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
  serving_ = std::thread([this] { (void)server_->Serve(); });
  {
    StreamReader s(server_->port(), "/api/v1/logs/stream?level=verbose");
    EXPECT_TRUE(s.waitFor("event: history\ndata: []\n\n"));
  }
  // The stream holds a subscription of this test's own logger: end the server
  // while that logger still lives.
  (void)server_->Shutdown(2s);
  serving_.join();
  server_.reset();
}

TEST_F(Feeds, AnErpErrorTextThatIsNotUtf8ReachesBothFeedsReplacedAndTheFeedGoesOn) {
  start();
  hub_->StartBroadcaster();
  testsupport::TempStore ts;
  CDCEngine cdc(ts.store(), ts.logger());
  IntegrationManager integrations(ts.store(), ts.logger());
  InitialLoadRuns runs(ts.logger(), cdc, integrations);
  runs.SetEventBroadcaster(hub_->broadcaster());
  WsTestClient ws;
  ASSERT_EQ(ws.connect(server_->port()), "");
  ASSERT_TRUE(ws.readJson());  // the greeting
  StreamReader stream(server_->port(), "/api/v1/logs/stream?level=error");
  ASSERT_TRUE(stream.waitFor("event: history\ndata: "));
  ASSERT_TRUE(stream.waitFor("\n\n"));

  // A Latin-1 server message, as a MySQL server with a latin1 error charset sends it.
  const std::string erpText = "Conex\xe3o recusada pelo servidor (usu\xe1rio 'sync')";
  const std::string replaced = "Conex\xef\xbf\xbdo recusada pelo servidor (usu\xef\xbf\xbdrio 'sync')";
  for (int k = 0; k < 200 && !stream.waitFor("event: log\ndata: ", 50ms); ++k) log_.error("[InitialLoad] {}", erpText);
  runs.markEntityError("int-1", "products", erpText);
  hub_->broadcaster()->Broadcast("sync:entity_progress", {{"n", 1}});

  auto msgs = ws.readUntilType("sync:entity_progress");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["type"], "sync:entity_completed");
  EXPECT_EQ(msgs[0]["payload"]["message"], replaced);
  EXPECT_EQ(msgs[1]["type"], "sync:error");
  EXPECT_EQ(msgs[1]["payload"]["message"], replaced);
  EXPECT_EQ(msgs[2]["payload"]["n"], 1);
  ASSERT_TRUE(stream.waitFor("\n\n"));
  EXPECT_NE(stream.text().find("[InitialLoad] " + replaced), std::string::npos);
  // Both feeds go on after it.
  log_.error("[InitialLoad] depois");
  EXPECT_TRUE(stream.waitFor("[InitialLoad] depois"));
  hub_->broadcaster()->Broadcast("sync:entity_progress", {{"n", 2}});
  auto next = ws.readJson();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["payload"]["n"], 2);
}

TEST(LevelFilter, KeepsTheKnownLevelsOfACommaList) {
  using Set = std::set<std::string>;
  EXPECT_EQ(admin::parseLevelFilter(""), Set{});
  EXPECT_EQ(admin::parseLevelFilter("  "), Set{});
  EXPECT_EQ(admin::parseLevelFilter("warn,ERROR"), (Set{"warn", "error"}));
  EXPECT_EQ(admin::parseLevelFilter(" Info , debug,verbose"), (Set{"info", "debug"}));
  EXPECT_EQ(admin::parseLevelFilter("verbose"), Set{});
}

}  // namespace
}  // namespace livanto
