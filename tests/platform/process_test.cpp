/*
 * Exercises the process helpers on the running Linux process itself, with real children, threads
 * and environment variables. Nothing is replaced by a fake, so memory and thread tests compare
 * readings taken before and after a known change instead of fixed numbers. Tests also undo what
 * they change: variables are restored or unset, the waiting thread is joined and the detached
 * child is killed and reaped.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <sstream>

#include "support/scratch_dir.h"

namespace livanto::platform {
namespace {

using livanto::testing::readFile;
using livanto::testing::ScratchDir;

// Field 6 of /proc/<pid>/stat: the session id.
long sessionOf(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in field 2 may itself hold spaces or ')', so parsing starts two characters
  // past the last ')': "42 (a b) S 1 42 42" leaves "S 1 42 42".
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid, pgrp, session;
  in >> state >> ppid >> pgrp >> session;
  return session;
}

TEST(ExecutablePath, IsTheRunningTestBinary) {
  auto p = executablePath();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(std::filesystem::path(*p).is_absolute());
  EXPECT_EQ(std::filesystem::path(*p).filename(), "test_platform");
  EXPECT_EQ(kExeSuffix, "");
}

TEST(Interactive, IsTheAbsenceOfTheServiceManagersInvocationId) {
  const char* saved = std::getenv("INVOCATION_ID");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  ::setenv("INVOCATION_ID", "0123abcd", 1);
  EXPECT_FALSE(isInteractive());
  ::unsetenv("INVOCATION_ID");
  EXPECT_TRUE(isInteractive());
  if (saved) ::setenv("INVOCATION_ID", keep.c_str(), 1);
}

TEST(Environment, SetIfUnsetKeepsAPresentValueEvenWhenEmpty) {
  ::unsetenv("LIVANTO_TEST_VAR");
  setEnvIfUnset("LIVANTO_TEST_VAR", "from file");
  EXPECT_STREQ(std::getenv("LIVANTO_TEST_VAR"), "from file");
  setEnvIfUnset("LIVANTO_TEST_VAR", "again");
  EXPECT_STREQ(std::getenv("LIVANTO_TEST_VAR"), "from file");
  ::setenv("LIVANTO_TEST_VAR", "", 1);
  setEnvIfUnset("LIVANTO_TEST_VAR", "again");
  EXPECT_STREQ(std::getenv("LIVANTO_TEST_VAR"), "");
  ::unsetenv("LIVANTO_TEST_VAR");
}

TEST(ProcessMemory, ResidentAndHeapGrowWithTouchedMemory) {
  constexpr std::size_t kBlock = 64u << 20;
  const auto rssBefore = residentBytes();
  ASSERT_TRUE(rssBefore.has_value());
  EXPECT_GT(*rssBefore, 0u);
  const auto heapBefore = heapInUseBytes();
  {
    std::vector<char> block(kBlock, 'x');  // written, so it is resident
    const auto rssAfter = residentBytes();
    ASSERT_TRUE(rssAfter.has_value());
    // Half the block is enough here, since other pages of the process may leave memory between the
    // readings. The heap figure counts allocated bytes and can be held to the full 64 MiB.
    EXPECT_GE(*rssAfter, *rssBefore + kBlock / 2);
    EXPECT_GE(heapInUseBytes(), heapBefore + kBlock);
    EXPECT_EQ(block[kBlock - 1], 'x');
  }
  EXPECT_LT(heapInUseBytes(), heapBefore + kBlock);
}

TEST(ProcessThreads, CountsAThreadWhileItRuns) {
  const int before = liveThreads();
  EXPECT_GE(before, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  });
  // The thread cannot end before done is set, so the count holds whether or not it has reached the
  // wait.
  EXPECT_EQ(liveThreads(), before + 1);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_one();
  t.join();
}

TEST(RunCommand, CapturesOutputAndExitCodeWithoutAShell) {
  // A shell would split the first argument at ';' and expand the second.
  auto r = runCommand({"/bin/echo", "a;b", "$HOME"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output, "a;b $HOME\n");
  // A nonzero exit status is still a result; an error means that the command could not be started.
  auto f = runCommand({"false"});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->exitCode, 1);
  auto missing = runCommand({"/nonexistent/systemctl"});
  EXPECT_FALSE(missing.has_value());
}

TEST(StartDetached, RunsInASessionOfItsOwnInTheGivenFolder) {
  ScratchDir dir;
  // exec puts sleep in the shell's place under the same pid, so the kill below ends it and leaves
  // no orphan.
  auto pid = startDetached({"/bin/sh", "-c", "pwd > where.txt; exec sleep 30"}, dir.str());
  ASSERT_TRUE(pid.has_value());
  // The child is ours until it is reaped, so its /proc entry can be read now.
  EXPECT_EQ(sessionOf(*pid), *pid);
  EXPECT_NE(sessionOf(*pid), sessionOf(::getpid()));
  // Waits up to 200 times 10 ms, two seconds. The shell creates the file before pwd writes to it,
  // so the loop tests for content and not for existence.
  for (int i = 0; i < 200 && readFile(dir.path() / "where.txt").empty(); ++i) ::usleep(10000);
  EXPECT_EQ(readFile(dir.path() / "where.txt"), dir.str() + "\n");
  ::kill(*pid, SIGKILL);
  int st;
  ::waitpid(*pid, &st, 0);
  EXPECT_FALSE(startDetached({"/nonexistent/applier"}, dir.str()).has_value());
}

}  // namespace
}  // namespace livanto::platform
