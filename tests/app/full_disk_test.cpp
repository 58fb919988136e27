// The built agent with its store on a filesystem of its own that runs full in
// the middle of a full resync of 100,000 products (fewer under the sanitizers),
// against the test MariaDB and the central-service fake: while the disk is full
// the agent says so a few lines a minute, never takes it for an outage of the
// central service, and once space is freed every product is queued and arrives
// exactly once; the store is intact afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "base/logger.h"
#include "central/worker_credentials.h"
#include "host/config.h"
#include "store/cipher.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "support/fixture_required.h"
#include "support/central_fake.h"
#include "support/erp_bulk.h"
#include "support/full_disk.h"
#include "support/http_test_client.h"
#include "support/mariadb_fixture.h"
#include "support/subprocess.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeReply;
using nlohmann::json;

#ifdef __SANITIZE_ADDRESS__
// The count sets how many rows SetUp puts in the ERP and so how long the run takes; the expected
// total is read back from the table, so the two values can change without touching the checks.
constexpr int kFullDiskProducts = 20000;
#else
constexpr int kFullDiskProducts = 100000;
#endif
// The same id goes into the stored credentials and into every route of the fake, so the agent's
// requests match the replies set up for them.
constexpr int kWorker = 31;

// The lines at error or warning level in a stretch of the agent's output.
std::vector<std::string> complaints(const std::string& out, const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string* text : {&out, &err}) {
    std::size_t at = 0;
    while (at < text->size()) {
      std::size_t end = text->find('\n', at);
      // A last line without a newline runs to the end of the text; `at` then lands past the size
      // and ends the loop.
      if (end == std::string::npos) end = text->size();
      const std::string line = text->substr(at, end - at);
      if (line.find("[ERROR] ") != std::string::npos || line.find("[WARN] ") != std::string::npos)
        lines.push_back(line);
      at = end + 1;
    }
  }
  return lines;
}

// SetUp writes the store in-process on the small filesystem, and the agent started later opens the
// same file with the same key, port and worker id.
class FullDiskLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testsupport::MariaDBDatabase::Create("full");
    if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
    if (!disk_.ok()) LIVANTO_SKIP_WITHOUT_FIXTURE(disk_.why());
    erp_ = std::move(*d);
    ASSERT_TRUE(erp_->runSQLFile(testsupport::erpSchemaPath()));
    ASSERT_TRUE(erp_->runSQLFile(testsupport::erpCaptureColumnsPath()));
    ASSERT_TRUE(testsupport::fillSimpleProducts(*erp_, kFullDiskProducts));
    // Counting the table instead of using kFullDiskProducts includes whatever the schema scripts
    // left there. The result fails on a query error, and the inner value is empty when no row
    // came.
    auto count = erp_->db()->queryRow("SELECT COUNT(*) FROM produto");
    ASSERT_TRUE(count && *count);
    products_ = static_cast<std::size_t>(*(*count)->i64(0).value());
    // The directory has to exist before prepareIntegration opens the database in it.
    std::filesystem::create_directories(disk_.path() / "data");
    dbPath_ = (disk_.path() / "data" / "merivo.db").string();
    port_ = std::to_string(testing::freeLoopbackPort());
    prepareIntegration();
  }

  // An enrolled, inactive integration, written while the agent is stopped.
  void prepareIntegration() {
    std::ostringstream sink;
    Logger log("", 0, Logger::Options{.out = &sink, .err = &sink});
    // The store and its managers are locals, so they are gone when this function returns, before
    // the agent opens the file.
    auto store = InitDatabase(dbPath_, log);
    ASSERT_TRUE(store) << store.error().message;
    // The agent gets this key in base64 through SYNC_ENCRYPTION_KEY; with another key it could not
    // read the credentials stored here.
    auto cipher = Cipher::New(key_);
    ConnectionManager conns(**store, log, *cipher);
    Connection c = erp_->connection();
    ASSERT_TRUE(conns.Create(c));
    IntegrationManager integrations(**store, log);
    Integration i;
    i.Name = "loja cheia";
    i.ConnectionID = c.ID;
    // This is not the fake's address; that one goes into CentralAPIURL of the credentials below.
    i.ServerURL = "http://central-full";
    ASSERT_TRUE(integrations.Create(i));
    id_ = i.ID;
    WorkerCredentials creds(**store, *cipher, log);
    ASSERT_TRUE(creds.SetupTable());
    Credentials w;
    w.IntegrationID = i.ID;
    w.WorkerID = kWorker;
    w.APIKey = "key-full";
    w.Status = "online";
    w.CentralAPIURL = central_.baseURL();
    ASSERT_TRUE(creds.Store(w));
    const std::string base = fmt::format("/api/workers/{}", kWorker);
    // Uploads are accepted throughout, so a report of the central service being unavailable could
    // only be a misread local failure.
    central_.always("POST", base + "/sync-data", FakeReply::json(200, {{"success", true}}));
    central_.always("POST", base + "/heartbeat", FakeReply::json(200, {{"status", "success"}, {"data", json::object()}}));
    central_.always("GET", base + "/pending-sales",
                    FakeReply::json(200, {{"status", "ok"},
                                          {"data", {{"batch_id", ""}, {"count", 0}, {"orders", json::array()}}}}));
    for (const char* p : {"/pending-customers", "/pending-channels"})
      central_.always("GET", base + p, FakeReply::json(200, {{"status", "ok"}, {"data", json::object()}}));
  }

  std::unique_ptr<ChildProcess> start() {
    testing::ProcessSpec s;
    s.argv = {LIVANTO_MERIVO_EXE, "--port", port_, "--mode", "server"};
    s.workDir = disk_.path().string();
    // Settings inherited from the shell or service that runs the tests would otherwise change how
    // the agent starts.
    s.unset = {"SYNC_MODE", "SYNC_PORT", "SYNC_BIND_HOST", "SYNC_ADMIN_PASSWORD", "SYNC_LOCAL_TOKEN", "INVOCATION_ID",
               "SYNC_ENV"};
    // The nightly resync and the automatic reconciliation are off so that the sync requested by
    // the test is the one being measured.
    s.set = {{"SYNC_DB_PATH", dbPath_},
             {"SYNC_ENCRYPTION_KEY", base64Encode(key_)},
             {"SYNC_BATCH_SIZE", "25000"},
             {"SYNC_NIGHTLY_RESYNC", "off"},
             {"SYNC_AUTO_RECONCILE", "off"}};
    auto c = std::make_unique<ChildProcess>(s);
    // An empty string means the agent is listening. EXPECT is used because ASSERT cannot return
    // from a function with a result.
    EXPECT_EQ(testing::waitAgentListening(*c, port()), "");
    return c;
  }
  unsigned short port() const { return static_cast<unsigned short>(std::stoi(port_)); }

  testing::FullDisk disk_{400};
  std::unique_ptr<testsupport::MariaDBDatabase> erp_;
  testing::CentralFake central_;
  std::string key_ = std::string(32, 'k');
  std::string dbPath_, port_, id_;
  std::size_t products_ = 0;
};

