// The built agent killed (SIGKILL) at five points of a full resync of 100,000
// products (sent in batches of 25,000; fewer under the sanitizers), against the test MariaDB and the
// central-service fake: after each restart every product arrives, the run
// history shows the cut run "interrupted", and the queue holds no rows of
// deleted integrations.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "base/logger.h"
#include "central/worker_credentials.h"
#include "host/config.h"
#include "store/cipher.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "support/central_fake.h"
#include "support/erp_bulk.h"
#include "support/http_test_client.h"
#include "support/mariadb_fixture.h"
#include "support/scratch_dir.h"
#include "support/subprocess.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeReply;

// The agent built with the sanitizers runs several times slower: a smaller
// table keeps the five kills and restarts within the suite's time limits.
#ifdef __SANITIZE_ADDRESS__
constexpr int kProducts = 20000;
constexpr const char* kBatchSize = "5000";
#else
constexpr int kProducts = 100000;
constexpr const char* kBatchSize = "25000";
#endif

void productIds(const std::string& body, std::set<std::string>& seen) {
  for (auto& id : testing::uploadedProductIds(body)) seen.insert(std::move(id));
}

struct KillPoint {
  const char* name;
  const char* line;  // the agent's log line after which it is killed
};

class CrashSafeRuns : public ::testing::Test {
 protected:
  virtual long productRows() const { return kProducts; }

  void SetUp() override {
    auto d = testsupport::MariaDBDatabase::Create("kill");
    if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
    erp_ = std::move(*d);
    ASSERT_TRUE(erp_->runSQLFile(testsupport::erpSchemaPath()));
    ASSERT_TRUE(erp_->runSQLFile(testsupport::erpCaptureColumnsPath()));
    ASSERT_TRUE(testsupport::fillSimpleProducts(*erp_, productRows()));
    // The fixture's own products beside the generated ones.
    auto count = erp_->db()->queryRow("SELECT COUNT(*) FROM produto");
    ASSERT_TRUE(count && *count) << "cannot count the products";
    auto n = (*count)->i64(0);
    ASSERT_TRUE(n && *n) << "cannot count the products";
    products_ = static_cast<std::size_t>(**n);
    key_ = std::string(32, 'k');
    std::filesystem::create_directories(dir_.str("data"));
    dbPath_ = dir_.str("data/merivo.db");
    port_ = std::to_string(testing::freeLoopbackPort());
  }

  // One integration of its own per kill point, enrolled as worker `worker` and
  // inactive until its turn. Written while the agent is stopped, as the dashboard
  // would have left it.
  std::string prepareIntegration(int worker) {
    std::ostringstream sink;
    Logger log("", 0, Logger::Options{.out = &sink, .err = &sink});
    auto store = InitDatabase(dbPath_, log);
    EXPECT_TRUE(store) << store.error().message;
    auto cipher = Cipher::New(key_);
    ConnectionManager conns(**store, log, *cipher);
    if (connId_.empty()) {
      Connection c = erp_->connection();
      EXPECT_TRUE(conns.Create(c));
      connId_ = c.ID;
    }
    IntegrationManager integrations(**store, log);
    Integration i;
    i.Name = fmt::format("loja {}", worker);
    i.ConnectionID = connId_;
    i.ServerURL = fmt::format("http://central-{}", worker);
    EXPECT_TRUE(integrations.Create(i));
    WorkerCredentials creds(**store, *cipher, log);
    EXPECT_TRUE(creds.SetupTable());
    Credentials c;
    c.IntegrationID = i.ID;
    c.WorkerID = worker;
    c.APIKey = fmt::format("key-{}", worker);
    c.Status = "online";
    c.CentralAPIURL = central_.baseURL();
    EXPECT_TRUE(creds.Store(c));
    central_.always("POST", fmt::format("/api/workers/{}/sync-data", worker), FakeReply::json(200, {{"ok", true}}));
    // An unanswered heartbeat would tell the agent the worker was deleted.
    central_.always("POST", fmt::format("/api/workers/{}/heartbeat", worker),
                    FakeReply::json(200, {{"status", "success"}, {"data", nlohmann::json::object()}}));
    return i.ID;
  }

  std::unique_ptr<ChildProcess> start() {
    testing::ProcessSpec s;
    s.argv = {LIVANTO_MERIVO_EXE, "--port", port_, "--mode", "server"};
    s.workDir = dir_.str();
    s.unset = {"SYNC_MODE", "SYNC_PORT", "SYNC_BIND_HOST", "SYNC_ADMIN_PASSWORD", "SYNC_LOCAL_TOKEN", "INVOCATION_ID",
               "SYNC_ENV"};
    s.set = {{"SYNC_DB_PATH", dbPath_},
             {"SYNC_ENCRYPTION_KEY", base64Encode(key_)},
             {"SYNC_BATCH_SIZE", kBatchSize}};
    auto c = std::make_unique<ChildProcess>(s);
    const std::string up = testing::waitAgentListening(*c, static_cast<unsigned short>(std::stoi(port_)));
    EXPECT_EQ(up, "");
    return c;
  }

