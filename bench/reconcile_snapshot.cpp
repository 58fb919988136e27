// The deleted-orders snapshot of a large ERP: 500,000 coded orders read from the
// fixture MariaDB, encoded and posted to a loopback central service that accepts
// at once. Measures the whole snapshot (ERP read, body, POST); prints codes per
// second, the target is 100,000 or more. Needs the test MariaDB
// (eval "$(scripts/mariadb start build/mdb)").
#include <chrono>
#include <sstream>

#include <fmt/format.h>

#include "base/logger.h"
#include "capture/reconcile.h"
#include "central/http_client.h"
#include "erp/erp_opener.h"
#include "support/central_fake.h"
#include "support/mariadb_fixture.h"

using namespace livanto;

int main(int argc, char** argv) {
  const int orders = argc > 1 ? std::atoi(argv[1]) : 500000;
  auto mdb = testsupport::MariaDBDatabase::Create("bench");
  if (!mdb) return fmt::print(stderr, "{}\n", mdb.error().message), 1;
  if (auto ok = (*mdb)->runSQL(
          "CREATE TABLE orcamento (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, codigo_geral VARCHAR(64) NULL)");
      !ok)
    return fmt::print(stderr, "{}\n", ok.error().message), 1;
  // Codes as the ERP's triggers make them: 32 hex digits.
  if (auto ok = (*mdb)->runSQL(fmt::format(
          "INSERT INTO orcamento (codigo_geral) SELECT MD5(seq) FROM seq_1_to_{}", orders));
      !ok)
    return fmt::print(stderr, "{}\n", ok.error().message), 1;

  livanto::testing::CentralFake central;
  central.always("POST", "/api/workers/7/reconciliation-snapshot",
                 livanto::testing::FakeReply::json(200, {{"batch_id", 1}, {"status", "pending_approval"}}));
  std::ostringstream out, err;
  Logger logger("", 0, Logger::Options{.out = &out, .err = &err});
  HttpClient http;
  Connection conn = testsupport::storedConnection(**mdb);
  conn.ID = "conn-1";
  Integration integ;
  integ.ID = "int-1";
  integ.ConnectionID = conn.ID;
  integ.Status = "active";
  Credentials creds;
  creds.IntegrationID = integ.ID;
  creds.WorkerID = 7;
  creds.APIKey = "bench-key";
  creds.CentralAPIURL = central.baseURL();
  Reconciler reconciler(ReconcilerDeps{
      .log = logger,
      .http = http,
      .integrations =
          IntegrationAccess{
              .listIntegrations = {},
              .getIntegration = [&](std::string_view) -> Result<Integration> { return integ; },
              .getConnection = [&](std::string_view) -> Result<Connection> { return conn; },
              .openErp = openClientConnection,
          },
      .loadCredentials = [&](std::string_view) -> Result<std::optional<Credentials>> {
        return std::optional<Credentials>(creds);
      },
      .timeout = std::chrono::seconds(60),
  });

  const auto start = std::chrono::steady_clock::now();
  auto r = reconciler.runReconcileSnapshot("int-1", "deleted_orders", 24);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) return fmt::print(stderr, "snapshot: {} {}\n", r.error().status, r.error().message), 1;
  auto sent = central.requests();
  const std::size_t bytes = sent.empty() ? 0 : sent.back().body.size();
  fmt::print("snapshot: {} codes, body {:.1f} MiB, central status {} in {:.3f} s: {:.0f} codes/s (target >= 100000)\n",
             orders, bytes / (1024.0 * 1024.0), r->status, secs, orders / secs);
  fmt::print("figure: reconcile_codes_per_s {:.0f}\n", orders / secs);
  return r->status == 200 ? 0 : 1;
}
