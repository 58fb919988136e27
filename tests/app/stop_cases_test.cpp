// The built agent stopped by SIGTERM while it is busy: during its assembly, during
// an initial load of 100,000 rows, while the central service hangs, and with
// hundreds of live feed clients. Whatever it is doing, the process ends with its
// exit code within the stop limit, every thread of it joined or the process
// ended under them without a report of the sanitizers (in the sanitized build).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "capture/cdc_engine.h"
#include "central/worker_credentials.h"
#include "base/logger.h"
#include "host/config.h"
#include "store/cipher.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "support/central_fake.h"
#include "support/http_test_client.h"
#include "support/mariadb_fixture.h"
#include "support/scratch_dir.h"
#include "support/subprocess.h"
#include "support/ws_test_client.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CentralFake;
using testing::ChildProcess;
using testing::FakeReply;
using testing::ProcessSpec;
using testing::ScratchDir;

// The agent's stop limit (svc::Deps::shutdownLimit), and what the process may take
// beyond it to end (the sanitized build exits slowly).
constexpr auto kStopLimit = 10s;
constexpr auto kExitMargin = 5s;

const std::string kKey(32, 'k');

// One GET /api/v1/logs/stream held open on a socket of its own.
class LogStreamClient {
 public:
  LogStreamClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = "GET /api/v1/logs/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    std::string got;
    char buf[4096];
    while (got.find("event: history") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    streaming_ = true;
  }
  ~LogStreamClient() { ::close(fd_); }
  LogStreamClient(const LogStreamClient&) = delete;
  LogStreamClient& operator=(const LogStreamClient&) = delete;
  bool streaming() const { return streaming_; }

 private:
  int fd_;
  bool streaming_ = false;
};

class StopCases : public ::testing::Test {
 protected:
  std::string dbPath() { return dir.str("data/merivo.db"); }

  // The agent's store with the tables this test fills, closed again before the
  // agent opens it.
  struct Seed {
    std::unique_ptr<Store> store;
    Cipher cipher = *Cipher::New(kKey);
    std::ostringstream out;
    Logger logger{"", 0, Logger::Options{.out = &out, .err = &out}};
  };
  std::unique_ptr<Seed> openSeed() {
    auto s = std::make_unique<Seed>();
    fs::create_directories(dir.path() / "data");
    auto st = InitDatabase(dbPath(), s->logger);
    if (!st) throw std::runtime_error(st.error().message);
    s->store = std::move(*st);
    CDCEngine cdc(*s->store, s->logger);
    if (auto r = cdc.SetupCDCTables(); !r) throw std::runtime_error(r.error().message);
    return s;
  }
  // An active integration on the test's ERP database; its id.
  std::string addIntegration(Seed& s, const std::string& serverURL) {
    ConnectionManager conns(*s.store, s.logger, s.cipher);
    IntegrationManager integs(*s.store, s.logger);
    Connection c = testsupport::storedConnection(*erp);
    if (!conns.Create(c)) throw std::runtime_error("connection");
    Integration i;
    i.Name = "loja";
    i.ConnectionID = c.ID;
    i.ServerURL = serverURL;
    if (!integs.Create(i) || !integs.UpdateStatus(i.ID, "active")) throw std::runtime_error("integration");
    return i.ID;
  }

  ProcessSpec spec() {
    ProcessSpec s;
    s.argv = {LIVANTO_MERIVO_EXE, "--mode", "server", "--port", std::to_string(port)};
    s.workDir = dir.str();
    s.unset = {"SYNC_MODE", "SYNC_PORT", "SYNC_BIND_HOST", "SYNC_ADMIN_PASSWORD", "SYNC_LOCAL_TOKEN",
               "SYNC_CENTRAL_API_URL", "SYNC_BATCH_SIZE", "SYNC_ENV", "INVOCATION_ID"};
    s.set = {{"SYNC_DB_PATH", dbPath()}, {"SYNC_ENCRYPTION_KEY", base64Encode(kKey)}};
    return s;
  }

