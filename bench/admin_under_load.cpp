// The agent as a support person's dashboard loads it: `clients` (100) keep-alive
// clients cycling through every GET route of the admin API (27 paths with real
// ids) for `seconds`, against the agent's own executable on a store of its own,
// in three states: (a) an empty queue, (b) during the activation's initial load
// of `products` products, (c) over a queue of `completed` completed rows and
// `pending` pending ones. The ERP is the test MariaDB, its rows last changed a
// day ago, and in (a) and (c) the agent has polled it up to now; the uploader
// posts to a central-service fake in this process.
//
// For each state it prints answers per second, p50 and p99 per route (during
// the load as well in (b)), health's p99, the uploader's product rows per second
// (from its first send to its last) beside the same state without clients (a
// run of its own) and their ratio, the agent's resident memory at rest before
// the clients, at its peak and `after` seconds after the clients stopped. The
// floors measured in the same run: the clients on health alone against the same
// agent right after (answers per second and p99 of the listener itself), the
// run without clients for the uploader, and the agent at rest for its memory.
// Goals: every route's p99 <= 250 ms in (b) and (c), health's p99 <= 20 ms, the
// uploader >= 0.9 of its speed without the clients, peak <= 150 MB, and within
// 50 MB of the rest size `after` seconds later.
//
// Needs the test MariaDB (eval "$(scripts/mariadb start build/mdb)") and the
// agent's executable beside this one (or MERIVO=path).
//
//   bench_admin_under_load [seconds=60] [products=200000] [completed=1000000] [pending=10000] [after=60]
//                          [clients=100] [states=abc]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "capture/cdc_engine.h"
#include "central/worker_credentials.h"
#include "store/cipher.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"
#include "store/store.h"
#include "support/central_fake.h"
#include "support/erp_bulk.h"
#include "support/http_test_client.h"
#include "support/mariadb_fixture.h"
#include "support/subprocess.h"
#include "upload/sync_logger.h"

#include "bench_support.h"

using namespace livanto;
namespace lt = livanto::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kWorkerId = 7;
// The store's key, and the same key as the agent's environment gives it (base64).
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kKeyBase64 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

struct Options {
  int seconds = 60;
  long products = 200000;
  long completed = 1000000;
  long pending = 10000;
  int after = 60;
  int clients = 100;
  std::string states = "abc";
};

enum class State { Empty, Loading, Large };

