/*
 * Puts together the store, credentials and machine identity for worker tests, with shortcuts for
 * SQL and logs. The constructor opens the store first, as the credentials work on it, and throws
 * when a step fails, so a test never starts with half an environment. The SQL helpers each take
 * their own lease on that store and give it back on return.
 */
#include "support/worker_env.h"

#include <stdexcept>

namespace livanto::testing {

WorkerEnv::WorkerEnv() : cipher(Cipher::New(std::string(32, 'w')).value()) {
  auto s = InitDatabase(dir.str("merivo.db"), logger);
  if (!s) throw std::runtime_error("store: " + s.error().message);
  store = std::move(*s);
  creds = std::make_unique<WorkerCredentials>(*store, cipher, logger);
  if (auto r = creds->SetupTable(); !r) throw std::runtime_error("worker_credentials: " + r.error().message);
  machine = fixedMachine();
}

std::unique_ptr<platform::MachineIdentity> fixedMachine() {
  platform::MachineSources src;
  src.machineIDFiles = {};
  // Fixed answers keep the host name and interfaces the same whatever machine runs the tests.
  src.hostname = [] { return std::string("pdv-01"); };
  src.interfaces = [] { return std::vector<platform::NetInterface>{{"eth0", false, "52:54:00:00:00:01"}}; };
  return std::make_unique<platform::MachineIdentity>(src);
}

void WorkerEnv::addIntegration(const std::string& id, const std::string& description, const std::string& status) {
  auto lease = store->lease();
  // The connection id is derived: "int-1" gives "conn-int-1". OR IGNORE keeps a connection row
  // that is already there.
  SQLite::Statement c(lease.db(), "INSERT OR IGNORE INTO connections (id, name, type) VALUES ('conn-' || ?, 'ERP', 'mysql')");
  c.bind(1, id);
  c.exec();
  SQLite::Statement q(lease.db(),
                      "INSERT INTO integrations (id, name, connection_id, server_url, status, description)"
                      " VALUES (?, 'Loja', 'conn-' || ?, 'http://central', ?, ?)");
  q.bind(1, id);
  q.bind(2, id);
  q.bind(3, status);
  q.bind(4, description);
  q.exec();
}

void WorkerEnv::exec(const std::string& sql) {
  auto lease = store->lease();
  lease.db().exec(sql);
}

std::string WorkerEnv::column(const std::string& sql) {
  auto lease = store->lease();
  SQLite::Statement q(lease.db(), sql);
  // The marker tells a missing row from one whose value is empty.
  return q.executeStep() ? q.getColumn(0).getString() : std::string("<no row>");
}

std::string WorkerEnv::logs() const {
  std::string s;
  for (const auto& e : logger.Snapshot()) s += e.level + " " + e.msg + "\n";
  // A message that was also printed can appear twice here, so countLogs goes by the snapshot
  // alone.
  return s + out.str() + err.str();
}

int WorkerEnv::countLogs(const std::string& needle) const {
  int n = 0;
  // Counts entries, not occurrences: a message holding the needle twice adds one.
  for (const auto& e : logger.Snapshot()) n += e.msg.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace livanto::testing
