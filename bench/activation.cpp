// A shop's activation with its initial load, as a new user does it: the agent
// (the built executable) on a fresh data folder, a shop's ERP in the private
// MariaDB, the change capture installed through the admin API, then
// POST /integrations/:id/activate {"trigger_initial_load": true} against a
// central service that answers every upload at once. Measured in the same run:
//   floor      the plain `SELECT *` of the tables the load reads, with the mariadb
//              client into files, plus one sqlite3 `.import` of them into a fresh
//              WAL database;
//   queueing   from the run's start ("sync:run_started" on the WebSocket feed) to
//              the activation's answer, which comes once all 26 types are queued
//              (target: at most 3x the floor);
//   end to end from the activation's request to the central service's answer to
//              the last queued row (target: at most 10x the floor at the default
//              batch of 500);
//   the agent's peak memory (VmHWM; target 150 MB) and GET /api/v1/health's p99
//   while the shop is queued and uploaded (target under 50 ms), beside the p99
//   of the same probe at the same time on a minimal Beast server sending the
//   agent's health answer (health_load.h), and their ratio.
// Variants, each on a fresh agent:
//   slow  a central service that takes 200 ms per request: never two requests of
//         one integration in flight, and the end to end time what one request at
//         a time allows (the queueing, then every request back to back);
//   four  four shops of a quarter of the size, one agent and one ERP server,
//         activated at once: each shop's rows accepted within 1.5x the single
//         shop's end to end time, and each shop's first batch within 30 s of its
//         activation.
// A figure whose upload does not end within its deadline is printed as missing,
// with the rows accepted until then.
//
// Needs the test MariaDB (eval "$(scripts/mariadb start build/mdb)") and the
// agent built beside this executable.
//
//   bench_activation [rows=1000092] [variants=single,slow,four] [slow_rows=100000] [deadline_s]
// `deadline_s` bounds every upload's wait (by default each variant's own: 30x
// the floor, at least 300 s, for the single shop).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "capture/entity_types.h"
#include "support/browser_agent.h"
#include "support/central_fake.h"
#include "support/erp_bulk.h"
#include "support/http_test_client.h"
#include "support/mariadb_fixture.h"
#include "support/scratch_dir.h"
#include "support/subprocess.h"
#include "support/ws_test_client.h"

#include "bench_support.h"
#include "health_load.h"

using namespace livanto;
namespace lt = livanto::testing;
using lt::BrowserAgent;
using lt::CentralFake;
using lt::FakeReply;
using testsupport::MariaDBDatabase;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

constexpr std::int64_t kFirstWorker = 41;

std::string syncPath(std::int64_t worker) { return fmt::format("/api/workers/{}/sync-data", worker); }

// ---- the floor ---------------------------------------------------------------

// The ERP tables the initial load's steps read, each once.
std::vector<std::string> loadTables() {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const EntityType* t : entityTypesIn(EntityOrder::InitialLoad)) {
    if (seen.insert(std::string(t->erpTable)).second) out.emplace_back(t->erpTable);
  }
  return out;
}

// Runs `script` with /bin/sh; false (and the output printed) when it failed.
bool shell(const std::string& script, const std::map<std::string, std::string>& env = {}) {
  lt::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.set = env;
  auto r = lt::runProcess(spec, std::chrono::seconds(1800));
  if (r.exitCode == 0) return true;
  fmt::print(stderr, "bench: `{}` failed ({}): {}{}\n", script, r.exitCode, r.out, r.err);
  return false;
}

