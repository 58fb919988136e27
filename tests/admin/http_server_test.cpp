// The admin chain through a real listener on 127.0.0.1: token, CORS, host and
// origin checks, framework answers, bad input, keep-alive, slow handlers off the
// I/O threads, streams, the upgrade hook and graceful shutdown.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "admin/http_server.h"
#include "admin/http_upgrade.h"
#include "admin/middleware.h"
#include "host/agent_server.h"
#include "host/config.h"
#include "base/logger.h"
#include "support/http_test_client.h"
#include "support/load_clients.h"

namespace livanto::http {
namespace {

using namespace std::chrono_literals;
using livanto::testing::HttpTestClient;

// A handler parks on it until the test opens it; the test can wait until a
// handler has arrived.
class Gate {
 public:
  // Counts the caller in before it parks. One condition variable serves both the parked handlers
  // and waitArrived, so it takes notify_all: a notify_one could wake another parked handler and
  // leave the test asleep.
  void arriveAndWait() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  // Compares with the total of arrivals since construction, which never goes down, so
  // waitArrived(6) means six handlers have come in, one after another or together.
  void waitArrived(int n = 1) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return arrived_ >= n; });
  }
  // One-way: nothing sets open_ back to false, so a handler that arrives later passes straight
  // through and a second open() changes nothing.
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// A stream source driven by the test: chunks to send, a wake-up the test may call
// from its own thread, and the moment the listener finished the stream.
class TestSource : public StreamSource {
 public:
  // By default the source ends after its last chunk. With endAfter false it stays open and idle,
  // and with throwOnNext the first next() already throws, whatever chunks were given.
  explicit TestSource(std::vector<std::string> chunks, bool endAfter = true, bool throwOnNext = false)
      : chunks_(std::move(chunks)), endAfter_(endAfter), throw_(throwOnNext) {}
  // Keeps the wake-up under the lock because push() and waitStarted() read it from the test's
  // thread.
  void start(std::function<void()> wake) override {
    std::lock_guard lk(mu_);
    wake_ = std::move(wake);
  }
  // Gives one of three answers: the next chunk, nullopt for the end of the stream, or an empty
  // string for "nothing now, keep it open". With one chunk and endAfter false the calls give that
  // chunk and then empty strings until push() adds more.
  std::optional<std::string> next() override {
    if (throw_) throw std::runtime_error("source exploded");
    std::lock_guard lk(mu_);
    if (sent_ < chunks_.size()) return chunks_[sent_++];
    if (endAfter_) return std::nullopt;
    return std::string();
  }
  std::string tick() override { return ""; }
  // An hour is far longer than a test runs, so what a client receives comes from start and
  // wake-ups and not from a tick.
  std::chrono::milliseconds tickPeriod() const override { return std::chrono::hours(1); }
  void finish() override {
    std::lock_guard lk(mu_);
    finished_ = true;
    cv_.notify_all();
  }

  // From the test's thread: one more chunk, then the wake-up.
  void push(std::string chunk) {
    // The wake-up is copied under the lock and called after it is released. next() takes the same
    // non-recursive mutex, so a wake-up that led straight into it would deadlock if it were called
    // with mu_ held.
    std::function<void()> w;
    {
      std::lock_guard lk(mu_);
      chunks_.push_back(std::move(chunk));
      w = wake_;
    }
    if (w) w();
  }
  // Polls because start() does not notify the condition variable. 500 rounds of 10 ms give it
  // about five seconds before it returns false.
  bool waitStarted() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu_);
        if (wake_) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // With a limit of 0ms this only looks at the present state, which lets a test assert that a
  // stream is already finished, or is not finished yet.
  bool waitFinished(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return finished_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
  std::size_t sent_ = 0;
  const bool endAfter_;
  const bool throw_;
  std::function<void()> wake_;
  bool finished_ = false;
};

// Answers with one plain line that is not HTTP and closes the socket, so a client that reads until
// the close gets exactly this text and can tell the hand-over from a normal response.
class Upgraded : public Upgrade {
 public:
  void start(boost::asio::ip::tcp::socket socket, BeastRequest req, boost::beast::flat_buffer) override {
    std::string reply = "switched:" + std::string(req.target()) + "\n";
    boost::system::error_code ec;
    // The write is synchronous, so the local reply outlives it. The error_code overloads keep a
    // client that has already gone from raising an exception here.
    boost::asio::write(socket, boost::asio::buffer(reply), ec);
    socket.close(ec);
  }
};

