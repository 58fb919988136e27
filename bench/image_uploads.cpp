// The picture uploader's throughput: 1,000 due jobs of 256 KiB pictures in the
// ERP's picture folder, a central-service fake on loopback that accepts every
// upload at once, and processBatch called back to back (10 jobs each). Prints
// pictures per second, the picture-sized allocations made per picture on the
// uploader's thread (1 means each picture is held in memory once), and the
// longest wait another user of the store saw for its lease meanwhile (the store
// is leased per statement, never across a fetch or an upload). Its floor: each
// picture read from its file and posted, with the headers and to the address the
// uploader used, by a plain libcurl client to the same fake (plain_client.h),
// each batch's right after it; the ratio is the uploader's time over the floor's.
//
//   bench_image_uploads [jobs=1000] [kib=256]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "upload/image_upload_fixture.h"

#include "plain_client.h"

namespace {

std::size_t gBigSize = 256 * 1024;
thread_local bool tCounting = false;
std::atomic<long> gBigAllocs{0};

}  // namespace

// The replacements pair malloc with free, as the library's own do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (tCounting && n >= gBigSize) gBigAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace livanto;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 256;
  gBigSize = kib * 1024;

  testing::ImageRig rig;
  rig.central.always("POST", "/api/workers/*/images/*", testing::FakeReply::json(200, {{"ok", true}}));
  const std::string picture(kib * 1024, '\xab');
  for (int i = 0; i < jobs; ++i) {
    const std::string guid = fmt::format("{:08x}", i);
    rig.putPicture("produto", guid, "jpg", picture);
    rig.queue(guid);
  }

  std::atomic<bool> running{true};
  std::atomic<long long> maxLeaseWaitUs{0};
  std::thread prober([&] {
    while (running) {
      const auto t0 = Clock::now();
      { auto lease = rig.env.store->lease(); }
      const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      if (us > maxLeaseWaitUs) maxLeaseWaitUs = us;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  // The fake keeps what it received; it is checked and cleared after each
  // batch (outside the timed parts) so the bench holds ten pictures, not all.
  // The floor is taken batch by batch: each picture of a batch read from its file
  // and posted again at once, so the two meet the same moments of a busy machine.
  bench::PlainPoster plain(rig.central.baseURL());
  const auto folder = rig.pictures.path() / "Arquivos" / "Imagens" / "norvix" / "produto";
  struct Sent {
    std::string method, target;
    std::map<std::string, std::string> headers;
    std::string guid;
  };
  std::vector<Sent> sent;
  Clock::duration timed{}, floorTimed{};
  int batches = 0;
  std::size_t posted = 0, floorPosted = 0;
  bool bytesOk = true, floorOk = true;
  while (posted < static_cast<std::size_t>(jobs) && batches < jobs) {
    const auto t0 = Clock::now();
    tCounting = true;
    rig.uploader->processBatch();
    tCounting = false;
    timed += Clock::now() - t0;
    ++batches;
    sent.clear();
    for (const auto& r : rig.central.requests()) {
      bytesOk = bytesOk && r.body == picture;
      const auto slash = r.path.rfind('/');
      sent.push_back({r.method, r.target, r.headers, r.path.substr(slash + 1)});
    }
    posted += sent.size();
    rig.central.clearRequests();
    const auto f0 = Clock::now();
    for (const auto& r : sent) {
      std::ifstream in(folder / (r.guid + ".jpg"), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const int status = plain.send(r.method, r.target, r.headers, bytes);
      floorOk = floorOk && status == 200 && bytes.size() == picture.size();
    }
    floorTimed += Clock::now() - f0;
    floorPosted += sent.size();
    rig.central.clearRequests();
  }
  const double secs = std::chrono::duration<double>(timed).count();
  const double floorSecs = std::chrono::duration<double>(floorTimed).count();
  running = false;
  prober.join();

  const auto stats = rig.uploader->queueCounts();
  fmt::print(
      "jobs={} picture_kib={} batches={} seconds={:.3f} pictures_per_second={:.1f} done={} posted={} bytes_ok={} "
      "picture_allocs_per_picture={:.2f} max_lease_wait_ms={:.2f}\n",
      jobs, kib, batches, secs, posted / secs, stats.done, posted, bytesOk,
      static_cast<double>(gBigAllocs.load()) / std::max<std::size_t>(posted, 1), maxLeaseWaitUs.load() / 1000.0);
  fmt::print("floor: {} pictures read and posted in {:.3f} s: {:.1f} pictures/s; ratio {:.2f}\n", floorPosted,
             floorSecs, floorPosted / floorSecs, secs / floorSecs);
  fmt::print("figure: image_uploads_per_s {:.1f}\nfigure: image_uploads_floor_per_s {:.1f}\n"
             "figure: image_uploads_ratio {:.2f}\n",
             posted / secs, floorPosted / floorSecs, secs / floorSecs);
  return stats.done == jobs && bytesOk && floorOk ? 0 : 1;
}