  // Reads the agent's output (it must never block on a full pipe) until `line`
  // appears after `from`.
  static bool waitLine(ChildProcess& c, const std::string& line, std::size_t& from, std::chrono::seconds limit) {
    return c.waitOutput(
        [&](const std::string& out, const std::string&) {
          auto at = out.find(line, from);
          if (at == std::string::npos) {
            from = out.size() > line.size() ? out.size() - line.size() : 0;
            return false;
          }
          from = at + line.size();
          return true;
        },
        limit);
  }

  // The end of an agent's output, for a failure message; a sanitizer report is
  // shown from its head, where the fault and its stack are.
  static std::string tail(const std::string& out) {
    for (const char* head : {"==ERROR: ", "runtime error: "})
      if (auto at = out.find(head); at != std::string::npos) {
        auto line = out.rfind('\n', at);
        return out.substr(line == std::string::npos ? 0 : line + 1, 8000);
      }
    return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
  }

  // How much the agent has written so far, for a waitLine() that must find a
  // line written after now.
  static std::size_t outputSoFar(ChildProcess& c) {
    std::size_t size = 0;
    (void)c.waitOutput(
        [&](const std::string& out, const std::string&) {
          size = out.size();
          return true;
        },
        1s);
    return size;
  }

  // Collects the product ids uploaded to `route` into `seen` until every product
  // has arrived or `limit` passes, reading the agent's output meanwhile.
  bool collectProducts(ChildProcess& agent, const std::string& route, std::set<std::string>& seen,
                       std::chrono::seconds limit, std::string& output) {
    auto allArrived = [&] {
      for (const auto& r : central_.takeRequests())
        if (r.path == route) productIds(r.body, seen);
      return seen.size() >= products_;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!allArrived() && std::chrono::steady_clock::now() < deadline)
      (void)agent.waitOutput(
          [&](const std::string& out, const std::string& err) {
            output = out + err;
            return false;
          },
          500ms);
    return seen.size() >= products_;
  }

