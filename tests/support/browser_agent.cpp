/*
 * Seeds a SQLite store inside the test process, then starts the agent as a child process on that
 * same database file. The constructor prepares the executable and opens the store with its
 * registries, which stay usable until start() closes them. start() passes the port, database path
 * and key through the environment and polls until the agent answers; stop() or the destructor
 * kills it. Browser scripts run separately, as node processes that get the agent's details from
 * the caller's map.
 */
#include "support/browser_agent.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/config.h"
#include "support/http_test_client.h"

namespace livanto::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lies beside the built executable and not in a scratch folder, so screenshots outlast the test.
// Creating a folder that already exists is no error.
std::string browserOutputDir() {
  fs::path dir = fs::path(LIVANTO_MERIVO_EXE).parent_path() / "browser";
  fs::create_directories(dir);
  return dir.string();
}

// The key is kept because start() hands the same bytes to the agent, which needs them to read the
// credentials seeded here.
BrowserAgent::BrowserAgent() : key_(std::string(32, '\x5a')) {
  fs::create_directories(dir_.path() / "bin");
  fs::create_directories(dir_.path() / "data");
  exe_ = (dir_.path() / "bin" / "merivo").string();
  // A hard link is enough (and far cheaper than a copy of the executable): the
  // agent finds its update folder beside the path it was started by.
  std::error_code ec;
  fs::create_hard_link(LIVANTO_MERIVO_EXE, exe_, ec);
  // Linking fails, for instance, when the build and the scratch folder are on different file
  // systems. A failing copy throws.
  if (ec) fs::copy_file(LIVANTO_MERIVO_EXE, exe_);
  openStore();
}

BrowserAgent::~BrowserAgent() { stop(); }

// The cipher and the store come first because the registries are built on them. Any failure
// throws, and so fails the constructor.
void BrowserAgent::openStore() {
  auto cipher = Cipher::New(key_);
  if (!cipher) throw std::runtime_error(cipher.error().message);
  cipher_ = std::make_unique<Cipher>(std::move(*cipher));
  auto store = InitDatabase(dir_.file("data/merivo.db"), logger_);
  if (!store) throw std::runtime_error(store.error().message);
  store_ = std::move(*store);
  connections_ = std::make_unique<ConnectionManager>(*store_, logger_, *cipher_);
  integrations_ = std::make_unique<IntegrationManager>(*store_, logger_);
  credentials_ = std::make_unique<WorkerCredentials>(*store_, *cipher_, logger_);
  if (auto r = credentials_->SetupTable(); !r) throw std::runtime_error(r.error().message);
}

Store& BrowserAgent::store() { return *store_; }
ConnectionManager& BrowserAgent::connections() { return *connections_; }
IntegrationManager& BrowserAgent::integrations() { return *integrations_; }
WorkerCredentials& BrowserAgent::credentials() { return *credentials_; }

// Call it before start(), which resets the registries used here. The connection is stored first,
// since the integration refers to the ID that Create left in `c`.
std::string BrowserAgent::seedIntegration(const SeedSpec& s) {
  Connection c;
  c.Name = s.connectionName;
  c.Type = "mysql";
  c.Host = s.host;
  c.Port = s.port;
  c.Database = s.database;
  c.Username = s.username;
  c.Password = s.password;
  if (auto r = connections_->Create(c); !r) throw std::runtime_error(r.error().message);
  Integration i;
  i.Name = s.name;
  i.Description = s.description;
  i.ConnectionID = c.ID;
  i.Database = s.database;
  i.ServerURL = s.centralURL;
  if (auto r = integrations_->Create(i); !r) throw std::runtime_error(r.error().message);
  if (s.active) {
    if (auto r = integrations_->UpdateStatus(i.ID, "active"); !r) throw std::runtime_error(r.error().message);
  }
  if (s.workerID > 0) {
    Credentials cr;
    cr.IntegrationID = i.ID;
    cr.WorkerID = s.workerID;
    cr.APIKey = "chave";
    cr.Status = "online";
    cr.CentralAPIURL = s.centralURL;
    if (auto r = credentials_->Store(cr); !r) throw std::runtime_error(r.error().message);
  }
  return i.ID;
}

void BrowserAgent::writeAppliedUpdate(const Applied& a) {
  fs::path stage = dir_.path() / "bin" / ".update";
  fs::create_directories(stage);
  writeFile(stage / "applied-update.json", nlohmann::json(a).dump());
}

std::string BrowserAgent::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int BrowserAgent::pid() const { return child_ ? child_->pid() : -1; }

std::string BrowserAgent::log() const { return readFile(dir_.path() / "agent.log"); }

void BrowserAgent::start(const std::map<std::string, std::string>& env) {
  // The registries go before the store they were built on, and the store is closed before the
  // agent opens the same file.
  credentials_.reset();
  integrations_.reset();
  connections_.reset();
  store_.reset();

  port_ = freeLoopbackPort();
  ProcessSpec spec;
  // Through a shell only for the redirection: exec leaves the agent with the pid.
  spec.argv = {"/bin/sh", "-c", "exec \"$0\" >agent.log 2>&1", exe_};
  // The shell's relative agent.log lands in this folder, where log() reads it.
  spec.workDir = dir_.str();
  spec.unset = {"SYNC_LOCAL_TOKEN", "INVOCATION_ID", "CORS_ORIGINS", "SYNC_DEV_FRONTEND_PORT", "SYNC_ENV"};
  spec.set = {{"SYNC_MODE", "desktop"},
              {"SYNC_PORT", std::to_string(port_)},
              {"SYNC_BIND_HOST", "127.0.0.1"},
              {"SYNC_DB_PATH", dir_.file("data/merivo.db")},
              {"SYNC_ENCRYPTION_KEY", base64Encode(key_)},
              {"SYNC_ADMIN_PASSWORD", kAdminPassword},
              {"SYNC_AUTO_RECONCILE", "off"},
              {"SYNC_NIGHTLY_RESYNC", "off"}};
  // Applied last, so a caller's SYNC_MODE replaces "desktop".
  for (const auto& [k, v] : env) spec.set[k] = v;
  child_ = std::make_unique<ChildProcess>(spec);

  // The agent is a separate process: ask its health route until it answers.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // A refused connection and a status other than 200 both lead to another try after 50 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      HttpTestClient c(port_);
      if (c.get("/api/v1/health").status == 200) return;
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(50ms);
  }
  // child_ stays set here, so the destructor still kills an agent that never answered.
  throw std::runtime_error("agent did not answer its health route; its log:\n" + log());
}

// Does nothing without a child, so the destructor may follow an explicit stop(). SIGKILL gives the
// agent no chance to shut down in order.
void BrowserAgent::stop() {
  if (!child_) return;
  child_->signal(SIGKILL);
  (void)child_->wait(10s);
  child_.reset();
}

ProcessResult runBrowserScript(const std::string& script, const std::map<std::string, std::string>& env,
                               std::chrono::seconds limit) {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/env", "node", "--test", "--test-reporter=spec", "--test-concurrency=1",
               (fs::path(LIVANTO_SOURCE_DIR) / "web" / "tests" / "browser" / script).string()};
  spec.workDir = (fs::path(LIVANTO_SOURCE_DIR) / "web").string();
  spec.set = env;
  // Set after `env` is copied, so it wins over a LIVANTO_SHOTS from the caller.
  spec.set["LIVANTO_SHOTS"] = browserOutputDir();
  return runProcess(spec, limit);
}

}  // namespace livanto::testing