// Runs the admin chain on a server of its own for one test. A request goes from HttpServer into
// the pipeline and from there to the router, whose handlers may park on the gate or leave a stream
// source for the test. Serve() blocks on serveThread_, while the test talks to the port and calls
// shutdown() itself or leaves that to the destructor.
class Listener {
 public:
  // The logger writes both its outputs to a string stream, so a test can search what would have
  // gone to the console.
  explicit Listener(Config cfg, HttpServer::Options opts = {})
      : logger_("", 0, Logger::Options{.out = &console_, .err = &console_}), cfg_(std::move(cfg)) {
    routes();
    pipeline_ = AdminPipeline(logger_, cfg_, requestLines_);
    // The pipeline wraps the router: its checks run first and dispatch is the innermost step. The
    // lambda holds this, so the Listener must stay in place for as long as the server runs.
    server_ = std::make_unique<HttpServer>(
        logger_, [this](Request& r) { return pipeline_.run(r, [this](Request& q) { return router_.dispatch(q); }); },
        opts);
    // Port 0 lets the system choose a free port, so tests do not collide; port() tells which one
    // it was.
    auto l = server_->Listen("127.0.0.1:0");
    // Throws before the thread is started. The destructor does not run for a half-built object, so
    // a running thread would be left unjoined at this point.
    if (!l) throw std::runtime_error(l.error().message);
    // The result of Serve() is stored from this thread, so it may be read only after the thread
    // has been joined.
    serveThread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  // The gate opens first, so that a handler still parked on it can return; otherwise the shutdown
  // would spend its two seconds waiting for it.
  ~Listener() {
    gate.open();
    if (!shutDown_) (void)shutdown(2s);
    if (serveThread_.joinable()) serveThread_.join();
  }

  // Call it at most once: it joins the thread without asking whether it is joinable. The mark is
  // set first, so the destructor does not shut the server down a second time.
  Result<> shutdown(std::chrono::milliseconds limit) {
    shutDown_ = true;
    auto r = server_->Shutdown(limit);
    serveThread_.join();
    return r;
  }

  unsigned short port() const { return server_->port(); }
  std::string requestLog() {
    // Each line is handed over before its response is sent.
    requestLines_.flush();
    return requestLog_.str();
  }
  // Joins the request log, the logger's own entries and the console text, so a search for a secret
  // covers all three.
  std::string allLogLines() {
    std::string out = requestLog();
    for (auto& e : logger_.Snapshot()) out += e.msg + "\n";
    return out + console_.str();
  }
  Logger& logger() { return logger_; }
  // Valid after shutdown(), whose join makes the serving thread's last write visible to the test.
  const Result<>& served() const { return served_; }

  Gate gate;

  // The source of the last /api/v1/stream-open or -throws request, once its
  // handler has run.
  std::shared_ptr<TestSource> source() {
    // Polls for about five seconds, since the request may have been sent but not yet handled, then
    // gives up with nullptr for the caller to assert on.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(sourceMu_);
        if (source_) return source_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

 private:
  // Returns its argument, so a route can record the source and hand the same object to the
  // response in one expression.
  std::shared_ptr<TestSource> setSource(std::shared_ptr<TestSource> s) {
    std::lock_guard lk(sourceMu_);
    source_ = s;
    return s;
  }
  std::mutex sourceMu_;
  std::shared_ptr<TestSource> source_;

  void routes() {
    router_.get("/api/v1/health", [](Request&) { return Response::json(200, {{"status", "healthy"}}); });
    router_.get("/api/v1/connections", [](Request&) { return Response::json(200, nlohmann::json::array()); });
    // Echoes the parsed body under "got", which shows the tests what the binding made of an empty
    // or very large body.
    router_.post("/api/v1/connections", [](Request& r) {
      auto body = r.bindJSON();
      if (!body) return Response::invalidBody();
      return Response::json(201, {{"got", *body}});
    });
    router_.get("/api/v1/boom", [](Request&) -> Response { throw std::runtime_error("handler exploded"); });
    // Holds the thread it runs on until the gate opens, which is how the tests fill up the
    // workers.
    router_.get("/api/v1/slow", [this](Request&) {
      gate.arriveAndWait();
      return Response::json(200, {{"slow", true}});
    });
    router_.get("/api/v1/stream", [](Request&) {
      return Response::streamed("text/event-stream",
                                std::make_shared<TestSource>(std::vector<std::string>{"data: 0\n\n", "data: 1\n\n",
                                                                                      "data: 2\n\n"}));
    });
    // The false keeps the stream open after "hello", so it ends only through a shutdown or when
    // the client leaves. Its source is recorded for the test, unlike that of /api/v1/stream.
    router_.get("/api/v1/stream-open", [this](Request&) {
      return Response::streamed("text/event-stream",
                                setSource(std::make_shared<TestSource>(std::vector<std::string>{"data: hello\n\n"}, false)));
    });
    router_.get("/api/v1/stream-throws", [this](Request&) {
      return Response::streamed("text/event-stream",
                                setSource(std::make_shared<TestSource>(std::vector<std::string>{}, false, true)));
    });
    // Sets nothing but the upgrade, so there is no ordinary answer to fall back on when the
    // request did not ask for one.
    router_.get("/api/v1/ws", [](Request&) {
      Response r;
      r.upgrade = std::make_shared<Upgraded>();
      return r;
    });
    router_.get("/", [](Request&) { return Response::text(200, "<html>", "text/html"); });
  }

  // Must stay above logger_, which receives its address in the constructor: members are built in
  // the order of declaration and destroyed in reverse.
  std::ostringstream console_;
  Logger logger_;
  Config cfg_;
  Router router_;
  Pipeline pipeline_;
  std::ostringstream requestLog_;
  // Writes into requestLog_, so it has to be declared after it.
  LineWriter requestLines_{requestLog_};
  std::unique_ptr<HttpServer> server_;
  std::thread serveThread_;
  Result<> served_;
  bool shutDown_ = false;
};

Config withToken(std::string token) {
  Config c;
  c.LocalToken = std::move(token);
  return c;
}

TEST(LocalToken, ApiRoutesNeedItHealthAndDashboardDoNot) {
  // The configured token has blanks and a line break around it, and the cases show that a plain
  // "abc" matches it.
  Listener srv(withToken("  abc \n"));
  HttpTestClient c(srv.port());
  const nlohmann::json refused = {{"error", "missing_or_invalid_local_token"}};
  // The header takes precedence over the query: a wrong header beside a correct local_token is
  // still 401. A prefix ("ab") and a longer value ("abcd") both fail, so the match is on the whole
  // token. "/%61pi" spells "/api" with an escaped letter and is refused like it, and
  // "/api/v1/health/" does not share the exemption of the path without the slash.
  struct Case {
    std::string target;
    livanto::testing::Headers headers;
    int status;
  } cases[] = {
      {"/api/v1/health", {}, 200},
      {"/", {}, 200},
      {"/api/v1/connections", {}, 401},
      {"/api/v1/connections", {{"X-Local-Token", "abc"}}, 200},
      {"/api/v1/connections?local_token=abc", {}, 200},
      {"/api/v1/connections?local_token=abc", {{"X-Local-Token", "wrong"}}, 401},
      {"/api/v1/connections", {{"X-Local-Token", "ab"}}, 401},
      {"/api/v1/connections?local_token=abcd", {}, 401},
      {"/api/v1/nothing", {}, 401},  // unknown API paths are refused before the 404
      {"//api/v1/connections", {}, 404},  // no other spelling slips past the check to a route
      {"/%61pi/v1/connections", {}, 401},
      {"/api/v1/health/", {}, 401},
  };
  for (auto& k : cases) {
    auto r = c.get(k.target, k.headers);
    EXPECT_EQ(r.status, k.status) << k.target;
    if (k.status == 401) {
      EXPECT_EQ(r.json(), refused);
    }
  }
  // Requests above carried the token in the query and in the header, yet its value may appear in
  // none of the logs. The logged target keeps "local_token=" with the value cut off, hence the
  // line break right after the equals sign.
  const std::string logs = srv.allLogLines();
  EXPECT_EQ(logs.find("abc"), std::string::npos) << logs;
  EXPECT_NE(logs.find("| 200 | "), std::string::npos);
  EXPECT_NE(logs.find("GET /api/v1/connections?local_token=\n"), std::string::npos) << logs;
  for (auto& e : srv.logger().Snapshot()) EXPECT_EQ(e.msg.find("[security]"), std::string::npos);
}

TEST(LocalToken, WithoutItEverythingAnswersAndTheWarningIsLoggedOnce) {
  // A default Config has no token, so the API answers a request that brings none.
  Listener srv(Config{});
  HttpTestClient c(srv.port());
  EXPECT_EQ(c.get("/api/v1/connections").status, 200);
  int warnings = 0;
  for (auto& e : srv.logger().Snapshot())
    if (e.level == "warn" &&
        e.msg == "[security] SYNC_LOCAL_TOKEN não configurado — painel local acessível sem autenticação. Configure no "
                 "installer/serviço para produção.")
      ++warnings;
  // The whole message is compared, and the count must be exactly one although the server has also
  // handled a request by then.
  EXPECT_EQ(warnings, 1);
}

TEST(RequestLog, OneLinePerRoutedRequestInItsFormat) {
  Listener srv(withToken("abc"));
  HttpTestClient c(srv.port());
  c.get("/api/v1/health?x=1");
  c.get("/api/v1/connections");                                         // refused: not logged
  c.send("OPTIONS", "/api/v1/connections", {{"Origin", "http://localhost"}});  // preflight: not logged
  c.get("/api/v1/nothing", {{"X-Local-Token", "abc"}});
  c.get("/api/v1/boom", {{"X-Local-Token", "abc"}});                    // exception: not logged
  std::string log = srv.requestLog();
  // Group 2 is the status and group 4 the target; groups 1 and 3 only match the time zone and the
  // unit of the duration, whose values vary from run to run.
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \| (\d{3}) \| [0-9.]+(ns|µs|ms|s) \| GET (\S+)$)");
  std::vector<std::string> seen;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    seen.push_back(m[2].str() + " " + m[4].str());
  }
  // Five requests leave two lines. The 404 is there because it got past the token check and was
  // answered by the router.
  EXPECT_EQ(seen, (std::vector<std::string>{"200 /api/v1/health?x=1", "404 /api/v1/nothing"}));
}

