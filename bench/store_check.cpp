// The store's whole-file check at start (store_check.h) on a store of 1 GB: a
// queue of rows of the size a product record has, whose external ids lie far apart
// in their index as a real queue's codes do. Each measure starts with the file out
// of the system's page cache, as after a reboot. Prints, beside the floor (one plain
// sequential read of the file, in pieces of 1 MiB with the kernel told it is
// read in order):
//  - the check as the start runs it: the file read through, then PRAGMA
//    quick_check on a connection that maps the file into memory;
//  - PRAGMA quick_check alone on a plain connection, the file out of the cache,
//    which reads the pages one at a time in the order of the trees.
// A start after a clean stop gives the check 5 s (kCleanStopCheckBudget) and goes
// on without its end past that; after a stop that was not clean it runs to its end.
// Usage: bench_store_check [megabytes=1024] [file]: with a file, that store
// (closed, and left as it is) is measured instead and `megabytes` is ignored.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/logger.h"
#include "bench_support.h"
#include "capture/cdc_engine.h"
#include "store/store.h"
#include "store/store_check.h"
#include "support/scratch_dir.h"

using namespace livanto;
using Clock = std::chrono::steady_clock;

namespace {

// Writes the file's pages out and drops them from the page cache.
bool evict(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return ok;
}

double seconds(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double plainRead(const std::string& path) {
  const auto t = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf(1 << 20);
  while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
  return seconds(t);
}

// Fills the store's queue until its file holds `bytes`; the rows written.
Result<long> fill(Store& store, std::uint64_t bytes) {
  const std::string pad(760, 'p');
  long rows = 0;
  for (;;) {
    auto tx = store.begin();
    if (!tx) return fail(tx.error());
    SQLite::Statement st(tx->db(),
                         "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, "
                         "checksum, status) VALUES ('int-1', 'products', ?, 'INSERT', ?, ?, 'completed')");
    for (int i = 0; i < 50000; ++i, ++rows) {
      const long code = rows * 7919 % 104729 + rows / 104729 * 104729;
      st.reset();
      st.bind(1, fmt::format("P{}", code));
      st.bind(2, fmt::format(R"({{"codigo":"P{}","descricao":"{}","preco":{}}})", code, pad, rows % 97));
      st.bind(3, fmt::format("P{}:{}", code, rows % 97));
      st.exec();
    }
    if (auto c = tx->commit(); !c) return fail(c.error());
    auto l = store.lease();
    const auto pages = l.db().execAndGet("PRAGMA page_count").getInt64();
    const auto pageSize = l.db().execAndGet("PRAGMA page_size").getInt64();
    if (static_cast<std::uint64_t>(pages * pageSize) >= bytes) return rows;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  testing::ScratchDir dir;
  const std::string path = argc > 2 ? std::string(argv[2]) : dir.file("merivo.db");
  std::ostringstream out;
  Logger logger("", 0, Logger::Options{.out = &out, .err = &out});
  long rows = 0;
  if (argc <= 2) {
    auto store = InitDatabase(path, logger);
    if (!store) return bench::die("store: " + store.error().message);
    CDCEngine cdc(**store, logger);
    if (auto r = cdc.SetupCDCTables(); !r) return bench::die("tables: " + r.error().message);
    auto n = fill(**store, megabytes << 20);
    if (!n) return bench::die("fill: " + n.error().message);
    rows = *n;
  }  // closed cleanly: the log is copied into the file and removed
  const double mb = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);

  // One read first, untimed: the disk's own cache (or the host's, on a virtual
  // machine) is then in the same state for the floor and the check. Then three
  // rounds of the two by turns, the file out of the page cache before each; the
  // medians are the figures.
  if (!evict(path)) return bench::die("evict: cannot drop the file from the page cache");
  plainRead(path);
  std::vector<double> floors, checks;
  for (int round = 0; round < 3; ++round) {
    if (!evict(path)) return bench::die("evict");
    floors.push_back(plainRead(path));
    if (!evict(path)) return bench::die("evict");
    auto c = checkWholeStore(path);
    if (!c) return bench::die("check: " + c.error().message);
    checks.push_back(c->readSeconds + c->checkSeconds);
    fmt::print("round {}: floor {:.2f} s, check {:.2f} s (read through {:.2f} s, then quick_check {:.2f} s)\n",
               round + 1, floors.back(), checks.back(), c->readSeconds, c->checkSeconds);
  }
  if (!evict(path)) return bench::die("evict");
  const auto t = Clock::now();
  {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    if (db.execAndGet("PRAGMA quick_check").getString() != "ok") return bench::die("quick_check found damage");
  }
  const double unread = seconds(t);
  std::sort(floors.begin(), floors.end());
  std::sort(checks.begin(), checks.end());
  const double floor = floors[1], check = checks[1];

  fmt::print("store: {:.0f} MiB, {} queue rows\n", mb, rows);
  fmt::print("floor, plain sequential read (median): {:.2f} s ({:.0f} MiB/s)\n", floor, mb / floor);
  fmt::print("check as at start (median): {:.2f} s = {:.2f} x floor\n", check, check / floor);
  fmt::print("quick_check alone, out of the cache: {:.2f} s = {:.2f} x floor\n", unread, unread / floor);
  fmt::print("figure: store_check_s {:.2f}\n", check);
  fmt::print("figure: store_check_ratio {:.2f}\n", check / floor);
  fmt::print("figure: store_check_floor_s {:.2f}\n", floor);
  fmt::print("figure: store_quick_check_unread_s {:.2f}\n", unread);
  return 0;
}
