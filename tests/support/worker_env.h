#pragma once
// The parts every test of the worker side needs: a migrated store in a temporary
// folder, a cipher, a logger that keeps its lines, the credential store and a
// machine identity with fixed sources.
#include <memory>
#include <sstream>
#include <string>

#include "store/cipher.h"
#include "base/logger.h"
#include "store/store.h"
#include "central/worker_credentials.h"
#include "platform/machine_identity.h"
#include "support/scratch_dir.h"

namespace livanto::testing {

// A machine identity of fixed sources: host "pdv-01", one interface, no
// machine-id file.
std::unique_ptr<platform::MachineIdentity> fixedMachine();

class WorkerEnv {
 public:
  WorkerEnv();

  // Inserts an ERP connection and an integration row with this description.
  void addIntegration(const std::string& id, const std::string& description, const std::string& status = "active");
  void exec(const std::string& sql);
  // The first column of the first row, "<no row>" when there is none.
  std::string column(const std::string& sql);
  // Every log line as "level msg", one a line, and the console output.
  std::string logs() const;
  int countLogs(const std::string& needle) const;

  ScratchDir dir;
  std::ostringstream out, err;
  Logger logger{"", 0, Logger::Options{.out = &out, .err = &err}};
  Cipher cipher;
  std::unique_ptr<Store> store;
  std::unique_ptr<WorkerCredentials> creds;
  std::unique_ptr<platform::MachineIdentity> machine;
};

}  // namespace livanto::testing