  std::int64_t orphanRows() {
    SQLite::Database db(dbPath_, SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    return db.execAndGet("SELECT COUNT(*) FROM sync_queue WHERE integration_id IS NOT NULL AND integration_id != '' "
                         "AND integration_id NOT IN (SELECT id FROM integrations)")
        .getInt64();
  }

  std::unique_ptr<testsupport::MariaDBDatabase> erp_;
  testing::ScratchDir dir_;
  testing::CentralFake central_;
  std::string key_, dbPath_, port_, connId_;
  std::size_t products_ = 0;
};

TEST_F(CrashSafeRuns, AKilledFullResyncIsResumedAndEveryProductArrives) {
  const KillPoint points[] = {
      {"as the run begins", "Starting initial load for companies"},
      {"while products are read", "Starting initial load for products"},
      {"right after products were queued", "[InitialLoad] products:"},
      {"while products are uploaded", "entity: products, worker_id:"},
      {"after a first accepted batch", "Successfully sent"},
  };
  std::vector<std::string> ids;
  for (std::size_t k = 0; k < std::size(points); ++k) ids.push_back(prepareIntegration(static_cast<int>(20 + k)));

  for (std::size_t k = 0; k < std::size(points); ++k) {
    const KillPoint& p = points[k];
    SCOPED_TRACE(p.name);
    const std::string id = ids[k];
    const int worker = static_cast<int>(20 + k);
    auto agent = start();
    ASSERT_TRUE(agent);
    (void)central_.takeRequests();

    std::string answers;
    std::thread resync([&] {
      try {
        testing::HttpTestClient client(static_cast<unsigned short>(std::stoi(port_)));
        auto a = client.send("POST", "/api/v1/integrations/" + id + "/activate");
        answers += fmt::format("activate {} {}\n", a.status, a.body);
        auto s = testing::HttpTestClient(static_cast<unsigned short>(std::stoi(port_)))
                     .send("POST", "/api/v1/integrations/" + id + "/sync");
        answers += fmt::format("sync {} {}\n", s.status, s.body);
      } catch (const std::exception& e) {
        // The agent died under the request.
        answers += e.what();
      }
    });
    std::size_t from = 0;
    const bool reached = waitLine(*agent, p.line, from, 180s);
    agent->signal(SIGKILL);
    const auto cut = agent->wait(30s);
    resync.join();
    ASSERT_TRUE(reached) << "never logged: " << p.line << "\n" << answers << "\n" << tail(cut.out) << tail(cut.err);

    // Restarted, the agent closes the cut run and resumes it: every product of
    // this integration arrives.
    agent = start();
    ASSERT_TRUE(agent);
    std::set<std::string> seen;
    const std::string route = fmt::format("/api/workers/{}/sync-data", worker);
    auto allArrived = [&] {
      for (const auto& r : central_.takeRequests())
        if (r.path == route) productIds(r.body, seen);
      return seen.size() >= products_;
    };
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    std::string restarted;
    while (!allArrived() && std::chrono::steady_clock::now() < deadline)
      (void)agent->waitOutput(
          [&](const std::string& out, const std::string& err) {
            restarted = out + err;
            return false;
          },
          500ms);
    EXPECT_EQ(seen.size(), products_) << tail(restarted);

    auto runs = testing::HttpTestClient(static_cast<unsigned short>(std::stoi(port_)))
                    .get("/api/v1/integrations/" + id + "/runs");
    ASSERT_EQ(runs.status, 200) << runs.body;
    bool interrupted = false;
    for (const auto& r : nlohmann::json::parse(runs.body)) interrupted |= r["status"] == "interrupted";
    EXPECT_TRUE(interrupted) << runs.body;

    // Done with this integration: it goes, with its queue, while the agent runs.
    auto removed = testing::HttpTestClient(static_cast<unsigned short>(std::stoi(port_)))
                       .send("DELETE", "/api/v1/integrations/" + id);
    EXPECT_EQ(removed.status, 204) << removed.body;
    EXPECT_EQ(orphanRows(), 0);
    agent->signal(SIGKILL);
    (void)agent->wait(30s);
    EXPECT_EQ(orphanRows(), 0);
  }
}

// A full resync of a few thousand products, each delivered once already by the
// activation, cut by a kill while it waits for the products table (held by LOCK
// TABLES, so the cut is certain): restarted, the agent resumes it as a full
// resync, and every product arrives again.
class CutFullResync : public CrashSafeRuns {
 protected:
  long productRows() const override { return 3000; }
};

TEST_F(CutFullResync, EveryProductArrivesAgainAndTheCutRunShowsInterrupted) {
  const int worker = 40;
  const std::string id = prepareIntegration(worker);
  const std::string route = fmt::format("/api/workers/{}/sync-data", worker);
  const auto port = static_cast<unsigned short>(std::stoi(port_));
  auto agent = start();
  ASSERT_TRUE(agent);

  auto activated = testing::HttpTestClient(port).send("POST", "/api/v1/integrations/" + id + "/activate",
                                                      {{"Content-Type", "application/json"}},
                                                      R"({"trigger_initial_load":true})");
  ASSERT_EQ(activated.status, 200) << activated.body;
  std::set<std::string> seen;
  std::string output;
  ASSERT_TRUE(collectProducts(*agent, route, seen, 180s, output)) << seen.size() << "\n" << tail(output);
  // The activation's run has ended, or the resync would be refused.
  bool ended = false;
  for (const auto until = std::chrono::steady_clock::now() + 120s; !ended && std::chrono::steady_clock::now() < until;) {
    for (const auto& r : nlohmann::json::parse(testing::HttpTestClient(port).get("/api/v1/integrations/" + id + "/runs").body))
      ended |= r["status"] == "success";
    if (!ended) (void)agent->waitOutput([](const std::string&, const std::string&) { return false; }, 500ms);
  }
  ASSERT_TRUE(ended) << tail(output);

  auto lock = testsupport::TableLock::Take(*erp_, "produto WRITE");
  ASSERT_TRUE(lock) << lock.error().message;
  std::size_t from = outputSoFar(*agent);
  std::string answer;
  std::thread resync([&] {
    try {
      auto r = testing::HttpTestClient(port).send("POST", "/api/v1/integrations/" + id + "/sync");
      answer = fmt::format("{} {}", r.status, r.body);
    } catch (const std::exception& e) {
      answer = e.what();  // the agent died under the request
    }
  });
  const bool reached = waitLine(*agent, "Starting initial load for products", from, 120s) &&
                       testsupport::waitForLockWaiter(*erp_, "produto");
  agent->signal(SIGKILL);
  const auto cut = agent->wait(30s);
  resync.join();
  (*lock)->unlock();
  ASSERT_TRUE(reached) << answer << "\n" << tail(cut.out) << tail(cut.err);

  (void)central_.takeRequests();
  seen.clear();
  agent = start();
  ASSERT_TRUE(agent);
  EXPECT_TRUE(collectProducts(*agent, route, seen, 240s, output)) << seen.size() << "\n" << tail(output);
  EXPECT_EQ(seen.size(), products_);

  auto runs = testing::HttpTestClient(port).get("/api/v1/integrations/" + id + "/runs");
  ASSERT_EQ(runs.status, 200) << runs.body;
  bool interrupted = false;
  for (const auto& r : nlohmann::json::parse(runs.body)) interrupted |= r["status"] == "interrupted";
  EXPECT_TRUE(interrupted) << runs.body;
  agent->signal(SIGKILL);
  (void)agent->wait(30s);
}

}  // namespace
}  // namespace livanto