// The dump of every shop's tables with the mariadb client, then one sqlite3
// session importing them all into a fresh WAL database; seconds, or nothing.
std::optional<double> measureFloor(const std::vector<std::unique_ptr<MariaDBDatabase>>& shops) {
  lt::ScratchDir dir;
  const auto& server = shops.front()->server();
  std::string import = "PRAGMA journal_mode=WAL;\n.mode tabs\n";
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < shops.size(); ++i) {
    for (const std::string& table : loadTables()) {
      const std::string file = dir.file(fmt::format("{}_{}.tsv", i, table));
      const std::string dump = fmt::format(
          "mariadb --batch --quick -h {} -P {} -u {} {} -e 'SELECT * FROM {}' > {}", server.host, server.port,
          server.user, shops[i]->name(), table, file);
      if (!shell(dump, {{"MYSQL_PWD", server.password}})) return std::nullopt;
      import += fmt::format(".import {} t{}_{}\n", file, i, table);
    }
  }
  const auto t1 = Clock::now();
  {
    std::ofstream(dir.file("import.sql")) << import;
  }
  if (!shell(fmt::format("sqlite3 {} < {}", dir.file("floor.db"), dir.file("import.sql")))) return std::nullopt;
  const auto t2 = Clock::now();
  fmt::print("floor: dump {:.3f} s + import {:.3f} s = {:.3f} s\n", secondsBetween(t0, t1), secondsBetween(t1, t2),
             secondsBetween(t0, t2));
  return secondsBetween(t0, t2);
}

// ---- what the central service sees --------------------------------------------

// Rows accepted per worker, counted from the bodies as they arrive: each record
// carries `"externalId":` once, and inside a record's data a quote is escaped.
class Acceptance {
 public:
  explicit Acceptance(std::chrono::milliseconds delay) : delay_(delay) {}

  void seen(const lt::RecordedRequest& r) {
    if (r.method != "POST" || !r.path.ends_with("/sync-data")) return;
    std::int64_t rows = 0;
    for (std::size_t at = r.body.find(",\"externalId\":"); at != std::string::npos;
         at = r.body.find(",\"externalId\":", at + 1))
      ++rows;
    std::lock_guard lk(mu_);
    Worker& w = workers_[r.path];
    if (w.requests == 0) w.first = r.at + delay_;
    ++w.requests;
    w.rows += rows;
    w.last = r.at + delay_;
  }

  struct Worker {
    std::int64_t rows = 0, requests = 0;
    Clock::time_point first{}, last{};
  };
  Worker of(std::int64_t worker) {
    std::lock_guard lk(mu_);
    return workers_[syncPath(worker)];
  }

 private:
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::map<std::string, Worker> workers_;
};

// ---- probes beside the load ----------------------------------------------------

// GET /api/v1/health on one kept-alive connection every 10 ms until stopped.
class HealthProbe {
 public:
  explicit HealthProbe(unsigned short port) : thread_([this, port](std::stop_token st) { run(st, port); }) {}

  // The p99 of the answers so far in ms, and how many failed.
  std::pair<double, int> p99() {
    std::lock_guard lk(mu_);
    if (ms_.empty()) return {0, failures_};
    std::vector<double> v = ms_;
    std::sort(v.begin(), v.end());
    return {v[std::min(v.size() - 1, v.size() * 99 / 100)], failures_};
  }
  std::size_t answered() {
    std::lock_guard lk(mu_);
    return ms_.size();
  }

