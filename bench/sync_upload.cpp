// Throughput of the upload send path: 100,000 queued product rows, batches of
// `batch` rows (500, the default, unless given), a loopback central service that
// accepts at once. Measures select, body build, POST and the marks of each batch
// (one transaction each), without the loop's 10-second waits, and beside it its
// floor: the same requests, bodies and headers posted again by a plain libcurl
// client to the same fake (plain_client.h), each tick's right after it. Prints
// rows per second for both and the ratio of the agent's time to the floor's.
// Three passes, each on a fresh store, and the medians count: a pass in which the
// disk was slow to take a checkpoint's sync (a few hundred milliseconds on a
// shared virtual disk) would otherwise decide the figure alone.
//
//   bench_sync_upload [batch=500] [passes=3]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "capture/cdc_engine.h"
#include "central/http_client.h"
#include "base/logger.h"
#include "store/store.h"
#include "support/central_fake.h"
#include "support/scratch_dir.h"
#include "upload/sync_worker.h"

#include "plain_client.h"

using namespace livanto;

namespace {

constexpr int kRows = 100000;

struct Pass {
  double rowsPerSecond = 0;
  double floorRowsPerSecond = 0;
  double ratio = 0;  // the agent's time over the floor's
};

// One pass: seeds a fresh store, drains it, then posts what it sent again; its
// figures, or nothing (with the reason printed) when a step failed or rows were left.
std::optional<Pass> pass(int batch) {
  testing::ScratchDir dir;
  // The agent's lines go to a file, one write each, as on a service's console; a
  // string stream would grow by copying and measure that instead.
  std::ofstream sink("/dev/null");
  Logger logger("", 0, Logger::Options{.out = &sink, .err = &sink});
  auto store = Store::Open(dir.file("merivo.db"));
  if (!store) return fmt::print(stderr, "store: {}\n", store.error().message), std::nullopt;
  CDCEngine cdc(**store, logger);
  {
    Lease l = (*store)->lease();
    l.db().exec("CREATE TABLE integrations (id TEXT PRIMARY KEY, status TEXT, last_sync DATETIME, updated_at DATETIME);"
                "INSERT INTO integrations (id, status) VALUES ('int-1', 'active')");
  }
  if (auto r = cdc.SetupCDCTables(); !r) return fmt::print(stderr, "tables: {}\n", r.error().message), std::nullopt;
  {
    auto tx = (*store)->begin();
    SQLite::Statement st(tx->db(),
                         "INSERT INTO sync_queue (entity_type, external_id, change_type, data, checksum, "
                         "integration_id) VALUES ('products', ?, 'INSERT', ?, ?, 'int-1')");
    for (int i = 1; i <= kRows; ++i) {
      st.reset();
      st.bind(1, std::to_string(i));
      st.bind(2, fmt::format(R"({{"codigo":{},"descricao":"Produto de teste número {}","ean":"789{:010}",)"
                             R"("preco_venda":{}.90,"estoque":{},"unidade":"UN","ativo":true,)"
                             R"("grupo_id":{},"marca":"Marca {}","sync_timestamp":"2026-03-01T12:00:00Z"}})",
                             i, i, i, 10 + i % 90, i % 500, i % 40, i % 12));
      st.bind(3, fmt::format("{:032x}", static_cast<unsigned long long>(i) * 2654435761ULL));
      st.exec();
    }
    if (auto c = tx->commit(); !c) return fmt::print(stderr, "seed: {}\n", c.error().message), std::nullopt;
  }

  testing::CentralFake central;
  central.always("POST", "/api/workers/7/sync-data", testing::FakeReply::json(200, {{"status", "success"}}));
  HttpClient http;
  SyncWorker worker(
      logger, cdc.queue(), http,
      [&](std::string_view id) -> Result<std::optional<Credentials>> {
        Credentials c;
        c.IntegrationID = std::string(id);
        c.WorkerID = 7;
        c.APIKey = "bench-key";
        c.CentralAPIURL = central.baseURL();
        return std::optional<Credentials>(c);
      },
      [](std::string_view) -> Result<> { return {}; }, UploadSettings{.batchSize = batch, .centralURL = {}});
  worker.SetSleeper([](std::chrono::nanoseconds) {});

  // The floor is taken tick by tick: the requests of each tick posted again at
  // once, so the two meet the same moments of a busy machine. What the fake
  // recorded of both is kept until the pass ends, outside either time.
  bench::PlainPoster plain(central.baseURL());
  std::vector<testing::RecordedRequest> kept;
  kept.reserve(4 * kRows / worker.batchSize() + 4);
  using Clock = std::chrono::steady_clock;
  Clock::duration agentTime{}, floorTime{};
  int ticks = 0;
  long long sends = 0;
  std::size_t requests = 0;
  for (; ticks < 2 * kRows / worker.batchSize() + 2; ++ticks) {
    const auto t0 = Clock::now();
    if (auto r = worker.tick(); !r) return fmt::print(stderr, "tick: {}\n", r.error().message), std::nullopt;
    agentTime += Clock::now() - t0;
    const std::size_t from = kept.size();
    for (auto& r : central.takeRequests()) kept.push_back(std::move(r));
    const std::size_t to = kept.size();
    const auto f0 = Clock::now();
    for (std::size_t i = from; i < to; ++i)
      if (const int status = plain.post(kept[i]); status < 200 || status >= 300)
        return fmt::print(stderr, "floor: HTTP {}\n", status), std::nullopt;
    floorTime += Clock::now() - f0;
    requests += to - from;
    for (auto& r : central.takeRequests()) kept.push_back(std::move(r));
    // A tick that sent nothing found the queue empty.
    const auto calls = worker.GetMetrics().GetSummary().at("total_calls").get<long long>();
    if (calls == sends) break;
    sends = calls;
  }
  const double secs = std::chrono::duration<double>(agentTime).count();
  const double floorSecs = std::chrono::duration<double>(floorTime).count();
  long long done = 0;
  {
    Lease l = (*store)->lease();
    done = l.db().execAndGet("SELECT COUNT(*) FROM sync_queue WHERE status='completed'").getInt64();
  }
  fmt::print("batch: {}  sending ticks: {}  rows completed: {} of {}  time: {:.3f} s  throughput: {:.0f} rows/s  "
             "floor: {} requests in {:.3f} s ({:.0f} rows/s)  ratio: {:.2f}\n",
             worker.batchSize(), ticks, done, kRows, secs, done / secs, requests, floorSecs, kRows / floorSecs,
             secs / floorSecs);
  if (done != kRows) return std::nullopt;
  return Pass{.rowsPerSecond = done / secs, .floorRowsPerSecond = kRows / floorSecs, .ratio = secs / floorSecs};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int batch = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 500;
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<double> rates, floors, ratios;
  for (int i = 0; i < passes; ++i) {
    auto r = pass(batch);
    if (!r) return 1;
    rates.push_back(r->rowsPerSecond);
    floors.push_back(r->floorRowsPerSecond);
    ratios.push_back(r->ratio);
  }
  fmt::print("median of {} passes: {:.0f} rows/s, floor {:.0f} rows/s, ratio {:.2f}\n", passes, median(rates),
             median(floors), median(ratios));
  fmt::print("figure: upload_rows_per_s_{0} {1:.0f}\nfigure: upload_floor_rows_per_s_{0} {2:.0f}\n"
             "figure: upload_ratio_{0} {3:.2f}\n",
             batch, median(rates), median(floors), median(ratios));
  return 0;
}
