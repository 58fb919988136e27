// The outbound queue view over a large queue: 1,100,000 rows of 26 entity types
// in two integrations, GET /api/v1/inbound-sync?limit=300 through the route (the
// listing and its two counts), without filters and with every combination of the
// filters the queue page sends (integration, status, entity type), then one
// filtered listing as a single statement that sorts every matching row, for
// comparison. Prints milliseconds per request (median of the runs); the target
// is 300 ms or less for each form.
//
//   bench_admin_views [rows=1100000]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "admin/queue_routes.h"
#include "base/logger.h"
#include "capture/cdc_engine.h"
#include "capture/entity_types.h"
#include "store/cipher.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "support/scratch_dir.h"

using namespace livanto;
using Clock = std::chrono::steady_clock;

namespace {

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double medianMillis(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(millis(Clock::now() - start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1100000;
  testing::ScratchDir dir;
  std::ostringstream out;
  Logger logger("", 0, Logger::Options{.out = &out, .err = &out});
  auto store = InitDatabase(dir.str("merivo.db"), logger);
  if (!store) return fmt::print(stderr, "store: {}\n", store.error().message), 1;
  CDCEngine cdc(**store, logger);
  if (auto r = cdc.SetupCDCTables(); !r) return fmt::print(stderr, "tables: {}\n", r.error().message), 1;

  const auto seedStart = Clock::now();
  {
    const auto types = allEntityTypes();
    auto tx = (*store)->begin();
    SQLite::Statement st(tx->db(),
                         "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, "
                         "checksum, status, error_msg, created_at, updated_at) VALUES (?, ?, ?, 'UPDATE', ?, ?, ?, ?, "
                         "?, ?)");
    for (int i = 1; i <= rows; ++i) {
      st.reset();
      st.bind(1, i % 3 ? "int-1" : "int-2");
      st.bind(2, std::string(types[i % types.size()]));
      st.bind(3, std::to_string(i));
      st.bind(4, fmt::format(R"({{"codigo":{},"descricao":"Registro de teste número {}","preco":{}.90,"ativo":true}})",
                             i, i, i % 500));
      st.bind(5, fmt::format("{:032x}", static_cast<unsigned long long>(i) * 2654435761ULL));
      const bool failed = i % 97 == 0, pending = i > rows - 5000;
      st.bind(6, failed ? "error" : pending ? "pending" : "completed");
      if (failed) st.bind(7, "HTTP 500");
      else st.bind(7);
      // One row a second or so, in time order, as the uploader stamps them.
      const long long s = i / 3;
      const std::string stamp =
          fmt::format("2026-02-{:02} {:02}:{:02}:{:02}", 1 + s / 86400 % 28, s / 3600 % 24, s / 60 % 60, s % 60);
      st.bind(8, stamp);
      st.bind(9, stamp);
      st.exec();
    }
    // No ANALYZE: the agent's store keeps no statistics, so the planner here
    // chooses as it does there.
    if (auto c = tx->commit(); !c) return fmt::print(stderr, "seed: {}\n", c.error().message), 1;
  }
  // The counts take in the rows written past the queue's writers, as at a start.
  if (auto r = cdc.SetupCDCTables(); !r) return fmt::print(stderr, "tables: {}\n", r.error().message), 1;
  fmt::print("seeded {} queue rows in {:.1f} s\n", rows, millis(Clock::now() - seedStart) / 1000);

  Cipher cipher = *Cipher::New(std::string(32, 'b'));
  ConnectionManager conns(**store, logger, cipher);
  IntegrationManager integrations(**store, logger);
  http::Router router;
  admin::registerQueueRoutes(router, admin::QueueRoutesDeps{
                                         .views = cdc.views(), .integrations = integrations, .connections = conns, .openErp = {}});
  auto get = [&](const std::string& query) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/inbound-sync";
    req.target = req.path + "?" + query;
    req.query = http::parseQuery(query);
    auto res = router.dispatch(req);
    if (res.status != 200) fmt::print(stderr, "status {}: {}\n", res.status, res.body), std::exit(1);
    return res;
  };

  get("limit=300");  // warm the page cache
  const double request = medianMillis(7, [&] { get("limit=300"); });
  struct Form {
    const char* name;
    QueueFilter filter;
  };
  const Form forms[] = {
      {"integration", {.IntegrationID = "int-2", .EntityType = "", .Status = ""}},
      {"status", {.IntegrationID = "", .EntityType = "", .Status = "error"}},
      {"entity type", {.IntegrationID = "", .EntityType = "products", .Status = ""}},
      {"integration and status", {.IntegrationID = "int-2", .EntityType = "", .Status = "error"}},
      {"integration and entity type", {.IntegrationID = "int-2", .EntityType = "products", .Status = ""}},
      {"status and entity type", {.IntegrationID = "", .EntityType = "products", .Status = "pending"}},
      {"all three", {.IntegrationID = "int-2", .EntityType = "products", .Status = "error"}},
  };
  double slowest = 0;
  std::string lines;
  for (const Form& f : forms) {
    std::string query = "limit=300";
    if (!f.filter.IntegrationID.empty()) query += "&integration_id=" + f.filter.IntegrationID;
    if (!f.filter.EntityType.empty()) query += "&entity_type=" + f.filter.EntityType;
    if (!f.filter.Status.empty()) query += "&status=" + f.filter.Status;
    const double total = medianMillis(7, [&] { get(query); });
    const double listing = medianMillis(5, [&] { (void)cdc.views().ListQueueRows(f.filter, 300); });
    std::map<std::string, std::int64_t> c;
    const double byStatus = medianMillis(5, [&] {
      c.clear();
      (void)cdc.views().CountQueueBy(QueueCountColumn::Status, f.filter.IntegrationID, f.filter.EntityType, c);
    });
    const double byEntity = medianMillis(5, [&] {
      c.clear();
      (void)cdc.views().CountQueueBy(QueueCountColumn::EntityType, f.filter.IntegrationID, "", c);
    });
    slowest = std::max(slowest, total);
    lines += fmt::format("  {:<28} {:6.1f} ms (listing {:.2f}, by_status {:.1f}, by_entity_type {:.1f})\n", f.name, total,
                         listing, byStatus, byEntity);
  }
  const double listing = medianMillis(7, [&] { (void)cdc.views().ListQueueRows({}, 300); });
  std::map<std::string, std::int64_t> counts;
  const double byStatus = medianMillis(7, [&] {
    counts.clear();
    (void)cdc.views().CountQueueBy(QueueCountColumn::Status, "", "", counts);
  });
  const double byEntity = medianMillis(7, [&] {
    counts.clear();
    (void)cdc.views().CountQueueBy(QueueCountColumn::EntityType, "", "", counts);
  });
  // The integration filter as one statement: every matching row sorted to take 300.
  const double sorted = medianMillis(3, [&] {
    ReadLease l = (*store)->read();
    SQLite::Statement q(l.db(),
                        "SELECT id, integration_id, entity_type, external_id, change_type, status, checksum, error_msg, "
                        "retry_count, created_at, updated_at FROM sync_queue WHERE integration_id = 'int-2' "
                        "ORDER BY updated_at DESC, id DESC LIMIT 300");
    while (q.executeStep()) {
    }
  });

  fmt::print("GET /inbound-sync?limit=300 (listing + both counts): {:.1f} ms (target <= 300)\n", request);
  fmt::print("  listing alone: {:.2f} ms; by_status count: {:.1f} ms; by_entity_type count: {:.1f} ms\n", listing,
             byStatus, byEntity);
  fmt::print("filtered (target <= 300 each):\n{}", lines);
  fmt::print("integration filter as one sorting statement (listing only): {:.1f} ms\n", sorted);
  fmt::print("figure: queue_view_ms {:.1f}\n", request);
  fmt::print("figure: queue_view_filtered_ms {:.1f}\n", slowest);
  return 0;
}
