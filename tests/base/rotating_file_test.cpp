#include "base/rotating_file.h"

#include <gtest/gtest.h>

#include "support/gzip_file.h"
#include "support/scratch_dir.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::gunzip;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// 2026-03-01T14:05:09.042Z
const auto kT0 = std::chrono::system_clock::from_time_t(1772373909) + 42ms;

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RotatingFile, BackupIsNamedAfterTheUtcRotationTimeAndGzipped) {
  ScratchDir dir;
  auto now = kT0;
  RotatingFile f(dir.str("sync-errors.log"), 10, 5, 30, [&] { return now; });
  ASSERT_TRUE(f.write("12345678").has_value());
  ASSERT_TRUE(f.write("abc").has_value());  // 11 > 10: rotates first
  // Two rotations within the same millisecond keep both backups.
  ASSERT_TRUE(f.write("defghijk").has_value());
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"sync-errors-2026-03-01T14-05-09.042.log.gz",
                                                         "sync-errors-2026-03-01T14-05-09.043.log.gz",
                                                         "sync-errors.log"}));
  EXPECT_EQ(readFile(dir.path() / "sync-errors.log"), "defghijk");
  gzFile gz = gzopen((dir.path() / "sync-errors-2026-03-01T14-05-09.042.log.gz").c_str(), "rb");
  char buf[64] = {};
  int n = gzread(gz, buf, sizeof buf);
  gzclose(gz);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "12345678");
}

// More rotations in one millisecond than backups are kept: the pruning frees the
// oldest names, and a later backup taking one of them again would be the one
// pruned next, losing the newest lines instead of the oldest.
TEST(RotatingFile, RotationsFasterThanTheClockKeepTheNewestBackups) {
  ScratchDir dir;
  const auto now = kT0;
  RotatingFile f(dir.str("sync-errors.log"), 2, 3, 30, [&] { return now; });
  for (char c = 'a'; c <= 'j'; ++c) ASSERT_TRUE(f.write(std::string(2, c)).has_value());
  auto got = names(dir.path());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(readFile(dir.path() / "sync-errors.log"), "jj");
  std::string kept;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) kept += gunzip(dir.path() / got[i]);
  EXPECT_EQ(kept, "gghhii");
}

TEST(RotatingFile, PrunesBackupsByAgeAndCountAndCompressesLeftovers) {
  ScratchDir dir;
  auto now = kT0;
  // Backups from earlier runs: one 31 days old, one plain leftover 1 day old,
  // unrelated files that must stay.
  writeFile(dir.path() / "sync-errors-2026-01-29T14-05-09.000.log.gz", "old");
  writeFile(dir.path() / "sync-errors-2026-02-28T14-05-09.000.log", "leftover");
  writeFile(dir.path() / "sync-errors-notatime.log.gz", "keep");
  writeFile(dir.path() / "other.log", "keep");
  RotatingFile f(dir.str("sync-errors.log"), 4, 3, 30, [&] { return now; });
  ASSERT_TRUE(f.write("aaaa").has_value());
  now += 1s;
  ASSERT_TRUE(f.write("bbbb").has_value());
  auto got = names(dir.path());
  EXPECT_EQ(got, (std::vector<std::string>{"other.log", "sync-errors-2026-02-28T14-05-09.000.log.gz",
                                           "sync-errors-2026-03-01T14-05-10.042.log.gz",
                                           "sync-errors-notatime.log.gz", "sync-errors.log"}));
  for (int i = 0; i < 4; ++i) {
    now += 1s;
    ASSERT_TRUE(f.write("cccc").has_value());
  }
  got = names(dir.path());
  // At most three backups remain, the newest ones.
  EXPECT_EQ(got, (std::vector<std::string>{"other.log", "sync-errors-2026-03-01T14-05-12.042.log.gz",
                                           "sync-errors-2026-03-01T14-05-13.042.log.gz",
                                           "sync-errors-2026-03-01T14-05-14.042.log.gz",
                                           "sync-errors-notatime.log.gz", "sync-errors.log"}));
}

TEST(RotatingFile, AppendsToAnExistingFileAndRefusesOversizedWrites) {
  ScratchDir dir;
  writeFile(dir.path() / "e.log", "12");
  RotatingFile f(dir.str("e.log"), 5, 5, 30);
  ASSERT_TRUE(f.write("34").has_value());
  EXPECT_EQ(readFile(dir.path() / "e.log"), "1234");
  auto r = f.write("123456");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(readFile(dir.path() / "e.log"), "1234");
}

}  // namespace
}  // namespace livanto
