// Throughput of the upload send path: 100,000 queued product rows, batches of
// `batch` rows (500, the default, unless given), a loopback central service that
// accepts at once. Measures select, body build, POST and the marks of each batch
// (one transaction each), without the loop's 10-second waits. Prints rows per
// second; the targets are 50,000 or more at batch 500 and 80,000 at batch 5,000.
// Three passes, each on a fresh store, and the median counts: a pass in which the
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

using namespace livanto;

namespace {

constexpr int kRows = 100000;

// One pass: seeds a fresh store and drains it; the rows per second, or nothing
// (with the reason printed) when a step failed or rows were left.
std::optional<double> pass(int batch) {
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

  const auto start = std::chrono::steady_clock::now();
  int ticks = 0;
  long long sends = 0;
  for (; ticks < 2 * kRows / worker.batchSize() + 2; ++ticks) {
    if (auto r = worker.tick(); !r) return fmt::print(stderr, "tick: {}\n", r.error().message), std::nullopt;
    // The fake keeps every body it received; dropping them keeps its copies out of
    // the measurement.
    central.clearRequests();
    // A tick that sent nothing found the queue empty.
    const auto calls = worker.GetMetrics().GetSummary().at("total_calls").get<long long>();
    if (calls == sends) break;
    sends = calls;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Lease l = (*store)->lease();
  const long long done = l.db().execAndGet("SELECT COUNT(*) FROM sync_queue WHERE status='completed'").getInt64();
  fmt::print("batch: {}  sending ticks: {}  rows completed: {} of {}  time: {:.3f} s  throughput: {:.0f} rows/s\n",
             worker.batchSize(), ticks, done, kRows, secs, done / secs);
  if (done != kRows) return std::nullopt;
  return done / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int batch = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 500;
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<double> rates;
  for (int i = 0; i < passes; ++i) {
    auto r = pass(batch);
    if (!r) return 1;
    rates.push_back(*r);
  }
  std::sort(rates.begin(), rates.end());
  fmt::print("median of {} passes: {:.0f} rows/s\n", passes, rates[rates.size() / 2]);
  fmt::print("figure: upload_rows_per_s_{} {:.0f}\n", batch, rates[rates.size() / 2]);
  return 0;
}
