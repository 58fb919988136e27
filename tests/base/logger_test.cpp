/*
 * Drives a logger through its log calls and compares what comes out in the in-memory ring, the two
 * console streams, the error file with its gzip backups, and the subscriber queues. The tests
 * share no state: each builds its own logger over local string streams, and those that need files
 * put them in a scratch folder. Results are read straight after the log call with no flush
 * between, so the tests depend on a call having finished its writes, rotation included, when it
 * returns.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/gzip_file.h"
#include "support/scratch_dir.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;
using testing::gunzip;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// Lists what is in the folder besides the current error file. Directory iteration has no defined
// order, so the names are sorted; their timestamps have fixed width, which makes text order time
// order and puts the newest backup last. A folder that does not exist makes the iterator throw.
std::vector<std::string> backups(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n != "sync-errors.log") out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LoggerRing, KeepsTheNewest500OldestFirst) {
  std::ostringstream out, err;
  Logger log("", 0, Logger::Options{.out = &out, .err = &err});
  for (int i = 1; i <= 3; ++i) log.info("entry {}", i);
  auto few = log.Snapshot();
  ASSERT_EQ(few.size(), 3u);
  EXPECT_EQ(few[0].msg, "entry 1");
  EXPECT_EQ(few[2].msg, "entry 3");
  // With 501 entries in total, one more than the ring holds, entry 1 is pushed out and entries 2
  // to 501 remain.
  for (int i = 4; i <= 501; ++i) log.info("entry {}", i);
  auto snap = log.Snapshot();
  ASSERT_EQ(snap.size(), 500u);
  EXPECT_EQ(snap.front().msg, "entry 2");
  EXPECT_EQ(snap.back().msg, "entry 501");
}

TEST(LoggerConsole, EachLevelGoesToItsStreamWithItsPrefix) {
  // "trace" stands for a level the console has no prefix for: it is printed as [INFO] on the
  // normal stream, while the ring keeps the level name as it was given.
  struct Case {
    const char* level;
    bool toErr;
    const char* prefix;
  } cases[] = {{"info", false, "[INFO] "}, {"warn", false, "[WARN] "}, {"debug", false, "[DEBUG] "},
               {"error", true, "[ERROR] "}, {"trace", false, "[INFO] "}};
  for (const auto& c : cases) {
    std::ostringstream out, err;
    Logger log("", 0, Logger::Options{.out = &out, .err = &err});
    log.emit(c.level, "hello");
    const std::string& got = c.toErr ? err.str() : out.str();
    EXPECT_TRUE((c.toErr ? out.str() : err.str()).empty()) << c.level;
    // The brackets of the prefix would read as a character class, so each gets a backslash first:
    // "[WARN] " becomes "\[WARN\] ". The match covers the whole output, so a second line would
    // fail it too.
    EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" +
                                                 std::regex_replace(c.prefix, std::regex(R"([\[\]])"), R"(\$&)") +
                                                 "hello\n")))
        << c.level << ": " << got;
    ASSERT_EQ(log.Snapshot().size(), 1u);
    EXPECT_EQ(log.Snapshot()[0].level, c.level);
  }
}

TEST(LoggerConsole, AMessageEndingInALineEndIsNotDoubled) {
  std::ostringstream out, err;
  Logger log("", 0, Logger::Options{.out = &out, .err = &err});
  log.info("done\n");
  EXPECT_TRUE(out.str().ends_with(" [INFO] done\n"));
  EXPECT_FALSE(out.str().ends_with("\n\n"));
}

TEST(LoggerErrorFile, OnlyErrorsReachTheFileInItsFormat) {
  ScratchDir dir;
  std::ostringstream out, err;
  Logger log(dir.str("logs"), 0, Logger::Options{.out = &out, .err = &err});
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs"));
  log.warn("just a warning");
  EXPECT_FALSE(fs::exists(dir.path() / "logs/sync-errors.log"));  // opened at the first error
  log.error("falhou: {}", 42);
  const std::string file = readFile(dir.path() / "logs/sync-errors.log");
  // The whole file has to match, which also shows that the earlier warning was not written to it.
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \| falhou: 42\n)")))
      << file;
  EXPECT_NE(err.str().find("[ERROR] falhou: 42\n"), std::string::npos);
}

TEST(LoggerErrorFile, AFolderThatCannotBeMadeDisablesOnlyTheFile) {
  ScratchDir dir;
  // A regular file where the parent folder should be makes creating the folder fail whatever
  // rights the test runs with.
  writeFile(dir.path() / "blocker", "x");
  std::ostringstream out, err;
  const std::string logsDir = dir.str("blocker/logs");
  Logger log(logsDir, 0, Logger::Options{.out = &out, .err = &err});
  // rfind from position 0 is a prefix test. The system's reason stands between the two checked
  // ends and is left out because its wording varies.
  EXPECT_EQ(err.str().rfind(fmt::format("[WARN] não consegui criar logsDir \"{}\": ", logsDir), 0), 0u) << err.str();
  EXPECT_TRUE(err.str().ends_with(" — gravação de erros em arquivo desabilitada\n"));
  log.error("still logged");
  EXPECT_NE(err.str().find("[ERROR] still logged"), std::string::npos);
  // The warning about the folder went to the error stream alone; the ring holds just the error
  // logged after it.
  EXPECT_EQ(log.Snapshot().size(), 1u);
}

TEST(LoggerErrorFile, RotatesIntoAtMostFiveGzipBackupsAndDropsOldOnes) {
  ScratchDir dir;
  const fs::path logs = dir.path() / "logs";
  // A backup from 40 days ago must go at the first rotation.
  writeFile(logs / "sync-errors-2001-01-01T00-00-00.000.log.gz", "old");
  std::ostringstream out, err;
  Logger log(logs.string(), 0, Logger::Options{.rotateBytes = 200, .out = &out, .err = &err});
  // Each file line is 24 + 3 + 50 + 1 = 78 bytes: two fit under 200, the third rotates.
  const std::string body(50, 'x');
  for (int i = 0; i < 20; ++i) log.error("{:02}{}", i, body.substr(2));
  auto names = backups(logs);
  // Several rotations can fall within one millisecond, the finest unit in a backup name, so this
  // count also depends on the names staying distinct.
  ASSERT_EQ(names.size(), 5u);
  for (const auto& n : names)
    EXPECT_TRUE(std::regex_match(n, std::regex(R"(sync-errors-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log\.gz)")))
        << n;
  // The newest backup holds the two lines before the current file's.
  const std::string current = readFile(logs / "sync-errors.log");
  EXPECT_NE(current.find("| 18"), std::string::npos);
  EXPECT_NE(current.find("| 19"), std::string::npos);
  const std::string newest = gunzip(logs / names.back());
  EXPECT_NE(newest.find("| 16"), std::string::npos);
  EXPECT_NE(newest.find("| 17"), std::string::npos);
  EXPECT_EQ(std::count(newest.begin(), newest.end(), '\n'), 2);
}

TEST(LoggerErrorFile, ALineLongerThanTheLimitIsLostForTheFileOnly) {
  ScratchDir dir;
  std::ostringstream out, err;
  Logger log(dir.str("logs"), 0, Logger::Options{.rotateBytes = 100, .out = &out, .err = &err});
  // 200 bytes are past the 100-byte file limit but under the 512-byte cut for values, so the text
  // reaches the file step at full length.
  log.error("{}", std::string(200, 'y'));
  log.error("short");
  const std::string file = readFile(dir.path() / "logs/sync-errors.log");
  EXPECT_EQ(file.find('y'), std::string::npos);
  EXPECT_NE(file.find("| short\n"), std::string::npos);
  EXPECT_EQ(log.Snapshot().size(), 2u);
}

// A value from outside may be megabytes long: each text put into a line is cut
// to 512 bytes, never inside a character, with the number of bytes left out, and
// the console, the ring, a live subscriber and the error file get the same line.
TEST(LoggerValues, EachTextValueIsCutTo512BytesWithWhatWasLeftOut) {
  ScratchDir dir;
  std::ostringstream out, err;
  Logger log(dir.str("logs"), 0, Logger::Options{.out = &out, .err = &err});
  // Subscribed before the first entry, since the queue is later compared with ring[0].
  auto live = log.Subscribe();

  const std::string huge(1024 * 1024, 's');
  // 511 ASCII bytes, then a two-byte character across the 512th byte.
  const std::string accented = std::string(511, 'a') + "é" + std::string(100, 'b');
  // The limit applies to each value, not to the line. The error text is 17 + 1048576 + 1 = 1048594
  // bytes, its opening words included, so 1048082 are left out; the number is printed whole.
  log.error("insert order sync={} err={} n={}", huge, Error("Duplicate entry '" + huge + "'"), 42);
  // The accented text has 511 + 2 + 100 = 613 bytes. Cutting before the two-byte character keeps
  // 511 and leaves out 102. The last value, at exactly 512 bytes, stays uncut.
  log.info("{} | {} | {}", accented, std::string_view("curto"), std::string(512, 'c'));

  const auto ring = log.Snapshot();
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0].msg, "insert order sync=" + std::string(512, 's') + "… (1048064 bytes) err=Duplicate entry '" +
                             std::string(512 - 17, 's') + "… (1048082 bytes) n=42");
  EXPECT_EQ(ring[1].msg, std::string(511, 'a') + "… (102 bytes) | curto | " + std::string(512, 'c'));

  auto streamed = live->pop(std::chrono::milliseconds(0));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->msg, ring[0].msg);
  EXPECT_NE(err.str().find("[ERROR] " + ring[0].msg + "\n"), std::string::npos);
  const std::string file = readFile(dir.path() / "logs/sync-errors.log");
  EXPECT_TRUE(file.ends_with("| " + ring[0].msg + "\n"));
  EXPECT_LT(file.size(), 2048u);
}

TEST(LoggerSubscribers, ASlowSubscriberLosesEntriesOthersGetEverything) {
  std::ostringstream out, err;
  Logger log("", 0, Logger::Options{.out = &out, .err = &err});
  auto slow = log.Subscribe();
  auto fast = log.Subscribe();
  int fastGot = 0;
  for (int i = 0; i < 100; ++i) {
    log.info("n{}", i);
    // Taking one entry per round keeps this queue nearly empty while the slow one fills.
    if (fast->pop(std::chrono::milliseconds(0))) ++fastGot;
  }
  EXPECT_EQ(fastGot, 100);
  int slowGot = 0;
  std::string last;
  while (auto e = slow->pop(std::chrono::milliseconds(0))) {
    ++slowGot;
    last = e->msg;
  }
  // A full queue refuses the new entry instead of dropping an old one: n0 to n63 stay, n64 to n99
  // are lost, and the logging thread is not held up.
  EXPECT_EQ(slowGot, 64);
  EXPECT_EQ(last, "n63");
}

TEST(LoggerSubscribers, UnsubscribeClosesOnceAndStopsDelivery) {
  std::ostringstream out, err;
  Logger log("", 0, Logger::Options{.out = &out, .err = &err});
  auto q = log.Subscribe();
  log.info("before");
  log.Unsubscribe(q);
  EXPECT_TRUE(q->closed());
  log.Unsubscribe(q);  // a second time does nothing
  log.info("after");
  // Closing does not discard what was already queued: "before" can still be taken, and the next
  // pop finds nothing because "after" was not delivered.
  auto e = q->pop(std::chrono::milliseconds(0));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->msg, "before");
  EXPECT_FALSE(q->pop(std::chrono::milliseconds(0)).has_value());
}

TEST(LogEntryJson, CarriesTsLevelAndMsg) {
  std::ostringstream out, err;
  Logger log("", 0, Logger::Options{.out = &out, .err = &err});
  log.warn("x");
  nlohmann::json j = log.Snapshot()[0];
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["msg"], "x");
  // The fraction is optional and the zone may be Z or an offset, so the check holds in whatever
  // time zone the test runs.
  EXPECT_TRUE(std::regex_match(j["ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))")))
      << j.dump();
}

}  // namespace
}  // namespace livanto