  ScratchDir dir;
  int port = testing::freeLoopbackPort();
  std::unique_ptr<testsupport::MariaDBDatabase> erp;
};

bool hasLine(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// Waits for the agent's listener on `port`: its log line first, then a
// connection that succeeds (the socket is bound a moment after the line).
bool waitListening(ChildProcess& agent, int port) {
  if (!agent.waitOutput([&](const std::string& out, const std::string&) {
        return hasLine(out, "[svc] HTTP listening em 127.0.0.1:" + std::to_string(port));
      }, 30s))
    return false;
  for (int tries = 0; tries < 200; ++tries) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(StopCases, ATerminationEndsTheProcessWithItsCodeWithinTheStopLimit) {
  CentralFake central;
  central.always("POST", "/api/workers/*/heartbeat", FakeReply::json(200, {{"status", "success"}, {"data", {}}}));
  FakeReply hang = FakeReply::json(200, {{"status", "success"}});
  hang.gate = "never";
  central.always("POST", "/api/workers/*/sync-data", hang);

  // Held open by a case for as long as the agent runs.
  std::optional<SQLite::Database> lock;
  std::vector<std::unique_ptr<testing::WsTestClient>> wsClients;
  std::vector<std::unique_ptr<LogStreamClient>> streams;
  std::string integrationId;
  std::thread request;

  struct Case {
    std::string name;
    bool needsErp;
    std::function<void()> prepare;
    // Waits until the agent is in the state the case stops it in.
    std::function<bool(ChildProcess&)> busy;
    std::function<void(const testing::ProcessResult&)> check;
  };
  const Case cases[] = {
      {"during the assembly, its store locked by another process", false,
       [&] {
         fs::create_directories(dir.path() / "data");
         lock.emplace(dbPath(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
         lock->exec("PRAGMA journal_mode=WAL");
         lock->exec("BEGIN IMMEDIATE");
       },
       [&](ChildProcess& c) {
         // The schema statements now wait for the lock.
         return c.waitOutput([](const std::string& out, const std::string&) {
           return hasLine(out, "[INFO] Database connected successfully");
         }, 30s);
       },
       [&](const testing::ProcessResult& r) {
         EXPECT_EQ(r.exitCode, 0) << r.err;
         EXPECT_TRUE(hasLine(r.err, "[svc] falha ao criar servidor: database is locked")) << r.err;
         lock.reset();
       }},
      {"during an initial load of 100,000 rows", true,
       [&] {
         ASSERT_TRUE(erp->runSQL(
             "INSERT INTO empresa (razao_social) VALUES ('Matriz');"
             "INSERT INTO produto (codigo_geral, descricao, estoque, valor_venda) "
             "SELECT CONCAT('P', seq), CONCAT('Produto ', seq), seq % 50, 9.9 FROM seq_1_to_100000;"
             "INSERT INTO produto_estoque_empresa (produto_id, empresa_id, estoque) VALUES (1, 1, 5)"));
         auto s = openSeed();
         integrationId = addIntegration(*s, central.baseURL());
       },
       [&](ChildProcess& c) {
         if (!waitListening(c, port)) return false;
         // The route answers when the run has ended, so it waits on a thread of
         // its own; the stop ends that connection.
         request = std::thread([this, id = integrationId] {
           try {
             testing::HttpTestClient client(static_cast<unsigned short>(port));
             (void)client.send("POST", "/api/v1/integrations/" + id + "/sync", {{"Content-Type", "application/json"}},
                               "{}");
           } catch (const std::exception&) {
           }
         });
         return c.waitOutput([](const std::string& out, const std::string&) {
           return hasLine(out, "Starting initial load for products from table produto");
         }, 60s);
       },
       [&](const testing::ProcessResult& r) {
         request.join();
         // The load either finished within the HTTP shutdown or was still
         // running at its limit: the run then failed with that limit.
         if (r.exitCode == 1) EXPECT_TRUE(hasLine(r.err, "svc.Run: context deadline exceeded")) << r.err;
         else EXPECT_EQ(r.exitCode, 0) << r.err;
       }},
      {"while the central service hangs on an upload", true,
       [&] {
         auto s = openSeed();
         const std::string id = addIntegration(*s, central.baseURL());
         WorkerCredentials creds(*s->store, s->cipher, s->logger);
         ASSERT_TRUE(creds.SetupTable());
         ASSERT_TRUE(creds.Store(Credentials{.IntegrationID = id, .WorkerID = 9, .APIKey = "key-stop", .PairingCode = {},
                                             .Status = "online", .WorkerName = {}, .AccountID = 0,
                                             .CentralAPIURL = central.baseURL()}));
         Lease l = s->store->lease();
         l.db().exec("INSERT INTO sync_queue (entity_type, external_id, change_type, data, checksum, integration_id) "
                     "VALUES ('products', 'P1', 'INSERT', '{}', 'ck', '" + id + "')");
       },
       [&](ChildProcess&) {
         // The uploader's first tick comes 10 s after the start.
         return central.waitForGateWaiters("never", 1, 60s);
       },
       [&](const testing::ProcessResult& r) {
         EXPECT_EQ(r.exitCode, 0) << r.err;
         EXPECT_TRUE(hasLine(r.err, "context canceled")) << r.err;
       }},
      {"with 64 WebSocket (as many as it serves) and 50 log-stream clients", false, [] {},
       [&](ChildProcess& c) {
         if (!waitListening(c, port)) return false;
         for (int k = 0; k < 64; ++k) {
           auto ws = std::make_unique<testing::WsTestClient>();
           if (!ws->connect(static_cast<unsigned short>(port)).empty() || !ws->readJson()) return false;
           wsClients.push_back(std::move(ws));
         }
         for (int k = 0; k < 50; ++k) {
           streams.push_back(std::make_unique<LogStreamClient>(port));
           if (!streams.back()->streaming()) return false;
         }
         return true;
       },
       [&](const testing::ProcessResult& r) {
         EXPECT_EQ(r.exitCode, 0) << r.err;
         wsClients.clear();
         streams.clear();
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an ERP of its own: the 100,000 rows of one would otherwise
    // make the next one's first poll a long capture that the upload waits behind.
    erp.reset();
    if (c.needsErp) {
      auto d = testsupport::MariaDBDatabase::Create("stop");
      if (!d) {
        if (testsupport::mariaDBRequired())
          ADD_FAILURE() << "MariaDB required (LIVANTO_TEST_REQUIRE_DB=1) but not reachable: " << d.error().message;
        continue;
      }
      erp = std::move(*d);
      ASSERT_TRUE(erp->runSQLFile(testsupport::erpSchemaPath()));
      ASSERT_TRUE(erp->runSQLFile(std::string(LIVANTO_SOURCE_DIR) + "/tests/support/erp_capture_columns.sql"));
    }
    fs::remove_all(dir.path() / "data");
    port = testing::freeLoopbackPort();
    c.prepare();
    if (::testing::Test::HasFatalFailure()) return;
    ChildProcess agent(spec());
    const bool busy = c.busy(agent);
    agent.signal(SIGTERM);
    const auto stoppedAt = std::chrono::steady_clock::now();
    auto r = agent.wait(60s);
    const auto took = std::chrono::steady_clock::now() - stoppedAt;
    EXPECT_TRUE(busy) << "the agent never reached the state to stop it in\n" << r.out << r.err;
    EXPECT_LT(took, kStopLimit + kExitMargin) << r.out << r.err;
    EXPECT_FALSE(hasLine(r.err, "Sanitizer")) << r.err;
    EXPECT_FALSE(hasLine(r.err, "runtime error:")) << r.err;
    c.check(r);
    if (request.joinable()) request.join();
  }
}

}  // namespace
}  // namespace livanto