 private:
  void run(const std::stop_token& st, unsigned short port) {
    std::unique_ptr<lt::HttpTestClient> c;
    while (!st.stop_requested()) {
      const auto t0 = Clock::now();
      bool ok = false;
      try {
        if (!c) c = std::make_unique<lt::HttpTestClient>(port);
        ok = c->get("/api/v1/health").status == 200;
      } catch (const std::exception&) {
        c.reset();
      }
      const double ms = secondsBetween(t0, Clock::now()) * 1000;
      {
        std::lock_guard lk(mu_);
        if (ok) ms_.push_back(ms);
        else ++failures_;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::mutex mu_;
  std::vector<double> ms_;
  int failures_ = 0;
  std::jthread thread_;  // last: it starts once the rest exists
};

// The time each integration's run started, from the agent's WebSocket feed,
// until `count` runs started or `limit` passed (a read that times out ends the
// client, so the feed is read once, up to there).
class RunStarts {
 public:
  RunStarts(unsigned short port, std::size_t count, std::chrono::seconds limit) {
    if (auto e = ws_.connect(port); !e.empty()) fmt::print(stderr, "bench: feed: {}\n", e);
    thread_ = std::jthread([this, count, end = Clock::now() + limit] {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return;
        auto m = ws_.readJson(left);
        if (!m) return;
        if (!m->is_object() || m->value("type", "") != "sync:run_started") continue;
        const auto& p = (*m)["payload"];
        if (!p.is_object() || !p.contains("integration_id") || !p["integration_id"].is_string()) continue;
        std::lock_guard lk(mu_);
        starts_.emplace(p["integration_id"].get<std::string>(), Clock::now());
        if (starts_.size() >= count) return;
      }
    });
  }
  std::optional<Clock::time_point> of(const std::string& integration) {
    std::lock_guard lk(mu_);
    auto it = starts_.find(integration);
    if (it == starts_.end()) return std::nullopt;
    return it->second;
  }

 private:
  lt::WsTestClient ws_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> starts_;
  std::jthread thread_;
};

// CPU seconds (user and system) of each thread of a process, by thread id.
std::map<int, double> threadCpu(int pid) {
  std::map<int, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    out[std::atoi(task.path().filename().c_str())] = (utime + stime) / tick;
  }
  return out;
}

// The CPU seconds spent between two readings: the whole process's, and the
// busiest thread's (the one that held the store).
std::pair<double, double> cpuBetween(const std::map<int, double>& before, const std::map<int, double>& after) {
  double all = 0, busiest = 0;
  for (const auto& [tid, secs] : after) {
    auto it = before.find(tid);
    const double d = secs - (it == before.end() ? 0 : it->second);
    all += d;
    busiest = std::max(busiest, d);
  }
  return {all, busiest};
}

// The agent's peak resident memory (VmHWM) in MB.
double peakMB(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// ---- one activation --------------------------------------------------------------

struct ShopRun {
  std::string integration;
  std::int64_t worker = 0;
  Clock::time_point asked{}, answered{};
  std::optional<Clock::time_point> runStarted;
  int status = 0;
  std::string answer;
  std::int64_t queued = 0;  // the integration's rows in the agent's queue once answered
  Acceptance::Worker accepted;
  bool done() const { return queued > 0 && accepted.rows >= queued; }
  double queueSeconds() const { return secondsBetween(runStarted.value_or(asked), answered); }
  double endToEnd() const { return secondsBetween(asked, accepted.last); }
};

struct Outcome {
  std::vector<ShopRun> shops;
  double peakMB = 0, healthP99 = 0, healthFloorP99 = 0;
  double queueCpu = 0, queueCpuBusiest = 0;  // CPU seconds from the activations to their answers
  int healthFailures = 0;
  std::vector<int> maxInFlight;  // per shop's worker
};

std::int64_t queuedRows(const std::string& dbPath, const std::string& integration) {
  try {
    SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "SELECT COUNT(*) FROM sync_queue WHERE integration_id = ?");
    q.bind(1, integration);
    q.executeStep();
    return q.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench: queue count: {}\n", e.what());
    return 0;
  }
}

// Stands the shops' integrations up on a fresh agent, installs the change capture
// of each, activates them all at once and waits until every queued row was
// accepted or `deadline` passed after the activations.
std::optional<Outcome> activate(const std::vector<std::unique_ptr<MariaDBDatabase>>& shops,
                                std::chrono::milliseconds delay, std::chrono::seconds deadline) {
  CentralFake fake;
  fake.keepRequests(false);
  Acceptance acceptance(delay);
  fake.onRequest([&](const lt::RecordedRequest& r) { acceptance.seen(r); });
  const nlohmann::json ok{{"status", "success"}, {"data", nlohmann::json::object()}};
  fake.always("POST", "/api/workers/*/heartbeat", FakeReply::json(200, ok));
  for (const char* p : {"/api/workers/*/pending-sales", "/api/workers/*/pending-customers",
                        "/api/workers/*/pending-channels"})
    fake.always("GET", p, FakeReply::json(200, ok));
  FakeReply accept = FakeReply::json(200, {{"success", true}});
  accept.delay = delay;
  fake.always("POST", "/api/workers/*/sync-data", accept);

  BrowserAgent agent;
  Outcome out;
  for (std::size_t i = 0; i < shops.size(); ++i) {
    const auto& s = shops[i]->server();
    lt::SeedSpec spec;
    spec.host = s.host;
    spec.port = s.port;
    spec.username = s.user;
    spec.password = s.password;
    spec.database = shops[i]->name();
    spec.name = fmt::format("loja_{}", i + 1);
    spec.connectionName = fmt::format("erp_{}", i + 1);
    spec.centralURL = fake.baseURL();
    spec.workerID = kFirstWorker + static_cast<std::int64_t>(i);
    ShopRun run;
    run.integration = agent.seedIntegration(spec);
    run.worker = spec.workerID;
    out.shops.push_back(run);
  }
  agent.start();
  fmt::print("agent: pid {}\n", agent.pid());
  for (ShopRun& run : out.shops) {
    lt::HttpTestClient c(agent.port());
    const auto t0 = Clock::now();
    auto r = c.send("POST", fmt::format("/api/v1/integrations/{}/install-triggers", run.integration),
                    {{"Content-Type", "application/json"}}, "{}");
    fmt::print("install-triggers {}: HTTP {} in {:.2f} s\n", run.integration, r.status, secondsBetween(t0, Clock::now()));
    if (r.status != 200) return fmt::print(stderr, "bench: {}\n", r.body), std::nullopt;
  }

  RunStarts starts(agent.port(), out.shops.size(), 120s);
  const auto cpuBefore = threadCpu(agent.pid());
  HealthProbe health(agent.port());
  std::unique_ptr<bench::MinimalAnswer> floorServer;
  {
    lt::HttpTestClient c(agent.port());
    auto answer = c.get("/api/v1/health");
    floorServer = std::make_unique<bench::MinimalAnswer>(answer.body, answer.header("Content-Type"));
  }
  HealthProbe healthFloor(floorServer->port());
  std::vector<std::jthread> posts;
  for (ShopRun& run : out.shops) {
    posts.emplace_back([&run, &agent] {
      run.asked = Clock::now();
      try {
        lt::HttpTestClient c(agent.port());
        auto r = c.send("POST", fmt::format("/api/v1/integrations/{}/activate", run.integration),
                        {{"Content-Type", "application/json"}}, R"({"trigger_initial_load": true})");
        run.status = r.status;
        run.answer = r.body;
      } catch (const std::exception& e) {
        run.answer = e.what();
      }
      run.answered = Clock::now();
    });
  }
  posts.clear();  // joined: every shop is queued
  std::tie(out.queueCpu, out.queueCpuBusiest) = cpuBetween(cpuBefore, threadCpu(agent.pid()));
  fmt::print("agent CPU while queueing: {:.2f} s, {:.2f} s of it on its busiest thread\n", out.queueCpu,
             out.queueCpuBusiest);
  const std::string store = agent.dir().file("data/merivo.db");
  {
    std::error_code ec;
    const auto size = [&](const std::string& f) { return static_cast<double>(std::filesystem::file_size(f, ec)) / 1e6; };
    fmt::print("store once queued: {:.0f} MB, its WAL {:.0f} MB\n", size(store), size(store + "-wal"));
  }
  for (ShopRun& run : out.shops) {
    run.runStarted = starts.of(run.integration);
    run.queued = run.status == 200 ? queuedRows(store, run.integration) : 0;
    fmt::print("shop {}: activation HTTP {} after {:.2f} s, queueing {:.2f} s, {} rows queued\n", run.worker,
               run.status, secondsBetween(run.asked, run.answered), run.queueSeconds(), run.queued);
    if (run.status != 200) return fmt::print(stderr, "bench: {}\n", run.answer), std::nullopt;
  }

  const Clock::time_point start = out.shops.front().asked;
  auto lastReport = Clock::now();
  for (;;) {
    bool all = true;
    for (ShopRun& run : out.shops) {
      run.accepted = acceptance.of(run.worker);
      all = all && run.done();
    }
    if (all || Clock::now() - start > deadline) break;
    if (Clock::now() - lastReport >= 10s) {
      lastReport = Clock::now();
      for (const ShopRun& run : out.shops)
        fmt::print("  {:.0f} s: shop {} accepted {} of {} rows in {} requests\n", secondsBetween(start, lastReport),
                   run.worker, run.accepted.rows, run.queued, run.accepted.requests);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(50ms);
  }
  std::tie(out.healthP99, out.healthFailures) = health.p99();
  out.healthFloorP99 = healthFloor.p99().first;
  fmt::print("health: {} answers, {} failed; p99 {:.2f} ms, its floor's {:.2f} ms ({} answers)\n", health.answered(),
             out.healthFailures, out.healthP99, out.healthFloorP99, healthFloor.answered());
  for (const ShopRun& run : out.shops) out.maxInFlight.push_back(fake.maxInFlightOn(syncPath(run.worker)));
  out.peakMB = peakMB(agent.pid());
  // For a look at where the time went: the agent's own lines.
  if (const char* keep = std::getenv("BENCH_AGENT_LOG")) std::ofstream(keep) << agent.log();
  return out;
}

// ---- the variants -------------------------------------------------------------------

struct Shops {
  std::vector<std::unique_ptr<MariaDBDatabase>> dbs;
  long rows = 0;
};

std::optional<Shops> buildShops(int count, long rowsEach) {
  Shops s;
  const auto shape = testsupport::shopShape(rowsEach);
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto db = testsupport::shopDatabase("act", shape);
    if (!db) return fmt::print(stderr, "bench: shop: {}\n", db.error().message), std::nullopt;
    s.dbs.push_back(std::move(*db));
    s.rows += shape.total();
  }
  fmt::print("{} shop(s) of {} ERP rows ({} products, {} stock rows, {} price-table items, {} people, {} receivables, "
             "{} promotion items, {} block rows) built in {:.1f} s\n",
             count, shape.total(), shape.products, shape.stocks, shape.priceItems, shape.people, shape.receivables,
             shape.promotionItems, shape.planBlocks + shape.titleBlocks, secondsBetween(t0, Clock::now()));
  return s;
}

void printFigure(std::string_view key, std::optional<double> v, std::string_view fmtSpec = "{:.3f}") {
  if (v) fmt::print("figure: {} {}\n", key, fmt::format(fmt::runtime(fmtSpec), *v));
}

// The single shop; its end to end time, when it ended.
// The wait for an upload when `deadline_s` was given.
std::optional<std::chrono::seconds> givenDeadline;

std::chrono::seconds deadlineOr(std::chrono::seconds own) { return givenDeadline.value_or(own); }

std::optional<double> single(long rows) {
  fmt::print("\n== single shop ==\n");
  auto shops = buildShops(1, rows);
  if (!shops) return std::nullopt;
  auto floor = measureFloor(shops->dbs);
  if (!floor) return std::nullopt;
  auto o = activate(shops->dbs, 0ms, deadlineOr(std::chrono::seconds(std::max(300L, std::lround(30 * *floor)))));
  if (!o) return std::nullopt;
  const ShopRun& r = o->shops.front();
  const double queue = r.queueSeconds();
  fmt::print("queueing: {:.3f} s = {:.2f} x floor (target <= 3)\n", queue, queue / *floor);
  std::optional<double> e2e;
  if (r.done()) {
    e2e = r.endToEnd();
    fmt::print("end to end: {:.3f} s = {:.2f} x floor (target <= 10), {} rows in {} requests\n", *e2e, *e2e / *floor,
               r.accepted.rows, r.accepted.requests);
  } else {
    fmt::print("end to end: not reached: {} of {} rows accepted in {} requests ({:.0f} rows/s)\n", r.accepted.rows,
               r.queued, r.accepted.requests,
               r.accepted.rows / std::max(1e-9, secondsBetween(r.asked, std::max(r.accepted.last, r.answered))));
  }
  fmt::print("peak memory: {:.1f} MB (target <= 150); health p99 during the load: {:.2f} ms (target < 50), "
             "{:.2f} x its floor\n",
             o->peakMB, o->healthP99, o->healthFloorP99 > 0 ? o->healthP99 / o->healthFloorP99 : 0.0);
  printFigure("activation_floor_s", *floor);
  printFigure("activation_queue_s", queue);
  printFigure("activation_queue_ratio", queue / *floor);
  printFigure("activation_e2e_s", e2e);
  printFigure("activation_e2e_ratio", e2e ? std::optional(*e2e / *floor) : std::nullopt);
  printFigure("activation_peak_mb", o->peakMB, "{:.1f}");
  printFigure("activation_health_p99_ms", o->healthP99);
  printFigure("activation_health_floor_p99_ms", o->healthFloorP99);
  if (o->healthFloorP99 > 0) printFigure("activation_health_p99_ratio", o->healthP99 / o->healthFloorP99, "{:.2f}");
  return e2e;
}

void slow(long rows) {
  fmt::print("\n== central service taking 200 ms per request ==\n");
  constexpr auto kDelay = 200ms;
  auto shops = buildShops(1, rows);
  if (!shops) return;
  // One request a batch at most, and a request a type for its last rows.
  const auto bound = std::chrono::seconds(rows / 500 * 2 + 300);
  auto o = activate(shops->dbs, kDelay, deadlineOr(bound));
  if (!o) return;
  const ShopRun& r = o->shops.front();
  const double serial = r.queueSeconds() + static_cast<double>(r.accepted.requests) * 0.2;
  fmt::print("most requests of the integration in flight at once: {} (target 1)\n", o->maxInFlight.front());
  printFigure("activation_slow_max_in_flight", o->maxInFlight.front(), "{:.0f}");
  if (!r.done()) {
    fmt::print("end to end: not reached: {} of {} rows accepted in {} requests\n", r.accepted.rows, r.queued,
               r.accepted.requests);
    return;
  }
  fmt::print("end to end: {:.3f} s; the queueing and then {} requests one at a time: {:.3f} s; ratio {:.2f} "
             "(target <= 1.2)\n",
             r.endToEnd(), r.accepted.requests, serial, r.endToEnd() / serial);
  printFigure("activation_slow_e2e_s", r.endToEnd());
  printFigure("activation_slow_e2e_ratio", r.endToEnd() / serial);
}

void four(long rows, std::optional<double> singleE2e) {
  fmt::print("\n== four shops of a quarter of the size, at once ==\n");
  auto shops = buildShops(4, rows / 4);
  if (!shops) return;
  const auto limit = singleE2e ? std::chrono::seconds(std::lround(3 * *singleE2e) + 60) : std::chrono::seconds(1800);
  auto o = activate(shops->dbs, 0ms, deadlineOr(limit));
  if (!o) return;
  double worstFirst = 0, worstE2e = 0;
  bool all = true;
  for (const ShopRun& r : o->shops) {
    const double first = r.accepted.requests > 0 ? secondsBetween(r.asked, r.accepted.first) : 1e9;
    worstFirst = std::max(worstFirst, first);
    all = all && r.done();
    if (r.done()) worstE2e = std::max(worstE2e, r.endToEnd());
    fmt::print("shop {}: first batch {:.2f} s after its activation; {} of {} rows accepted{}\n", r.worker, first,
               r.accepted.rows, r.queued, r.done() ? fmt::format(" after {:.2f} s", r.endToEnd()) : " (not all)");
  }
  fmt::print("peak memory: {:.1f} MB; health p99: {:.2f} ms\n", o->peakMB, o->healthP99);
  printFigure("activation_four_first_batch_s", worstFirst < 1e9 ? std::optional(worstFirst) : std::nullopt);
  printFigure("activation_four_e2e_s", all ? std::optional(worstE2e) : std::nullopt);
  if (all && singleE2e) {
    fmt::print("slowest shop: {:.2f} x the single shop's end to end time (target <= 1.5)\n", worstE2e / *singleE2e);
    printFigure("activation_four_e2e_ratio", worstE2e / *singleE2e);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so a log that is followed while the benchmark runs shows where it is.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const long rows = argc > 1 && std::atol(argv[1]) > 0 ? std::atol(argv[1]) : testsupport::kFullShopRows;
  const std::string variants = argc > 2 ? argv[2] : "single,slow,four";
  const long slowRows = argc > 3 && std::atol(argv[3]) > 0 ? std::atol(argv[3]) : 100000;
  if (argc > 4 && std::atol(argv[4]) > 0) givenDeadline = std::chrono::seconds(std::atol(argv[4]));
  if (!testsupport::MariaDBServer::fromEnv()) return bench::die("no MariaDB configured (scripts/mariadb start)");
  std::optional<double> e2e;
  if (variants.find("single") != std::string::npos) e2e = single(rows);
  if (variants.find("slow") != std::string::npos) slow(slowRows);
  if (variants.find("four") != std::string::npos) four(rows, e2e);
  return 0;
}
