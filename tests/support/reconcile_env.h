#pragma once
// What a deleted-orders reconciliation runs against in tests: a real store with
// the start-up schema, the real integration registry and worker credentials, an
// ERP database on the MariaDB server holding only `orcamento`, and the
// central-service fake. One active integration "int-1" is paired as worker 7 with
// the fake; `conn` is the stored connection the reconciler is handed.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "capture/reconcile.h"
#include "central/http_client.h"
#include "central/worker_credentials.h"
#include "store/cipher.h"
#include "store/integration_registry.h"
#include "support/central_fake.h"
#include "support/mariadb_fixture.h"
#include "support/temp_store.h"

namespace livanto::testsupport {

inline constexpr const char* kSnapshotPath = "/api/workers/7/reconciliation-snapshot";
inline constexpr const char* kWorkerKey = "wk-reconcile-secret";

class ReconcileEnv : public ::testing::Test {
 protected:
  void SetUp() override;

  // Inserts orders with these codes, in this order.
  void addOrders(const std::vector<std::string>& codes);
  void erpExec(const std::string& sql);
  void unpair();

  TempStore ts;
  std::unique_ptr<MariaDBDatabase> erpDb;
  Cipher cipher = Cipher::New(std::string(32, 'k')).value();
  std::unique_ptr<IntegrationManager> integrations;
  std::unique_ptr<WorkerCredentials> credentials;
  testing::CentralFake central;
  HttpClient http;
  Connection conn;
  bool connectionGone = false;
  std::unique_ptr<Reconciler> reconciler;
};

}  // namespace livanto::testsupport