TEST(Cors, PreflightsAndAllowOriginHeaders) {
  Listener srv(withToken("abc"));
  HttpTestClient c(srv.port());
  // The preflight brings no token although one is configured, as browsers do not add custom
  // headers to a preflight. It has to be answered before the token check.
  auto ok = c.send("OPTIONS", "/api/v1/connections",
                   {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(ok.header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(ok.header("Access-Control-Allow-Headers"), "Content-Type,Authorization,X-Local-Token");
  EXPECT_EQ(ok.header("Access-Control-Allow-Credentials"), "");
  EXPECT_EQ(ok.header("Access-Control-Max-Age"), "");
  EXPECT_TRUE(ok.body.empty());

  // A foreign origin gets the same 204 but no allow header, and that absence is what makes the
  // browser block the real request.
  auto foreign = c.send("OPTIONS", "/api/v1/connections", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 204);
  EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), "");

  auto get = c.get("/api/v1/health", {{"Origin", "http://127.0.0.1:5030"}});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Access-Control-Allow-Origin"), "http://127.0.0.1:5030");
  // The answer depends on the Origin header, so Vary keeps a cache from giving one origin's
  // response to another.
  EXPECT_EQ(get.header("Vary"), "Origin");

  // A refused token still carries the CORS answer, so the dashboard can read the 401.
  auto refused = c.get("/api/v1/connections", {{"Origin", "http://localhost"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "http://localhost");
}

TEST(BrowserChecks, ForeignHostsAndOriginsAreRefused) {
  // No token is set, so a refusal in the table comes from the host or origin check alone.
  Config cfg;
  cfg.CorsOrigins = "https://allowed.example";
  Listener srv(cfg);
  HttpTestClient c(srv.port());
  const std::string port = std::to_string(srv.port());
  const std::string own = "http://127.0.0.1:" + port;
  const std::string loop = "127.0.0.1:" + port;
  const std::string body = R"({"name":"x"})";
  // An empty error means that only the status is checked. The port in Host need not be the real
  // one: "localhost:5030" passes on any port. Health skips the host check, even with two Host
  // lines, and a foreign Origin stops POST and DELETE but not GET. Names ignore case and
  // "localhost." may end in a dot, while "127.0.0.1." may not. Configured origins are compared
  // exactly, so the upper-case spelling is refused.
  struct Case {
    std::string method, target;
    livanto::testing::Headers headers;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/v1/connections", {{"Host", "evil.example"}}, 403, "forbidden_host"},
      {"GET", "/", {{"Host", "evil.example:5030"}}, 403, "forbidden_host"},
      {"OPTIONS", "/api/v1/connections", {{"Host", "evil.example"}}, 403, "forbidden_host"},
      {"GET", "/api/v1/health", {{"Host", "evil.example"}}, 200, ""},
      {"GET", "/api/v1/connections", {{"Host", "localhost:5030"}}, 200, ""},
      {"GET", "/api/v1/connections", {{"Host", "[::1]:5030"}}, 200, ""},
      {"POST", "/api/v1/connections", {{"Origin", "http://evil.example"}}, 403, "forbidden_origin"},
      {"DELETE", "/api/v1/connections", {{"Origin", "null"}}, 403, "forbidden_origin"},
      {"POST", "/api/v1/connections", {{"Origin", own}}, 201, ""},
      {"POST", "/api/v1/connections", {{"Origin", "http://localhost:3000"}}, 201, ""},
      {"POST", "/api/v1/connections", {{"Origin", "https://allowed.example"}}, 201, ""},
      {"POST", "/api/v1/connections", {}, 201, ""},
      {"GET", "/api/v1/connections", {{"Origin", "http://evil.example"}}, 200, ""},
      // Host read strictly: user information, a second Host, stray characters
      {"GET", "/api/v1/connections", {{"Host", "127.0.0.1:80@evil.example"}}, 403, "forbidden_host"},
      {"GET", "/api/v1/connections", {{"Host", loop}, {"Host", "evil.example"}}, 403, "forbidden_host"},
      {"GET", "/api/v1/connections", {{"Host", loop}, {"Host", loop}}, 403, "forbidden_host"},
      {"GET", "/api/v1/connections", {{"Host", "evil.example"}, {"Host", loop}}, 403, "forbidden_host"},
      {"GET", "/api/v1/connections", {{"Host", "127.0.0.1:" + port + "/x"}}, 403, "forbidden_host"},
      {"GET", "/api/v1/connections", {{"Host", "127.1:" + port}}, 403, "forbidden_host"},
      {"GET", "/api/v1/connections", {{"Host", "::1"}}, 403, "forbidden_host"},
      {"GET", "/api/v1/connections", {{"Host", "[::1]"}}, 200, ""},
      {"GET", "/api/v1/connections", {{"Host", "[::ffff:127.0.0.1]:" + port}}, 200, ""},
      {"GET", "/api/v1/connections", {{"Host", "LOCALHOST:" + port}}, 200, ""},
      {"GET", "/api/v1/connections", {{"Host", "localhost.:" + port}}, 200, ""},
      {"GET", "/api/v1/connections", {{"Host", "127.0.0.1.:" + port}}, 403, "forbidden_host"},
      {"GET", "/api/v1/health", {{"Host", loop}, {"Host", "evil.example"}}, 200, ""},
      // Origins: the request's own (any case), allowed ones, and look-alikes
      {"POST", "/api/v1/connections", {{"Host", "LOCALHOST:" + port}, {"Origin", "http://localhost:" + port}}, 201, ""},
      {"POST", "/api/v1/connections", {{"Host", "[::1]:" + port}, {"Origin", "http://[::1]:" + port}}, 201, ""},
      {"POST", "/api/v1/connections", {{"Origin", own + "@evil.example"}}, 403, "forbidden_origin"},
      {"POST", "/api/v1/connections", {{"Origin", "http://localhost.:3000"}}, 403, "forbidden_origin"},
      {"POST", "/api/v1/connections", {{"Origin", "HTTPS://ALLOWED.EXAMPLE"}}, 403, "forbidden_origin"},
      {"POST", "/api/v1/connections", {{"Origin", own}, {"Origin", "http://evil.example"}}, 403, "forbidden_origin"},
  };
  for (auto& k : cases) {
    // A copy, so that Content-Type can be added at the end. The header under test stays in front,
    // where the failure message reads it; a case that is not a POST therefore needs at least one
    // header.
    auto h = k.headers;
    if (k.method == "POST") h.emplace_back("Content-Type", "application/json");
    auto r = c.send(k.method, k.target, h, k.method == "POST" ? body : "");
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target << " " << h.front().second;
    if (!k.error.empty()) {
      EXPECT_EQ(r.json(), (nlohmann::json{{"error", k.error}}));
    }
  }
}

TEST(FrameworkAnswers, NotFoundMethodNotAllowedAndRecovery) {
  Listener srv(Config{});
  HttpTestClient c(srv.port());
  auto nf = c.get("/api/v1/nothing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.json(), (nlohmann::json{{"message", "Not Found"}}));
  // The path exists but not for PUT, which gives 405, whereas an unknown path gives 404.
  auto na = c.send("PUT", "/api/v1/health", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.json(), (nlohmann::json{{"message", "Method Not Allowed"}}));
  // The client sees only a general message; the text of the exception goes to the error log, which
  // is searched below.
  auto boom = c.get("/api/v1/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.json(), (nlohmann::json{{"message", "Internal Server Error"}}));
  // The same connection and the process carry on.
  EXPECT_EQ(c.get("/api/v1/health").status, 200);
  bool logged = false;
  for (auto& e : srv.logger().Snapshot())
    if (e.level == "error" && e.msg.find("handler exploded") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

TEST(BadInput, MalformedJsonWrongTypeOversizedAndBrokenHttp) {
  Listener srv(Config{});
  HttpTestClient c(srv.port());
  const nlohmann::json invalid = {{"error", "Invalid request body"}};
  // The JSON breaks off after the colon. The next request has valid JSON under the wrong content
  // type, and both get the same answer.
  auto malformed = c.send("POST", "/api/v1/connections", {{"Content-Type", "application/json"}}, "{\"name\":");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.json(), invalid);
  auto notJson = c.send("POST", "/api/v1/connections", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(notJson.json(), invalid);
  // An empty body is not an error: it binds as an empty object, so the handler answers 201.
  auto empty = c.send("POST", "/api/v1/connections", {{"Content-Type", "application/json"}});
  EXPECT_EQ(empty.status, 201);
  EXPECT_EQ(empty.json()["got"], nlohmann::json::object());

  // Exactly the cap is accepted; one byte more is refused before the body is read.
  std::string atCap(16 * 1024 * 1024, ' ');
  atCap.front() = '{';
  atCap.back() = '}';
  auto big = c.send("POST", "/api/v1/connections", {{"Content-Type", "application/json"}}, atCap);
  EXPECT_EQ(big.status, 201);
  HttpTestClient over(srv.port());
  // Announces 16777217 bytes, one over the cap, and sends a single one. The 413 can therefore come
  // only from the announced length. The connection must close afterwards, because the rest of the
  // body was never read.
  over.sendRaw("POST /api/v1/connections HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: 16777217\r\n\r\n{");
  auto tooBig = over.readResponse();
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(tooBig.json(), (nlohmann::json{{"message", "Request Entity Too Large"}}));
  EXPECT_TRUE(over.closedByPeer());

  // A client that waits for "100 Continue" before its body gets it.
  HttpTestClient polite(srv.port());
  polite.sendRaw("POST /api/v1/connections HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(polite.readResponse().status, 100);
  // Sent only after the 100 has been read; the final answer then follows on the same connection.
  polite.sendRaw("{}");
  EXPECT_EQ(polite.readResponse().status, 201);

  HttpTestClient broken(srv.port());
  broken.sendRaw("THIS IS NOT HTTP\r\n\r\n");
  std::string raw = broken.readUntilClosed();
  // rfind with position 0 tests for a prefix, so the raw reply must begin with this status line.
  EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw;

  // The listener is unharmed.
  HttpTestClient after(srv.port());
  EXPECT_EQ(after.get("/api/v1/health").status, 200);
}

TEST(Listener, KeepAliveAndSlowHandlersStallNobodyElse) {
  Listener srv(Config{});
  HttpTestClient keep(srv.port());
  for (int i = 0; i < 3; ++i) {
    auto r = keep.get("/api/v1/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.keepAlive);
  }
  // More blocked handlers than the pool's core threads.
  constexpr int kSlow = 6;
  // Sized in advance, so each thread writes its own element and the vector never moves; no lock is
  // needed, and the joins come before the reading.
  std::vector<std::optional<livanto::testing::ClientResponse>> slowAnswers(kSlow);
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i)
    slow.emplace_back([&, i] {
      // Each slow request needs a connection of its own, as a parked one keeps its connection
      // busy.
      HttpTestClient c(srv.port());
      slowAnswers[i] = c.get("/api/v1/slow");
    });
  // From here on all six handlers are parked, so the requests below really do overlap with them.
  srv.gate.waitArrived(kSlow);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(keep.get("/api/v1/health").status, 200);
  HttpTestClient fresh(srv.port());
  EXPECT_EQ(fresh.get("/api/v1/health").status, 200);
  // Must come before the joins: the slow clients get no answer until the gate is open.
  srv.gate.open();
  for (auto& t : slow) t.join();
  for (auto& a : slowAnswers) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
}

// Heads sent a byte at a time never finish; each is cut when its head's time is
// up, however steadily its bytes come, while other clients are answered.
TEST(Listener, ARequestHeadThatTricklesInIsCutWhenItsTimeIsUp) {
  HttpServer::Options opts;
  opts.headerTimeout = 1s;
  Listener srv(Config{}, opts);
  std::atomic<bool> trickling{true};
  std::atomic<int> answered{0}, refused{0};
  // A well-behaved client that keeps asking while the heads trickle in. The counters are atomic
  // because this thread writes them and the test's thread reads them.
  std::thread probe([&] {
    HttpTestClient c(srv.port());
    while (trickling) {
      (c.get("/api/v1/health").status == 200 ? answered : refused)++;
      std::this_thread::sleep_for(20ms);
    }
  });
  // Gives for each connection the time until it was closed, or nothing if it was still open at the
  // end.
  const auto closed = livanto::testing::trickleHeads(srv.port(), 200, 100ms, 20s);
  trickling = false;
  probe.join();
  for (std::size_t i = 0; i < closed.size(); ++i) {
    ASSERT_TRUE(closed[i]) << "connection " << i << " still open after 20 s";
    // The bounds lie around the timeout of 1 s: 100 ms below it for inexact timing, and 4 s above
    // for a busy machine. A timer that started again with each byte would run past the upper
    // bound.
    EXPECT_GE(*closed[i], 900ms) << i;
    EXPECT_LE(*closed[i], 4s) << i;
  }
  // The connections last at least 900 ms and the probe pauses 20 ms between requests, so more than
  // ten answers leave much room for a slow machine.
  EXPECT_GT(answered.load(), 10);
  EXPECT_EQ(refused.load(), 0);
}

// A new connection has the head's time to send its request; a kept-alive one may
// wait longer between requests, up to the idle time, and is closed after it.
TEST(Listener, ANewConnectionHasTheHeadsTimeAKeptAliveOneTheIdleTime) {
  HttpServer::Options opts;
  opts.headerTimeout = 1s;
  opts.idleTimeout = 3s;
  Listener srv(Config{}, opts);
  using Clock = std::chrono::steady_clock;

  livanto::testing::RawConnection silent(srv.port());
  // The clock starts after the connection is made, so the measured time can fall a little short of
  // the timeout; hence 900ms.
  auto t0 = Clock::now();
  ASSERT_TRUE(silent.waitClosed(10s));
  const auto silentFor = Clock::now() - t0;
  EXPECT_GE(silentFor, 900ms);
  // Below the idle time of 3 s, so the close must come from the head's time.
  EXPECT_LE(silentFor, 2500ms);

  livanto::testing::RawConnection kept(srv.port());
  ASSERT_TRUE(kept.sendAll(livanto::testing::getRequest("/api/v1/health")));
  ASSERT_TRUE(kept.readUntil("HTTP/1.1 200"));
  std::this_thread::sleep_for(1500ms);  // past the head's time, inside the idle time
  // A route that gives 404, so that this answer cannot be mistaken for the earlier 200 among the
  // bytes received.
  ASSERT_TRUE(kept.sendAll(livanto::testing::getRequest("/api/v1/no-such-route")));
  ASSERT_TRUE(kept.readUntil("HTTP/1.1 404")) << kept.received();
  t0 = Clock::now();
  ASSERT_TRUE(kept.waitClosed(10s));
  const auto idleFor = Clock::now() - t0;
  // Far above the head's time of 1 s, which shows that after a finished request the idle time
  // applies.
  EXPECT_GE(idleFor, 2700ms);
  EXPECT_LE(idleFor, 4500ms);
}

TEST(Listener, InlineRequestsAreAnsweredWhileEveryWorkerIsBusy) {
  HttpServer::Options opts;
  // A pool that cannot grow past one thread, so a single parked handler uses it up.
  opts.workers = opts.maxWorkers = 1;
  opts.runInline = [](const Request& r) { return r.path == "/api/v1/health"; };
  Listener srv(Config{}, opts);
  std::optional<livanto::testing::ClientResponse> slowAnswer;
  std::thread slow([&] {
    HttpTestClient c(srv.port());
    slowAnswer = c.get("/api/v1/slow");
  });
  srv.gate.waitArrived();  // the one worker is taken
  // Runs aside so that the wait can be limited: if the requests needed the busy worker, the test
  // would fail after 10 s and not hang.
  auto health = std::async(std::launch::async, [&] {
    HttpTestClient c(srv.port());
    int ok = 0;
    for (int i = 0; i < 5; ++i) ok += c.get("/api/v1/health").status == 200;
    return ok;
  });
  // Taken before the gate opens, since a freed worker could then answer the waiting requests and
  // hide the failure.
  const bool answered = health.wait_for(10s) == std::future_status::ready;
  srv.gate.open();
  EXPECT_TRUE(answered);
  EXPECT_EQ(health.get(), 5);
  slow.join();
  ASSERT_TRUE(slowAnswer);
  EXPECT_EQ(slowAnswer->status, 200);
  // Answered inline, still through the whole chain.
  EXPECT_NE(srv.requestLog().find("| 200 |"), std::string::npos);
  EXPECT_NE(srv.requestLog().find("GET /api/v1/health"), std::string::npos);
}

TEST(Listener, StreamedBodyAndUpgradeHandOver) {
  Listener srv(Config{});
  HttpTestClient c(srv.port());
  auto s = c.get("/api/v1/stream");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s.header("Transfer-Encoding"), "chunked");
  // The client gives the three chunks back as one body, in order and without the chunk framing.
  EXPECT_EQ(s.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");

  HttpTestClient ws(srv.port());
  ws.sendRaw(
      "GET /api/v1/ws?local_token= HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  // The line from Upgraded is all that arrives, with no HTTP response before it.
  EXPECT_EQ(ws.readUntilClosed(), "switched:/api/v1/ws?local_token=\n");

  // The listener decides the upgrade from the request, before the route: a
  // plain request is never handed over, whatever its handler answers.
  HttpTestClient plain(srv.port());
  EXPECT_EQ(plain.get("/api/v1/ws").status, 500);

  // Upgrades pass the middleware like any route.
  HttpTestClient foreign(srv.port());
  // A plain request to this route gives 500, so the 403 shows that the host check ran first.
  EXPECT_EQ(foreign.get("/api/v1/ws", {{"Host", "evil.example"}}).status, 403);
}

TEST(Shutdown, WaitsForARunningRequestThenClosesItsConnection) {
  Listener srv(Config{});
  HttpTestClient idle(srv.port());
  EXPECT_EQ(idle.get("/api/v1/health").status, 200);
  std::optional<livanto::testing::ClientResponse> slowAnswer;
  std::thread slow([&] {
    HttpTestClient c(srv.port());
    slowAnswer = c.get("/api/v1/slow");
  });
  srv.gate.waitArrived();
  std::thread opener([&] {
    // Opened only once the shutdown has closed the idle connection, so the
    // shutdown is under way while the request still runs.
    EXPECT_TRUE(idle.closedByPeer());
    srv.gate.open();
  });
  auto r = srv.shutdown(5s);
  opener.join();
  slow.join();
  EXPECT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(slowAnswer);
  EXPECT_EQ(slowAnswer->status, 200);
  // The answer must tell the client that the connection will not be kept, since the server is
  // shutting down.
  EXPECT_FALSE(slowAnswer->keepAlive);
  // Serve() reports an orderly shutdown as an error of its own kind, so a served result without a
  // value is what is expected here.
  ASSERT_FALSE(srv.served().has_value());
  EXPECT_TRUE(srv.served().error().is(kErrServerClosed));
  EXPECT_EQ(srv.served().error().message, "http: Server closed");
  // The listening port is closed by now, so connecting already throws in the client's constructor.
  EXPECT_THROW(HttpTestClient late(srv.port()), std::exception);
}

TEST(Shutdown, RequestStillRunningAtTheLimitGivesTheTimeout) {
  Listener srv(Config{});
  std::thread slow([&] {
    HttpTestClient c(srv.port());
    EXPECT_THROW(c.get("/api/v1/slow"), std::exception);  // its connection is closed at the limit
  });
  srv.gate.waitArrived();
  // The gate is shut and the handler cannot finish, so the 100 ms are sure to run out.
  auto r = srv.shutdown(100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  // The handler is still parked after the timeout and has to return before the server can be
  // destroyed.
  srv.gate.open();
  slow.join();
}

TEST(Shutdown, EndsOpenStreamsWithTheirLastChunk) {
  Listener srv(Config{});
  HttpTestClient c(srv.port());
  // Sent raw, because an open stream has no end that a normal get could wait for.
  c.sendRaw("GET /api/v1/stream-open HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto source = srv.source();
  // Waits until the listener has started the source, so that the shutdown meets an open stream and
  // not a request still being handled.
  ASSERT_TRUE(source && source->waitStarted());
  auto r = srv.shutdown(5s);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  std::string raw = c.readUntilClosed();
  EXPECT_NE(raw.find("data: hello"), std::string::npos);
  // A chunk of length zero ends a chunked body, so the client sees a complete response and not a
  // broken connection.
  EXPECT_NE(raw.find("\r\n0\r\n\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(source->waitFinished(0ms));
}

TEST(Streams, WrittenOnWakeFromAnyThreadAndFinishedWhenTheClientGoes) {
  Listener srv(Config{});
  // Declared outside the block so that it outlives the client, whose destruction at the end of the
  // block closes the connection.
  std::shared_ptr<TestSource> source;
  {
    HttpTestClient c(srv.port());
    c.sendRaw("GET /api/v1/stream-open HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    source = srv.source();
    ASSERT_TRUE(source && source->waitStarted());
    std::thread producer([&] { source->push("data: from another thread\n\n"); });
    producer.join();
    // Both chunks arrive; the stream stays open.
    std::string got;
    while (got.find("from another thread") == std::string::npos && got.size() < 4096) got += c.readUntilClosed(1);
    EXPECT_NE(got.find("data: hello"), std::string::npos) << got;
    EXPECT_NE(got.find("data: from another thread"), std::string::npos) << got;
    EXPECT_FALSE(source->waitFinished(0ms));
  }
  // The client went: the stream is finished at once, not at the next write, and
  // its busy mark is given back.
  EXPECT_TRUE(source->waitFinished());
  // A stream that still counted as busy would hold the shutdown until its limit and turn this into
  // a timeout.
  auto r = srv.shutdown(1s);
  EXPECT_TRUE(r.has_value()) << r.error().message;
}

TEST(Streams, ASourceThatThrowsEndsItsStreamAndIsLogged) {
  Listener srv(Config{});
  HttpTestClient c(srv.port());
  c.sendRaw("GET /api/v1/stream-throws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string raw = c.readUntilClosed();
  // The status is 200 even though the source fails, so the error can only show in the log and in
  // the end of the stream.
  EXPECT_NE(raw.find("200 OK"), std::string::npos) << raw;
  auto source = srv.source();
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->waitFinished());
  EXPECT_NE(srv.allLogLines().find("[http] stream next failed: source exploded"), std::string::npos);
  auto r = srv.shutdown(1s);
  EXPECT_TRUE(r.has_value()) << r.error().message;
}

}  // namespace
}  // namespace livanto::http