TEST_F(FullDiskLoad, AFullDiskIsToldAFewLinesAMinuteAndEveryProductArrivesOnceWhenSpaceIsFreed) {
  auto agent = start();
  ASSERT_TRUE(agent);
  const auto activated = testing::HttpTestClient(port()).send("POST", "/api/v1/integrations/" + id_ + "/activate");
  ASSERT_EQ(activated.status, 200) << activated.body;
  // Room for the small tables and a part of the products, not for all of them.
  disk_.fill(8u << 20);

  // Written by the thread and read only after the join, so it needs no lock.
  std::string answer;
  std::thread resync([&] {
    try {
      auto r = testing::HttpTestClient(port()).send("POST", "/api/v1/integrations/" + id_ + "/sync");
      answer = fmt::format("{} {}", r.status, r.body);
    } catch (const std::exception& e) {
      // An exception leaving the thread would end the process; kept as text, it fails the check
      // for "200 " instead.
      answer = e.what();
    }
  });

  std::string out, err;
  // Replaces `out` and `err` with the whole output so far, which keeps offsets taken earlier
  // valid. Without a condition it waits the full time.
  auto read = [&](std::chrono::milliseconds d, const std::function<bool()>& done = [] { return false; }) {
    return agent->waitOutput(
        [&](const std::string& o, const std::string& e) {
          out = o;
          err = e;
          return done();
        },
        d);
  };
  const std::string fullLine = "[CDC] falha do armazenamento local: ";
  ASSERT_TRUE(read(180s, [&] { return err.find(fullLine) != std::string::npos; })) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << err;
  const std::size_t outFrom = out.size();
  // Steps back to the start of the line so its level tag is kept and the first complaint counts.
  // With "a\n" before that line, the newline is at 1 and errFrom is 2.
  const std::size_t firstLine = err.rfind('\n', err.find(fullLine));
  const std::size_t errFrom = firstLine == std::string::npos ? 0 : firstLine + 1;
  // Three quarters of a minute and more with the disk full while the run waits for it.
  const auto fullSince = std::chrono::steady_clock::now();
  (void)read(75s);
  // Measured, since the wait may not last exactly 75 seconds.
  const auto fullFor = std::chrono::steady_clock::now() - fullSince;
  const auto told = complaints(out.substr(outFrom), err.substr(errFrom));
  const double minutes = std::chrono::duration<double>(fullFor).count() / 60;
  // At 75 seconds, minutes is 1.25 and the limit 5 * 1.25 + 1 = 7.25, so seven lines pass and
  // eight fail. Under a minute the limit stays at 6.
  EXPECT_LE(static_cast<double>(told.size()), 5 * std::max(1.0, minutes) + 1)
      << ::testing::PrintToString(told);
  for (const auto& l : told) EXPECT_EQ(l.find("central service unavailable"), std::string::npos) << l;

  disk_.release();
  std::map<std::string, int> seen;
  const std::string route = fmt::format("/api/workers/{}/sync-data", kWorker);
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  // Stops once every product has been seen or the deadline passes; the short read paces the loop
  // and refreshes the output used below.
  while (seen.size() < products_ && std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : central_.takeRequests())
      if (r.path == route)
        for (const auto& id : testing::uploadedProductIds(r.body)) seen[id]++;
    (void)read(500ms);
  }
  resync.join();
  EXPECT_EQ(seen.size(), products_) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << err;
  int twice = 0;
  // Counts products uploaded more than once, not extra copies: one that came three times adds 1.
  for (const auto& [id, n] : seen) twice += n > 1;
  EXPECT_EQ(twice, 0);
  EXPECT_TRUE(answer.starts_with("200 ")) << answer;
  EXPECT_NE(out.find("[CDC] armazenamento local voltou a gravar"), std::string::npos);
  // Covers standard output from the agent's start, while the earlier check looked only at
  // complaints made with the disk full.
  EXPECT_EQ(out.find("central service unavailable"), std::string::npos);

  agent->signal(SIGTERM);
  (void)agent->wait(60s);
  // Opened after the agent was told to stop and waited for, and read-only so that the check itself
  // changes nothing. SQLite answers a single "ok" when it finds no damage.
  SQLite::Database db(dbPath_, SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

}  // namespace
}  // namespace livanto