const char* stateName(State s) {
  return s == State::Empty ? "(a) empty queue" : s == State::Loading ? "(b) during the initial load" : "(c) large queue";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double rssMB(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// The uploads of product rows as the fake received them: when, and how many.
class UploadCounter {
 public:
  explicit UploadCounter(lt::CentralFake& central) : central_(central) {}
  // Takes what arrived since the last call (the fake keeps every body otherwise).
  void poll() {
    for (const auto& r : central_.takeRequests()) {
      if (r.path.find("/sync-data") == std::string::npos) continue;
      const auto n = static_cast<long>(lt::uploadedProductIds(r.body).size());
      if (n == 0) continue;
      std::lock_guard lk(mu_);
      sends_.push_back({r.at, n});
      rows_ += n;
    }
  }
  long rows() {
    std::lock_guard lk(mu_);
    return rows_;
  }
  // Rows per second from the first send to the last, the first send's rows left
  // out (they arrived at its start); 0 with fewer than two sends.
  double rate() {
    std::lock_guard lk(mu_);
    if (sends_.size() < 2) return 0;
    const double secs = std::chrono::duration<double>(sends_.back().first - sends_.front().first).count();
    return secs > 0 ? static_cast<double>(rows_ - sends_.front().second) / secs : 0;
  }

 private:
  lt::CentralFake& central_;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, long>> sends_;
  long rows_ = 0;
};

// The agent's store, made before it starts: the ERP connection, the integration
// (active unless it is to be activated with its load), its worker credentials,
// a run's log rows, and in (c) the queue. In (a) and (c) the integration's poll
// cursor is the ERP's clock, as on an agent that has read the ERP up to now: its
// polls find nothing new.
struct Seeded {
  std::string integrationId, connectionId;
};

Result<> seedQueue(Store& store, const std::string& integrationId, const Options& o) {
  auto tx = store.begin();
  if (!tx) return fail(tx.error());
  // One statement for the whole queue: the completed rows over the last six
  // days, oldest first, as a week's queue, then the pending ones.
  SQLite::Statement st(tx->db(),
                       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2 + ?3) "
                       "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, checksum, "
                       "status, created_at, updated_at) "
                       "SELECT ?1, 'products', 'BP-' || i, 'INSERT', "
                       "printf('{\"codigo\":\"BP-%d\",\"descricao\":\"Produto %d\",\"preco\":%d.90}', i, i, i % 500), "
                       "printf('%032x', i), "
                       "CASE WHEN i < ?2 THEN 'completed' ELSE 'pending' END, t, t FROM "
                       "(SELECT i, datetime('now', printf('-%d seconds', CASE WHEN i < ?2 THEN (?2 - i) * 518400 / ?2 "
                       "ELSE 0 END)) AS t FROM n)");
  st.bind(1, integrationId);
  st.bind(2, static_cast<std::int64_t>(o.completed));
  st.bind(3, static_cast<std::int64_t>(o.pending));
  try {
    st.exec();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return tx->commit();
}

Result<Seeded> seedStore(const std::string& path, testsupport::MariaDBDatabase& erp, const std::string& central,
                         State state, const Options& o) {
  std::ofstream sink("/dev/null");
  Logger log("", 0, Logger::Options{.out = &sink, .err = &sink});
  auto store = InitDatabase(path, log);
  if (!store) return fail(store.error());
  Cipher cipher = Cipher::New(kKey).value();
  ConnectionManager connections(**store, log, cipher);
  IntegrationManager integrations(**store, log);
  Connection c = erp.connection();
  if (auto r = connections.Create(c); !r) return fail(r.error());
  Integration integ;
  integ.Name = "loja";
  integ.ConnectionID = c.ID;
  integ.ServerURL = central;
  if (auto r = integrations.Create(integ); !r) return fail(r.error());
  if (state != State::Loading) {
    if (auto r = integrations.UpdateStatus(integ.ID, "active"); !r) return fail(r.error());
    auto now = erp.db()->queryRow("SELECT DATE_FORMAT(NOW(), '%Y-%m-%d %H:%i:%s')");
    if (!now || !*now || !(*now)->text(0)) return fail("the ERP's clock could not be read");
    if (auto r = integrations.SavePollCursor(integ.ID, *(*now)->text(0)); !r) return fail(r.error());
  }
  WorkerCredentials credentials(**store, cipher, log);
  if (auto r = credentials.SetupTable(); !r) return fail(r.error());
  if (auto r = credentials.Store(Credentials{.IntegrationID = integ.ID,
                                             .WorkerID = kWorkerId,
                                             .APIKey = "bench-key",
                                             .PairingCode = "BENCH",
                                             .Status = "active",
                                             .WorkerName = "bench",
                                             .AccountID = 1,
                                             .CentralAPIURL = central});
      !r)
    return fail(r.error());
  SyncLogger logs(**store, log);
  if (auto r = logs.SetupLogTable(); !r) return fail(r.error());
  logs.LogSyncStart(integ.ID, "products", "initial_load", "bench-run", 10);
  logs.LogSyncBatch(integ.ID, "products", "bench-run", 1, 10);
  logs.LogSyncComplete(integ.ID, "products", "bench-run", 10, true, "");
  CDCEngine cdc(**store, log);
  if (auto r = cdc.SetupCDCTables(); !r) return fail(r.error());
  if (state == State::Large) {
    if (auto r = seedQueue(**store, integ.ID, o); !r) return fail(r.error());
    // The counts take in the seeded rows now, as the agent's start would.
    if (auto r = cdc.SetupCDCTables(); !r) return fail(r.error());
  }
  return Seeded{integ.ID, c.ID};
}

struct Route {
  std::string name;    // the route as the table shows it
  std::string target;  // the path with real ids
};

std::vector<Route> routes(const std::string& integ, const std::string& conn, const std::string& profile,
                          const std::string& row, const std::string& run) {
  const std::string i = integ;
  return {
      {"/health", "/api/v1/health"},
      {"/integrations/:id/worker", "/api/v1/integrations/" + i + "/worker"},
      {"/connections", "/api/v1/connections"},
      {"/connections/:id", "/api/v1/connections/" + conn},
      {"/profiles", "/api/v1/profiles"},
      {"/profiles/:id", "/api/v1/profiles/" + profile},
      {"/sync/:profileId/logs", "/api/v1/sync/" + profile + "/logs"},
      {"/integrations", "/api/v1/integrations"},
      {"/integrations/:id", "/api/v1/integrations/" + i},
      {"/integrations/:id/stats", "/api/v1/integrations/" + i + "/stats"},
      {"/integrations/:id/logs", "/api/v1/integrations/" + i + "/logs"},
      {"/integrations/:id/runs", "/api/v1/integrations/" + i + "/runs"},
      {"/image-uploads/stats", "/api/v1/image-uploads/stats"},
      {"/image-uploads/probe/:guid", "/api/v1/image-uploads/probe/BP-101?entity=products&integration_id=" + i},
      {"/sync/logs", "/api/v1/sync/logs"},
      {"/sync/runs/:syncId", "/api/v1/sync/runs/" + run},
      {"/sync-log", "/api/v1/sync-log"},
      {"/sync-log (filtered)", "/api/v1/sync-log?integration_id=" + i + "&entity_type=sale"},
      {"/inbound-sync", "/api/v1/inbound-sync?limit=300"},
      {"/inbound-sync (pending)", "/api/v1/inbound-sync?limit=300&integration_id=" + i + "&status=pending"},
      {"/inbound-sync (products)", "/api/v1/inbound-sync?limit=300&integration_id=" + i + "&entity_type=products"},
      {"/inbound-sync/:id", "/api/v1/inbound-sync/" + row},
      {"/inspect/tables", "/api/v1/inspect/tables?integration_id=" + i},
      {"/metrics/sync", "/api/v1/metrics/sync"},
      {"/dashboard", "/api/v1/dashboard"},
      {"/nav", "/api/v1/nav"},
      {"/consistency-check", "/api/v1/consistency-check"},
  };
}

struct Sample {
  int route;
  Clock::time_point at;
  double ms;
  int status;
};

// `clients` threads cycling through `targets` on kept-alive connections until
// `end`; every answer's route, start, latency and status.
std::vector<Sample> cycle(unsigned short port, const std::vector<Route>& targets, int clients, Clock::time_point end) {
  std::vector<std::vector<Sample>> each(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = each[static_cast<std::size_t>(c)];
      std::unique_ptr<lt::HttpTestClient> client;
      for (std::size_t k = static_cast<std::size_t>(c); Clock::now() < end; ++k) {
        const int route = static_cast<int>(k % targets.size());
        const auto t0 = Clock::now();
        int status = 0;
        try {
          if (!client) client = std::make_unique<lt::HttpTestClient>(port);
          const auto res = client->get(targets[static_cast<std::size_t>(route)].target);
          status = res.status;
          if (!res.keepAlive) client.reset();
        } catch (const std::exception&) {
          client.reset();
        }
        mine.push_back({route, t0, ms(Clock::now() - t0), status});
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<Sample> all;
  for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// The agent's own executable on the seeded store, its output into `log`.
struct Agent {
  Agent(const fs::path& dir, unsigned short port, const std::string& central)
      : process(lt::ProcessSpec{
            .argv = {"/bin/sh", "-c", "exec \"$0\" >\"$1\" 2>&1", merivoPath(), (dir / "agent.log").string()},
            .workDir = dir.string(),
            .set = {{"SYNC_DB_PATH", (dir / "merivo.db").string()},
                    {"SYNC_PORT", std::to_string(port)},
                    {"SYNC_ENCRYPTION_KEY", kKeyBase64},
                    {"SYNC_BATCH_SIZE", "5000"},
                    {"SYNC_CENTRAL_API_URL", central}},
            .unset = {"SYNC_LOCAL_TOKEN", "SYNC_MODE"}}) {}
  ~Agent() {
    process.signal(SIGTERM);
    (void)process.wait(std::chrono::seconds(30));
  }
  static std::string merivoPath() {
    if (const char* m = std::getenv("MERIVO")) return m;
    return (fs::read_symlink("/proc/self/exe").parent_path() / "merivo").string();
  }
  lt::ChildProcess process;
};

bool waitHealthy(unsigned short port) {
  for (int i = 0; i < 600; ++i) {
    try {
      lt::HttpTestClient probe(port);
      if (probe.get("/api/v1/health").status == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct Outcome {
  double answersPerSecond = 0, healthP99 = 0, worstP99 = 0, uploadRate = 0;
  double restMB = 0, peakMB = 0, afterMB = 0;
  double floorAnswers = 0, floorP99 = 0;
};

void printRoutes(const std::vector<Route>& rs, const std::vector<Sample>& samples, Clock::time_point from,
                 Clock::time_point to, Outcome& out) {
  std::vector<std::vector<double>> by(rs.size());
  std::vector<std::map<int, long>> statuses(rs.size());
  for (const auto& s : samples) {
    if (s.at < from || s.at >= to) continue;
    by[static_cast<std::size_t>(s.route)].push_back(s.ms);
    ++statuses[static_cast<std::size_t>(s.route)][s.status];
  }
  for (std::size_t r = 0; r < rs.size(); ++r) {
    std::string codes;
    for (const auto& [code, n] : statuses[r]) codes += fmt::format("{}{}x{}", codes.empty() ? "" : " ", code, n);
    const double p99 = pct(by[r], 0.99);
    out.worstP99 = std::max(out.worstP99, p99);
    if (r == 0) out.healthP99 = p99;
    fmt::print("    {:<28} n={:<6} p50 {:8.2f} ms  p99 {:8.2f} ms  max {:8.2f} ms  [{}]\n", rs[r].name, by[r].size(),
               pct(by[r], 0.5), p99, by[r].empty() ? 0.0 : *std::max_element(by[r].begin(), by[r].end()), codes);
  }
}

struct Bench {
  Options o;
  std::unique_ptr<testsupport::MariaDBDatabase> erp;
  lt::CentralFake central;
  fs::path root;

  Bench() {
    central.always("POST", fmt::format("/api/workers/{}/sync-data", kWorkerId),
                   lt::FakeReply::json(200, {{"status", "success"}}));
    central.always("POST", "/api/workers/*/heartbeat", lt::FakeReply::json(200, {{"status", "ok"}}));
  }

  // One agent in `state`; with `clients` the whole measurement, without them
  // the uploader's rate alone (what the clients' rate is set against).
  Result<Outcome> run(State state, int clients) {
    const fs::path dir = root / fmt::format("{}-{}", static_cast<int>(state), clients);
    // The dashboard's two pages, where the agent serves them from (20 kB each).
    fs::create_directories(dir / "internal/api/dist");
    for (const char* page : {"dashboard.html", "nav.html"})
      std::ofstream(dir / "internal/api/dist" / page) << "<!doctype html>" << std::string(20000, ' ') << "\n";
    auto seeded = seedStore((dir / "merivo.db").string(), *erp, central.baseURL(), state, o);
    if (!seeded) return fail(seeded.error());
    const unsigned short port = lt::freeLoopbackPort();
    central.clearRequests();
    UploadCounter uploads(central);
    Agent agent(dir, port, central.baseURL());
    if (!waitHealthy(port)) {
      std::ifstream in(dir / "agent.log");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return fail("the agent did not answer its health route: " + text.substr(0, 2000));
    }
    const int pid = agent.process.pid();
    lt::HttpTestClient setup(port);
    auto profile = setup.send("POST", "/api/v1/profiles", {{"Content-Type", "application/json"}},
                              nlohmann::json{{"connection_id", seeded->connectionId}, {"name", "legado"}, {"table_name", "produto"}}.dump());
    const std::string profileId = profile.status == 201 ? profile.json().value("id", "none") : "none";
    std::string row = "1";
    if (auto listed = setup.get("/api/v1/inbound-sync?limit=1"); listed.status == 200 && !listed.json()["data"].empty())
      row = std::to_string(listed.json()["data"][0]["id"].get<long>());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Outcome out;
    out.restMB = rssMB(pid);

    std::atomic<bool> sampling{true};
    std::atomic<double> peak{out.restMB};
    std::thread sampler([&] {
      while (sampling) {
        const double now = rssMB(pid);
        if (now > peak) peak = now;
        uploads.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o.seconds);
    Clock::time_point loadStart = start, loadEnd = end;
    std::thread loader;
    if (state == State::Loading) {
      loader = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        lt::HttpTestClient c(port);
        loadStart = Clock::now();
        auto r = c.send("POST", "/api/v1/integrations/" + seeded->integrationId + "/activate",
                        {{"Content-Type", "application/json"}}, R"({"trigger_initial_load":true})");
        loadEnd = Clock::now();
        if (r.status != 200) fmt::print("  activation answered {}: {}\n", r.status, r.body.substr(0, 300));
      });
    }
    std::vector<Sample> samples;
    auto targets = routes(seeded->integrationId, seeded->connectionId, profileId, row, "bench-run");
    if (clients > 0) samples = cycle(port, targets, clients, end);
    else std::this_thread::sleep_until(end);
    if (loader.joinable()) loader.join();
    uploads.poll();
    out.uploadRate = uploads.rate();
    out.peakMB = peak;
    if (clients == 0) {
      sampling = false;
      sampler.join();
      fmt::print("  {} without clients: uploader {:.0f} product rows/s ({} rows sent in {} s)\n", stateName(state),
                 out.uploadRate, uploads.rows(), o.seconds);
      return out;
    }
    // The listener itself under the same clients: health alone.
    const auto floorEnd = Clock::now() + std::chrono::seconds(5);
    auto floor = cycle(port, std::vector<Route>{targets.front()}, clients, floorEnd);
    std::vector<double> floorMs;
    for (const auto& s : floor) floorMs.push_back(s.ms);
    out.floorAnswers = static_cast<double>(floor.size()) / 5.0;
    out.floorP99 = pct(floorMs, 0.99);
    std::this_thread::sleep_for(std::chrono::seconds(o.after));
    sampling = false;
    sampler.join();
    out.afterMB = rssMB(pid);

    out.answersPerSecond = static_cast<double>(samples.size()) / o.seconds;
    fmt::print("  {}: {} answers in {} s, {:.0f} answers/s (floor: health alone {:.0f} answers/s, p99 {:.2f} ms)\n",
               stateName(state), samples.size(), o.seconds, out.answersPerSecond, out.floorAnswers, out.floorP99);
    if (state == State::Loading) {
      fmt::print("  the initial load took {:.1f} s (from {:.1f} s); routes during it:\n", ms(loadEnd - loadStart) / 1000,
                 ms(loadStart - start) / 1000);
      Outcome during;
      printRoutes(targets, samples, loadStart, loadEnd, during);
      fmt::print("  routes over the whole run:\n");
      printRoutes(targets, samples, start, end, out);
      out.worstP99 = std::max(out.worstP99, during.worstP99);
    } else {
      printRoutes(targets, samples, start, end, out);
    }
    fmt::print("  uploader {:.0f} product rows/s ({} rows sent); memory at rest {:.1f} MB, peak {:.1f} MB, {} s after "
               "{:.1f} MB\n",
               out.uploadRate, uploads.rows(), out.restMB, out.peakMB, o.after, out.afterMB);
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  if (argc > 1) b.o.seconds = std::max(1, std::atoi(argv[1]));
  if (argc > 2) b.o.products = std::atol(argv[2]);
  if (argc > 3) b.o.completed = std::atol(argv[3]);
  if (argc > 4) b.o.pending = std::atol(argv[4]);
  if (argc > 5) b.o.after = std::max(0, std::atoi(argv[5]));
  if (argc > 6) b.o.clients = std::max(1, std::atoi(argv[6]));
  if (argc > 7) b.o.states = argv[7];
  auto mdb = testsupport::bulkProductsDatabase("bench", b.o.products);
  if (!mdb) return bench::die(mdb.error().message);
  b.erp = std::move(*mdb);
  // Every ERP row last changed a day ago: a poll from the ERP's clock finds nothing.
  std::string yesterday;
  for (const char* t : {"pessoa", "produto", "produto_estoque_empresa", "receber", "orcamento", "nota_fiscal",
                        "tabela_preco_item"})
    yesterday += fmt::format("UPDATE {} SET sync_timestamp = NOW() - INTERVAL 1 DAY;\n", t);
  if (auto r = b.erp->runSQL(yesterday); !r) return bench::die(r.error().message);
  b.root = fs::temp_directory_path() / fmt::format("lv_bench_aul_{}", getpid());
  fmt::print("{} clients, {} s per state, {} products, {} completed and {} pending rows, memory {} s after\n", b.o.clients,
             b.o.seconds, b.o.products, b.o.completed, b.o.pending, b.o.after);
  const char* keys[] = {"empty", "loading", "large"};
  for (State s : {State::Empty, State::Loading, State::Large}) {
    const char* key = keys[static_cast<int>(s)];
    if (b.o.states.find(static_cast<char>('a' + static_cast<int>(s))) == std::string::npos) continue;
    double alone = 0;
    if (s != State::Empty) {
      auto a = b.run(s, 0);
      if (!a) return bench::die(a.error().message);
      alone = a->uploadRate;
    }
    auto r = b.run(s, b.o.clients);
    if (!r) return bench::die(r.error().message);
    fmt::print("figure: admin_{}_answers_per_s {:.0f}\n", key, r->answersPerSecond);
    fmt::print("figure: admin_{}_health_answers_per_s_floor {:.0f}\n", key, r->floorAnswers);
    fmt::print("figure: admin_{}_worst_p99_ms {:.1f}\n", key, r->worstP99);
    fmt::print("figure: admin_{}_health_p99_ms {:.2f}\n", key, r->healthP99);
    fmt::print("figure: admin_{}_health_p99_ms_floor {:.2f}\n", key, r->floorP99);
    fmt::print("figure: admin_{}_peak_rss_mb {:.1f}\n", key, r->peakMB);
    fmt::print("figure: admin_{}_rss_after_growth_mb {:.1f}\n", key, r->afterMB - r->restMB);
    if (s != State::Empty) {
      fmt::print("figure: admin_{}_upload_rows_per_s {:.0f}\n", key, r->uploadRate);
      fmt::print("figure: admin_{}_upload_rows_per_s_alone {:.0f}\n", key, alone);
      fmt::print("figure: admin_{}_upload_ratio {:.2f}\n", key, alone > 0 ? r->uploadRate / alone : 0.0);
    }
  }
  std::error_code ec;
  fs::remove_all(b.root, ec);
  return 0;
}
