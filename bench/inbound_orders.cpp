// Writes 1,000 orders of 5 items and 2 instalments into a fresh fixture ERP
// through the ERP order writer and reports orders per second and ERP statements
// per order. Its floor: the statements the writer sent, as the server's general
// log recorded them for the same orders written into another fresh fixture
// before the measured run, sent again as text, in order, by a plain MariaDB
// client into a third (each fixture starts alike, so the keys the writer chose
// come out the same). What the writer's time costs beyond it is its own: its
// decisions, its prepared statements' round trips and its waits. The ratio is
// the writer's time over the floor's. Needs the test MariaDB
// (eval "$(scripts/mariadb start build/mdb)").
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "inbound/norvix_erp_adapter.h"
#include "support/inbound_erp.h"
#include "support/mariadb_fixture.h"

using namespace livanto;

namespace {

// A fresh fixture ERP: its schema and the capture columns.
Result<std::unique_ptr<testsupport::MariaDBDatabase>> fixture() {
  auto mdb = testsupport::MariaDBDatabase::Create("bench");
  if (!mdb) return fail(mdb.error());
  if (auto ok = (*mdb)->runSQLFile(testsupport::erpSchemaPath()); !ok) return fail(ok.error());
  if (auto ok = (*mdb)->runSQLFile(testsupport::erpCaptureColumnsPath()); !ok) return fail(ok.error());
  return std::move(*mdb);
}

struct Plain {
  MYSQL* m = nullptr;
  explicit Plain(const erp::ConnectParams& p) : m(mysql_init(nullptr)) {
    if (!mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(), p.database.c_str(),
                            static_cast<unsigned>(p.port), nullptr, 0)) {
      fmt::print(stderr, "plain client: {}\n", mysql_error(m));
      std::exit(1);
    }
  }
  ~Plain() { mysql_close(m); }
  // Runs one statement and reads away its result; false when the server refused it.
  bool run(std::string_view sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) return false;
    do {
      if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    } while (mysql_next_result(m) == 0);
    return mysql_errno(m) == 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int orders = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto captured = fixture(), mdb = fixture(), replayed = fixture();
  for (auto* f : {&captured, &mdb, &replayed})
    if (!*f) return fmt::print(stderr, "{}\n", f->error().message), 1;

  nlohmann::json base = testsupport::validOrderJSON();
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) items.push_back(base["items"][static_cast<std::size_t>(i % 2)]);
  base["items"] = items;

  inbound::NorvixErpAdapter::Options opts;
  opts.wait = [](std::chrono::milliseconds) -> Result<> { return {}; };
  std::vector<inbound::Order> batch;
  for (int i = 0; i < orders; ++i) {
    base["order_id"] = 1000 + i;
    base["sync_id"] = fmt::format("bench-{}", i);
    batch.push_back(*inbound::decodeOrder(base));
  }

  // The statements of the same orders, from the server's general log, on only
  // while the writer runs: those of the connections opened on that fixture
  // (the writer's pool opens its first there), so no other client's get in.
  std::vector<std::string> statements;
  {
    Plain ctl((*captured)->params());
    if (!ctl.run("SET GLOBAL log_output = 'TABLE'") || !ctl.run("TRUNCATE TABLE mysql.general_log") ||
        !ctl.run("SET GLOBAL general_log = 1"))
      return fmt::print(stderr, "general log: {}\n", mysql_error(ctl.m)), 1;
    {
      inbound::NorvixErpAdapter writer((*captured)->db(), opts);
      for (const auto& o : batch)
        if (auto r = writer.InsertOrder(o); !r || r->Status != "processando")
          return fmt::print(stderr, "order {} failed while logged\n", o.OrderID), 1;
    }
    (void)ctl.run("SET GLOBAL general_log = 0");
    const std::string read = "SELECT thread_id, command_type, argument FROM mysql.general_log";
    if (mysql_real_query(ctl.m, read.data(), read.size()) != 0)
      return fmt::print(stderr, "general log: {}\n", mysql_error(ctl.m)), 1;
    MYSQL_RES* res = mysql_store_result(ctl.m);
    const std::string on = " on " + (*captured)->name() + " ";
    std::set<std::string> writers;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const std::string thread = row[0], command = row[1];
      const std::string argument(row[2], mysql_fetch_lengths(res)[2]);
      if (command == "Connect" && argument.find(on) != std::string::npos) writers.insert(thread);
      if ((command == "Query" || command == "Execute") && writers.contains(thread)) statements.push_back(argument);
    }
    mysql_free_result(res);
    (void)ctl.run("TRUNCATE TABLE mysql.general_log");
  }
  if (statements.empty()) return fmt::print(stderr, "the general log held none of the writer's statements\n"), 1;

  inbound::NorvixErpAdapter adapter((*mdb)->db(), opts);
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

  // The floor: the logged statements again, as text, on a plain connection.
  long refused = 0;
  double floorSecs = 0;
  {
    Plain plain((*replayed)->params());
    const auto f0 = std::chrono::steady_clock::now();
    for (const auto& sql : statements) refused += !plain.run(sql);
    floorSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
  }
  fmt::print("floor: {} logged statements sent again in {:.3f} s ({} refused): {:.1f} orders/s; ratio {:.2f}\n",
             statements.size(), floorSecs, refused, written / floorSecs, secs / floorSecs);
  if (refused > 0) return fmt::print(stderr, "the floor's statements were refused\n"), 1;
  fmt::print("orders={} items/order=5 instalments/order=2 seconds={:.3f} orders_per_second={:.1f} "
             "statements_per_order={:.1f} server_commands_per_order={:.1f}\n",
             written, secs, written / secs, static_cast<double>(adapter.statementCount()) / written, commands);
  fmt::print("figure: inbound_orders_per_s {:.1f}\nfigure: inbound_statements_per_order {:.1f}\n"
             "figure: inbound_server_commands_per_order {:.1f}\nfigure: inbound_floor_orders_per_s {:.1f}\n"
             "figure: inbound_orders_ratio {:.2f}\n",
             written / secs, static_cast<double>(adapter.statementCount()) / written, commands, written / floorSecs,
             secs / floorSecs);
  return 0;
}
