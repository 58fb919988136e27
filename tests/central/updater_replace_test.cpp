/*
 * Checks how a staged executable takes the place of an installed one inside a scratch directory.
 * On success the target holds the new content and the previous file stays beside it with the
 * suffix ".old"; on failure the target keeps its content. The pauses between tries go through an
 * injected sleep that records them and can change the files meanwhile, so the retry cases run
 * without really waiting.
 */
#include "central/updater_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/logger.h"
#include "support/scratch_dir.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

class ReplaceBinaryTest : public ::testing::Test {
 protected:
  ReplaceOptions counting() {
    ReplaceOptions o;
    o.sleep = [this](std::chrono::milliseconds d) {
      // Recorded before the hook runs, so the hook sees 1 at the first wait.
      waits.push_back(d);
      if (onWait) onWait(static_cast<int>(waits.size()));
    };
    return o;
  }
  // Lists everything in the application directory, so a temporary file left behind shows up in the
  // comparison. It is sorted because directory iteration has no fixed order.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path() / "app")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir dir;
  std::ostringstream out, err;
  Logger log{"", 0, Logger::Options{.out = &out, .err = &err}};
  std::vector<std::chrono::milliseconds> waits;
  std::function<void(int)> onWait;
};

TEST_F(ReplaceBinaryTest, SwapsInTheNewExecutableAndKeepsTheOldOne) {
  const fs::path target = dir.path() / "app/merivo", source = dir.path() / "stage/merivo.new";
  writeFile(target, "old binary");
  ::chmod(target.c_str(), 0750);
  writeFile(source, "new binary");
  ::chmod(source.c_str(), 0700);
  auto r = ReplaceBinary(log, target.string(), source.string(), counting());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(readFile(target), "new binary");
  EXPECT_EQ(readFile(target.string() + ".old"), "old binary");
  struct stat st{};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);  // the installed file's mode, not the staged one's
  EXPECT_EQ(entries(), (std::vector<std::string>{"merivo", "merivo.old"}));
  EXPECT_TRUE(waits.empty());
  ASSERT_EQ(log.Snapshot().size(), 1u);
  EXPECT_EQ(log.Snapshot()[0].msg, "[Updater/apply] binário substituído (" + target.string() + ")");

  // A second update replaces the kept copy with the one just retired.
  writeFile(source, "newer binary");
  ASSERT_TRUE(ReplaceBinary(log, target.string(), source.string(), counting()).has_value());
  EXPECT_EQ(readFile(target), "newer binary");
  EXPECT_EQ(readFile(target.string() + ".old"), "new binary");
}

TEST_F(ReplaceBinaryTest, GivesUpAfterThirtyTriesOneSecondApartLeavingTheTargetWhole) {
  const fs::path target = dir.path() / "app/merivo";
  writeFile(target, "old binary");
  // The source never appears, so the tries run out and the error carries the reason why it could
  // not be opened.
  auto r = ReplaceBinary(log, target.string(), dir.str("missing/merivo.new"), counting());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "não foi possível substituir o binário após retries: open " +
                                   dir.str("missing/merivo.new") + ": No such file or directory");
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(30, std::chrono::milliseconds(1000)));
  EXPECT_EQ(readFile(target), "old binary");
  // No ".old" copy either: a run that cannot read its source must leave no trace beside the
  // target.
  EXPECT_EQ(entries(), (std::vector<std::string>{"merivo"}));
}

TEST_F(ReplaceBinaryTest, SucceedsAtTheFirstTryAfterTheObstacleGoes) {
  const fs::path target = dir.path() / "app/merivo", source = dir.path() / "stage/merivo.new";
  writeFile(target, "old binary");
  // The source is missing until the third wait. Three waits are recorded, and the try after the
  // third succeeds without a further pause.
  onWait = [&](int n) {
    if (n == 3) writeFile(source, "new binary");
  };
  ASSERT_TRUE(ReplaceBinary(log, target.string(), source.string(), counting()).has_value());
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_EQ(readFile(target), "new binary");
}

TEST_F(ReplaceBinaryTest, InstallsWhereNoExecutableWasYet) {
  const fs::path target = dir.path() / "app/merivo", source = dir.path() / "stage/merivo.new";
  // No old binary is written in this case, so the directory has to be made by hand.
  fs::create_directories(target.parent_path());
  writeFile(source, "new binary");
  ASSERT_TRUE(ReplaceBinary(log, target.string(), source.string(), counting()).has_value());
  EXPECT_EQ(entries(), (std::vector<std::string>{"merivo"}));
  struct stat st{};
  ::stat(target.c_str(), &st);
  // There is no installed file whose mode could be carried over, so the result gets 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace livanto
