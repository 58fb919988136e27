/*
 * Prepares one paired integration for the reconciler and lets a test change what the reconciler
 * finds. SetUp creates the ERP table, seeds the connection and integration rows, stores the
 * worker's credentials and builds the reconciler last, out of callbacks into the fixture. The
 * callbacks look at the fixture's members when called, so a later unpair or a changed conn or
 * connectionGone takes effect without building a new reconciler.
 */
#include "support/reconcile_env.h"

#include "erp/erp_opener.h"

namespace livanto::testsupport {

void ReconcileEnv::SetUp() {
  auto d = MariaDBDatabase::Create("reconcile");
  if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
  erpDb = std::move(*d);
  ASSERT_TRUE(erpDb->runSQL("CREATE TABLE orcamento (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                            "codigo_geral VARCHAR(64) NULL)"));
  {
    auto l = ts.store().lease();
    l.db().exec("INSERT INTO connections (id, name, type) VALUES ('conn-1', 'erp', 'mysql')");
    l.db().exec(
        "INSERT INTO integrations (id, name, connection_id, server_url, status) VALUES "
        "('int-1', 'loja', 'conn-1', 'http://central', 'active')");
  }
  integrations = std::make_unique<IntegrationManager>(ts.store(), ts.logger());
  credentials = std::make_unique<WorkerCredentials>(ts.store(), cipher, ts.logger());
  // The credentials table has to exist before Store can write the pairing into it.
  ASSERT_TRUE(credentials->SetupTable());
  ASSERT_TRUE(credentials->Store(Credentials{.IntegrationID = "int-1",
                                             .WorkerID = 7,
                                             .APIKey = kWorkerKey,
                                             .PairingCode = "",
                                             .Status = "active",
                                             .WorkerName = "loja",
                                             .AccountID = 1,
                                             .CentralAPIURL = central.baseURL()}));

  conn = testsupport::storedConnection(*erpDb);
  // Must match the connection_id of the seeded integration, because getConnection compares against
  // it.
  conn.ID = "conn-1";
  // The callbacks capture this. The reconciler is the last member declared, so it is destroyed
  // before the members they use.
  reconciler = std::make_unique<Reconciler>(ReconcilerDeps{
      .log = ts.logger(),
      .http = http,
      .integrations =
          IntegrationAccess{
              .listIntegrations = [this] { return integrations->GetAll(); },
              .getIntegration = [this](std::string_view id) { return integrations->GetByID(id); },
              .getConnection = [this](std::string_view id) -> Result<Connection> {
                // With connectionGone set, even the right id gets the same not-found error as an
                // unknown one.
                if (id != conn.ID || connectionGone) return fail(Error("connection not found", std::string(kNotFound)));
                return conn;
              },
              .openErp = openClientConnection,
          },
      .loadCredentials = [this](std::string_view id) { return credentials->LoadByIntegration(id); },
      .timeout = std::chrono::seconds(60),
  });
}

void ReconcileEnv::addOrders(const std::vector<std::string>& codes) {
  // One insert per code makes the auto-increment ids rise in the order of the list.
  for (const auto& c : codes) erpExec("INSERT INTO orcamento (codigo_geral) VALUES ('" + c + "')");
}

void ReconcileEnv::erpExec(const std::string& sql) {
  auto r = erpDb->runSQL(sql);
  // A failed assertion leaves only this function, so addOrders still goes on to its next code.
  ASSERT_TRUE(r) << r.error().message;
}

// Only the credentials go; the integration row stays active.
void ReconcileEnv::unpair() { ASSERT_TRUE(credentials->DeleteByIntegration("int-1")); }

}  // namespace livanto::testsupport
