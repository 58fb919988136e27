// The outbound queue view over a large queue: 1,100,000 rows of 26 entity types
// in two integrations, GET /api/v1/inbound-sync?limit=300 through the route (the
// listing and its two counts), without filters and with every combination of the
// filters the queue page sends (integration, status, entity type), then one
// filtered listing as a single statement that sorts every matching row, for
// comparison. Prints milliseconds per request (median of the runs). The floor of
// each form, measured in turns with it: the same answer's plain statements on a
// plain read connection to the same file, the rows the page shows read by their
// ids and the two counts as plain GROUP BY statements under the same filters;
// the ratio is the route's time over the floor's. The filtered figure is the form
// furthest from its floor.
//
//   bench_admin_views [rows=1100000]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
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

// Alternates `f` and `g` run by run; the median of each.
template <class F, class G>
std::pair<double, double> medianPairMillis(int runs, F&& f, G&& g) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    a.push_back(millis(Clock::now() - start));
    start = Clock::now();
    g();
    b.push_back(millis(Clock::now() - start));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

// The plain statements of one answer: its rows by id, and both counts.
void plainAnswer(SQLite::Database& db, const QueueFilter& f, const std::string& ids) {
  auto where = [&](bool withEntity) {
    std::string w;
    auto add = [&](const std::string& c) { w += (w.empty() ? " WHERE " : " AND ") + c; };
    if (!f.IntegrationID.empty()) add("integration_id = '" + f.IntegrationID + "'");
    if (withEntity && !f.EntityType.empty()) add("entity_type = '" + f.EntityType + "'");
    return w;
  };
  const std::string statements[] = {
      "SELECT id, integration_id, entity_type, external_id, change_type, status, checksum, error_msg, retry_count, "
      "created_at, updated_at FROM sync_queue WHERE id IN (" + (ids.empty() ? std::string("0") : ids) + ")",
      "SELECT status, COUNT(*) FROM sync_queue" + where(true) + " GROUP BY status",
      "SELECT entity_type, COUNT(*) FROM sync_queue" + where(false) + " GROUP BY entity_type",
  };
  for (const auto& sql : statements) {
    SQLite::Statement q(db, sql);
    while (q.executeStep()) {
    }
  }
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

  SQLite::Database plain(dir.str("merivo.db"), SQLite::OPEN_READONLY);
  // The ids of the rows an answer shows, for its floor.
  auto shownIds = [&](const std::string& query) {
    std::string ids;
    for (const auto& row : nlohmann::json::parse(get(query).body)["data"])
      ids += (ids.empty() ? "" : ",") + std::to_string(row["id"].get<long long>());
    return ids;
  };
  get("limit=300");  // warm the page cache
  const std::string allIds = shownIds("limit=300");
  const auto [request, requestFloor] =
      medianPairMillis(7, [&] { get("limit=300"); }, [&] { plainAnswer(plain, {}, allIds); });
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
  struct {
    double ms = 0, floor = 0, ratio = 0;
    const char* name = "";
  } worst;
  std::string lines;
  for (const Form& f : forms) {
    std::string query = "limit=300";
    if (!f.filter.IntegrationID.empty()) query += "&integration_id=" + f.filter.IntegrationID;
    if (!f.filter.EntityType.empty()) query += "&entity_type=" + f.filter.EntityType;
    if (!f.filter.Status.empty()) query += "&status=" + f.filter.Status;
    const std::string ids = shownIds(query);
    const auto [total, floor] = medianPairMillis(7, [&] { get(query); }, [&] { plainAnswer(plain, f.filter, ids); });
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
    if (total / floor > worst.ratio) worst = {total, floor, total / floor, f.name};
    lines += fmt::format("  {:<28} {:6.1f} ms (listing {:.2f}, by_status {:.1f}, by_entity_type {:.1f}); floor {:.1f} ms, "
                         "ratio {:.2f}\n",
                         f.name, total, listing, byStatus, byEntity, floor, total / floor);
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

  fmt::print("GET /inbound-sync?limit=300 (listing + both counts): {:.1f} ms; floor {:.1f} ms, ratio {:.2f}\n", request,
             requestFloor, request / requestFloor);
  fmt::print("  listing alone: {:.2f} ms; by_status count: {:.1f} ms; by_entity_type count: {:.1f} ms\n", listing,
             byStatus, byEntity);
  fmt::print("filtered (slowest {:.1f} ms; furthest from its floor: {}):\n{}", slowest, worst.name, lines);
  fmt::print("integration filter as one sorting statement (listing only): {:.1f} ms\n", sorted);
  fmt::print("figure: queue_view_ms {:.1f}\nfigure: queue_view_floor_ms {:.1f}\nfigure: queue_view_ratio {:.2f}\n",
             request, requestFloor, request / requestFloor);
  fmt::print("figure: queue_view_filtered_ms {:.1f}\nfigure: queue_view_filtered_floor_ms {:.1f}\n"
             "figure: queue_view_filtered_ratio {:.2f}\n",
             worst.ms, worst.floor, worst.ratio);
  return 0;
}
