/*
 * Runs the platform's file helpers against a real scratch folder and checks what reaches the disk:
 * contents, permission bits, leftover names and the exact error texts. Replacing a file is
 * exercised as two calls in order, a staged copy beside the target and then a rename over it, with
 * the target's content checked between them and after a failure. Where modes matter, a strict
 * umask is in force, so a helper that left the mode to the open or mkdir call would be caught.
 * Expected failures are provoked with real paths, such as missing folders, a full device or a
 * pipe, rather than with fakes.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/fixture_required.h"
#include "support/scratch_dir.h"

namespace livanto::platform {
namespace {

namespace fs = std::filesystem;
using livanto::testing::readFile;
using livanto::testing::ScratchDir;
using livanto::testing::writeFile;

// Sorted because directory iteration has no defined order; callers compare the whole listing, so a
// forgotten temporary file fails the test.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A umask that strips everything but the owner's bits, restored afterwards: modes
// that survive it were set on purpose, not left to the umask.
class StrictUmask {
 public:
  // The umask belongs to the whole process and can be read only by setting it, hence the swap here
  // and the swap back in the destructor.
  StrictUmask() : saved_(::umask(077)) {}
  ~StrictUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(WriteFile, AnOlderFileIsTruncatedAndTakesTheRequestedModeWhateverTheUmask) {
  ScratchDir dir;
  const std::string path = dir.file("pending-update.json");
  // Far longer than the two bytes written next, so a missing truncation would leave a tail of x's
  // behind the braces.
  writeFile(path, std::string(4096, 'x'));
  ::chmod(path.c_str(), 0666);
  StrictUmask umask;

  // Qualified on purpose: the bare name is the test helper brought in above, which hides the
  // function under test.
  ASSERT_TRUE(platform::writeFile(path, "{}", 0600).has_value());
  EXPECT_EQ(readFile(path), "{}");
  EXPECT_EQ(fileMode(path), 0600u);

  // A new file written in pieces gets the mode the umask would strip.
  const std::string exe = dir.file("merivo.new.part");
  // Under this umask a plain create would yield 0750 & ~077 = 0700, so reading back 0750 shows the
  // mode was set explicitly.
  auto w = FileWriter::create(exe, 0750);
  ASSERT_TRUE(w.has_value()) << w.error().message;
  ASSERT_TRUE(w->write("ELF").has_value());
  ASSERT_TRUE(w->write(std::string(100 * 1024, 'b')).has_value());
  ASSERT_TRUE(w->close().has_value());
  EXPECT_EQ(readFile(exe), "ELF" + std::string(100 * 1024, 'b'));
  EXPECT_EQ(fileMode(exe), 0750u);
}

TEST(WriteFile, FailuresNameTheStepAndThePath) {
  ScratchDir dir;
  auto missing = platform::writeFile(dir.str("no/such/folder/x"), "data", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + dir.str("no/such/folder/x") + ": No such file or directory");

  // This device opens normally but refuses every write as if the disk were full, which makes the
  // write step fail rather than the open.
  if (::access("/dev/full", W_OK) != 0) LIVANTO_SKIP_WITHOUT_FIXTURE("no /dev/full");
  auto full = platform::writeFile("/dev/full", "data", 0666);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message, "write /dev/full: No space left on device");
}

TEST(ReplaceFile, TheTargetHoldsTheOldContentOrTheNewOneWhole) {
  ScratchDir dir;
  const std::string target = dir.file("merivo"), source = dir.str("stage/merivo.new");
  writeFile(target, "old binary");
  writeFile(source, std::string(200 * 1024, 'n'));  // longer than one copy buffer
  StrictUmask umask;

  auto tmp = stageCopy(source, target, 0750);
  ASSERT_TRUE(tmp.has_value()) << tmp.error().message;
  // Staged beside the target, hidden, with the requested mode; the target untouched.
  EXPECT_EQ(fs::path(*tmp).parent_path(), dir.path());
  EXPECT_TRUE(fs::path(*tmp).filename().string().starts_with(".merivo."));
  EXPECT_EQ(fileMode(*tmp), 0750u);
  EXPECT_EQ(readFile(target), "old binary");

  // A reader that opened the target before the swap keeps reading the old file.
  std::ifstream before(target, std::ios::binary);
  // A rename changes which file the name points to, while the stream opened above stays on the old
  // one.
  ASSERT_TRUE(replaceFile(*tmp, target).has_value());
  std::string seen((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old binary");
  EXPECT_EQ(readFile(target), std::string(200 * 1024, 'n'));
  EXPECT_EQ(fileMode(target), 0750u);
  // The staged name is gone because the rename consumed it.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"merivo", "stage"}));
}

TEST(ReplaceFile, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  ScratchDir dir;
  const std::string target = dir.file("merivo");
  writeFile(target, "old binary");

  auto missing = stageCopy(dir.file("missing.new"), target, 0755);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + dir.file("missing.new") + ": No such file or directory");

  writeFile(dir.path() / "new", "new binary");
  // The temporary file is created in the target's own folder, so a missing folder already fails at
  // staging, before any rename.
  auto noFolder = stageCopy(dir.file("new"), dir.str("gone/merivo"), 0755);
  ASSERT_FALSE(noFolder.has_value());
  EXPECT_EQ(noFolder.error().message, "create temp beside " + dir.str("gone/merivo") + ": No such file or directory");

  auto tmp = stageCopy(dir.file("new"), target, 0755);
  ASSERT_TRUE(tmp.has_value());
  auto r = replaceFile(*tmp, dir.str("gone/merivo"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "rename over " + dir.str("gone/merivo") + ": No such file or directory");
  EXPECT_EQ(readFile(*tmp), "new binary");  // kept for the caller to retry or remove
  // Removed by hand, so the listing below shows just what the failed calls left behind.
  fs::remove(*tmp);

  EXPECT_EQ(readFile(target), "old binary");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"merivo", "new"}));
}

TEST(CreateFileDurably, CreatesWithItsModeAndNeverReplacesATakenName) {
  ScratchDir dir;
  const std::string key = dir.file("encryption.key");
  {
    StrictUmask umask;
    ASSERT_TRUE(createFileDurably(key, "first", 0640).has_value());
  }
  EXPECT_EQ(readFile(key), "first");
  EXPECT_EQ(fileMode(key), 0640u);

  // Differs in both content and mode; the caller can tell a taken name from other failures by the
  // error kind.
  auto again = createFileDurably(key, "second", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(kErrFileExists));
  EXPECT_EQ(readFile(key), "first");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"encryption.key"}));

  // The caller names the file: the failure is the system's reason alone.
  auto noFolder = createFileDurably(dir.str("gone/encryption.key"), "x", 0600);
  ASSERT_FALSE(noFolder.has_value());
  EXPECT_EQ(noFolder.error().message, "No such file or directory");
}

TEST(CreateDirectories, NewFoldersGetTheModeExistingOnesKeepTheirs) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "kept");
  fs::permissions(dir.path() / "kept", fs::perms(0700));
  {
    StrictUmask umask;
    ASSERT_TRUE(createDirectories(dir.str("kept/a/b"), 0755).has_value());
    // Asks for another mode, yet a/b must still read 0755 below: success on an existing folder
    // changes nothing.
    ASSERT_TRUE(createDirectories(dir.str("kept/a/b"), 0700).has_value());  // already there
  }
  EXPECT_EQ(fileMode(dir.str("kept")), 0700u);
  EXPECT_EQ(fileMode(dir.str("kept/a")), 0755u);
  EXPECT_EQ(fileMode(dir.str("kept/a/b")), 0755u);

  writeFile(dir.path() / "plain", "x");
  auto blocked = createDirectories(dir.str("plain/sub"), 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message, "mkdir " + dir.str("plain/sub") + ": Not a directory");
  // Here the path itself exists as a file, so the lower-case text is the helper's own, unlike the
  // system's wording above.
  auto isFile = createDirectories(dir.str("plain"), 0755);
  ASSERT_FALSE(isFile.has_value());
  EXPECT_EQ(isFile.error().message, "mkdir " + dir.str("plain") + ": not a directory");
}

TEST(ReadFile, ReportsTheStepThatFailed) {
  ScratchDir dir;
  writeFile(dir.path() / "k", "text\n");
  EXPECT_EQ(platform::readFile(dir.file("k")).value(), "text\n");
  auto missing = platform::readFile(dir.file("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + dir.file("none") + ": No such file or directory");
  // A folder can be opened for reading on Linux; it is the read that fails, so the message names
  // that step.
  auto folder = platform::readFile(dir.str());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message, "read " + dir.str() + ": Is a directory");
  EXPECT_EQ(fileMode(dir.file("none")), std::nullopt);
}

TEST(ReadFileNonBlocking, ReadsWholeFilesAndTellsMissingFromTooLarge) {
  ScratchDir dir;
  writeFile(dir.path() / "ten", "0123456789");
  writeFile(dir.path() / "empty", "");
  struct Case {
    std::string path;
    std::string content;       // when it reads
    // Decides which outcome is expected, since empty content is also a valid result for the empty
    // file.
    std::string_view kind;     // when it fails
  };
  const Case cases[] = {
      {dir.file("ten"), "0123456789", {}},
      {dir.file("empty"), "", {}},
      {dir.file("none"), {}, kErrNoSuchFile},
      {dir.str("ten/below"), {}, kErrNoSuchFile},  // a file where a folder should be
      {dir.file("eleven"), {}, kErrFileTooLarge},
  };
  // Written after the table, which holds just its path. With the limit of 10 used below, ten bytes
  // still read and eleven are too large.
  writeFile(dir.path() / "eleven", "0123456789A");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = readFileNonBlocking(c.path, 10);
    if (c.kind.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.content);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is(c.kind)) << r.error().message;
    }
  }
}

// An ordinary open of a pipe for reading waits until a writer appears, so a blocking open would
// hang this test instead of failing it.
TEST(ReadFileNonBlocking, AFifoWithoutWriterReadsAsEmptyAtOnce) {
  ScratchDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = readFileNonBlocking(fifo, 1024);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, "");
}

}  // namespace
}  // namespace livanto::platform
