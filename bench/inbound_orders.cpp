// Writes 1,000 orders of 5 items and 2 instalments into a fresh fixture ERP
// through the ERP order writer and reports orders per second (target 300 or more)
// and ERP statements per order. Needs the test MariaDB (eval "$(scripts/mariadb start build/mdb)").
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "inbound/norvix_erp_adapter.h"
#include "support/inbound_erp.h"
#include "support/mariadb_fixture.h"

using namespace livanto;

int main(int argc, char** argv) {
  const int orders = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto mdb = testsupport::MariaDBDatabase::Create("bench");
  if (!mdb) {
    fmt::print(stderr, "{}\n", mdb.error().message);
    return 1;
  }
  if (auto ok = (*mdb)->runSQLFile(testsupport::erpSchemaPath()); !ok) return fmt::print(stderr, "{}\n", ok.error().message), 1;
  if (auto ok = (*mdb)->runSQLFile(testsupport::erpCaptureColumnsPath()); !ok)
    return fmt::print(stderr, "{}\n", ok.error().message), 1;

  nlohmann::json base = testsupport::validOrderJSON();
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) items.push_back(base["items"][static_cast<std::size_t>(i % 2)]);
  base["items"] = items;

  inbound::NorvixErpAdapter::Options opts;
  opts.wait = [](std::chrono::milliseconds) -> Result<> { return {}; };
  inbound::NorvixErpAdapter adapter((*mdb)->db(), opts);
  std::vector<inbound::Order> batch;
  for (int i = 0; i < orders; ++i) {
    base["order_id"] = 1000 + i;
    base["sync_id"] = fmt::format("bench-{}", i);
    batch.push_back(*inbound::decodeOrder(base));
  }
  // Commands the server received, from its own counters (this bench is its only
  // client): statements run (Questions) plus prepares, closes, resets and pings,
  // which Questions leaves out.
  auto serverCommands = [&]() -> long long {
    auto rows = (*mdb)->db()->query(
        "SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', 'Com_stmt_prepare', 'Com_stmt_close', "
        "'Com_stmt_reset', 'Com_admin_commands')");
    long long n = 0;
    while (rows && (*rows)->next()) n += (*rows)->row().i64(1)->value_or(0);
    return n;
  };
  const long long commandsBefore = serverCommands();
  const auto start = std::chrono::steady_clock::now();
  int written = 0;
  for (const auto& o : batch) {
    auto r = adapter.InsertOrder(o);
    if (!r || r->Status != "processando") {
      fmt::print(stderr, "order {} failed: {}\n", o.OrderID, r ? r->ErrorMsg : r.error().message);
      return 1;
    }
    ++written;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double commands = static_cast<double>(serverCommands() - commandsBefore - 1) / written;
  fmt::print("orders={} items/order=5 instalments/order=2 seconds={:.3f} orders_per_second={:.1f} "
             "statements_per_order={:.1f} server_commands_per_order={:.1f}\n",
             written, secs, written / secs, static_cast<double>(adapter.statementCount()) / written, commands);
  fmt::print("figure: inbound_orders_per_s {:.1f}\nfigure: inbound_statements_per_order {:.1f}\n"
             "figure: inbound_server_commands_per_order {:.1f}\n",
             written / secs, static_cast<double>(adapter.statementCount()) / written, commands);
  return 0;
}
