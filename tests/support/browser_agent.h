#pragma once
// The browser tests' side of the machine: the agent as a person runs it, and the
// runner of the playwright-core scripts that drive Debian's chromium against it.
//
// BrowserAgent copies the built executable into a scratch folder of its own (so
// its update stage folder `.update` and its data are private to the test), lets
// the test seed the SQLite store with the agent's own registries first, and then
// runs it in mode "desktop" on a free loopback port with the dashboard files the
// build stored in it. Its output goes to a log file, never to a pipe that nobody
// reads while the browser runs.
//
// runBrowserScript runs one script of web/tests/browser under node's test runner
// with the agent's address and the folder for screenshots in its environment.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/logger.h"
#include "central/updater.h"
#include "central/worker_credentials.h"
#include "store/cipher.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "support/scratch_dir.h"
#include "support/subprocess.h"

namespace livanto::testing {

// An ERP connection, an integration on it and, with a worker id, its enrolled
// worker at `centralURL`, as seedIntegration() stores them.
struct SeedSpec {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string database = "loja";
  std::string username;
  std::string password;
  std::string name = "loja";
  std::string description;
  std::string centralURL;
  std::int64_t workerID = 0;  // 0: not enrolled
  std::string connectionName = "erp";
  bool active = false;  // stored with status "active"
};

class BrowserAgent {
 public:
  static constexpr const char* kAdminPassword = "senha-admin-teste";

  BrowserAgent();
  ~BrowserAgent();
  BrowserAgent(const BrowserAgent&) = delete;
  BrowserAgent& operator=(const BrowserAgent&) = delete;

  // The store, with the agent's schema, open for seeding until start().
  Store& store();
  ConnectionManager& connections();
  IntegrationManager& integrations();
  WorkerCredentials& credentials();
  // Stores `s` through the agent's own registries; returns the integration's id.
  std::string seedIntegration(const SeedSpec& s);

  // Writes the record of an applied self-update beside the executable's copy,
  // as the updater leaves it after a restart on the new version.
  void writeAppliedUpdate(const Applied& a);

  // Closes the seeding store and starts the agent; `env` adds to or overrides the
  // defaults (desktop mode, the port, the store, the key, the admin password).
  // Returns once the health route answers; throws with the agent's log otherwise.
  void start(const std::map<std::string, std::string>& env = {});
  // Kills the agent (it may already be gone) and waits for it.
  void stop();

  unsigned short port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  int pid() const;
  std::string log() const;  // what the agent printed so far
  const ScratchDir& dir() const { return dir_; }

 private:
  void openStore();

  ScratchDir dir_;
  std::string exe_;
  std::string key_;
  std::ostringstream seedLog_;
  Logger logger_{"", 0, Logger::Options{.out = &seedLog_, .err = &seedLog_}};
  std::unique_ptr<Cipher> cipher_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ConnectionManager> connections_;
  std::unique_ptr<IntegrationManager> integrations_;
  std::unique_ptr<WorkerCredentials> credentials_;
  std::unique_ptr<ChildProcess> child_;
  unsigned short port_ = 0;
};

// <build>/browser: screenshots and the browser tests' report lines.
std::string browserOutputDir();

// Runs web/tests/browser/<script> with `node --test`; its environment carries
// LIVANTO_SHOTS (browserOutputDir()) beside `env`. The output of node and of the
// browser script is in the result.
ProcessResult runBrowserScript(const std::string& script, const std::map<std::string, std::string>& env,
                               std::chrono::seconds limit = std::chrono::seconds(300));

}  // namespace livanto::testing
