// The deleted-orders snapshot of a large ERP: 500,000 coded orders read from the
// fixture MariaDB, encoded and posted to a loopback central service that accepts
// at once. Measures the whole snapshot (ERP read, body, POST) and prints codes per
// second. Its floor: the same SELECT on a plain MariaDB client connection, its
// rows read as they stream, then the snapshot's body posted again by a plain
// libcurl client to the same fake (plain_client.h); the ratio is the agent's time
// over the floor's. Needs the test MariaDB (eval "$(scripts/mariadb start build/mdb)").
#include <mysql.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/logger.h"
#include "capture/reconcile.h"
#include "central/http_client.h"
#include "erp/erp_opener.h"
#include "support/central_fake.h"
#include "support/mariadb_fixture.h"

#include "plain_client.h"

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
  auto sent = central.takeRequests();
  const std::size_t bytes = sent.empty() ? 0 : sent.back().body.size();

  // The floor: the same statement on a plain connection, then the same body.
  const erp::ConnectParams p = (*mdb)->params();
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(), p.database.c_str(),
                          static_cast<unsigned>(p.port), nullptr, 0))
    return fmt::print(stderr, "floor: {}\n", mysql_error(m)), 1;
  const auto f0 = std::chrono::steady_clock::now();
  constexpr std::string_view kSelect =
      "SELECT codigo_geral FROM orcamento WHERE codigo_geral IS NOT NULL AND codigo_geral != ''";
  if (mysql_real_query(m, kSelect.data(), kSelect.size()) != 0) return fmt::print(stderr, "floor: {}\n", mysql_error(m)), 1;
  MYSQL_RES* res = mysql_use_result(m);
  std::vector<std::string> codes;
  while (MYSQL_ROW row = mysql_fetch_row(res)) codes.emplace_back(row[0], mysql_fetch_lengths(res)[0]);
  mysql_free_result(res);
  const double floorRead = std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
  mysql_close(m);
  const double floorPost = bench::postAgain(central, sent);
  if (floorPost < 0) return fmt::print(stderr, "floor: the body was not accepted\n"), 1;
  const double floorSecs = floorRead + floorPost;
  fmt::print("snapshot: {} codes, body {:.1f} MiB, central status {} in {:.3f} s: {:.0f} codes/s\n", orders,
             bytes / (1024.0 * 1024.0), r->status, secs, orders / secs);
  fmt::print("floor: {} codes read in {:.3f} s, the body posted in {:.3f} s: {:.0f} codes/s; ratio {:.2f}\n",
             codes.size(), floorRead, floorPost, orders / floorSecs, secs / floorSecs);
  fmt::print("figure: reconcile_codes_per_s {:.0f}\nfigure: reconcile_floor_codes_per_s {:.0f}\n"
             "figure: reconcile_ratio {:.2f}\n",
             orders / secs, orders / floorSecs, secs / floorSecs);
  return r->status == 200 && codes.size() == static_cast<std::size_t>(orders) ? 0 : 1;
}
