#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <cstdio>

extern char** environ;
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator statistics (sanitizer/allocator_interface.h,
// which GCC does not install).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace livanto::platform {
namespace {

std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The number after "<field>:" in /proc/self/status ("VmRSS:   10240 kB" gives
// 10240), or nullopt when the field is missing or unreadable.
std::optional<std::uint64_t> statusField(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() <= field.size() || !line.starts_with(field) || line[field.size()] != ':') continue;
    try {
      return std::stoull(line.substr(field.size() + 1));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// posix_spawn file actions and attributes released on every path.
struct Spawn {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  Spawn() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::optional<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p.string();
}

bool isInteractive() { return std::getenv("INVOCATION_ID") == nullptr; }

void setEnvIfUnset(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 0); }

std::optional<std::uint64_t> residentBytes() {
  auto kib = statusField("VmRSS");
  if (!kib) return std::nullopt;
  return *kib * 1024;
}

std::uint64_t heapInUseBytes() {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator stands in for glibc's, whose mallinfo2 then
  // counts nothing; this is the same figure from the allocator in use.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<std::uint64_t>(mi.uordblks) + static_cast<std::uint64_t>(mi.hblkhd);
#endif
}

void boundFreeMemory() {
#if !defined(__SANITIZE_ADDRESS__)
  // Set, the two thresholds stop moving: glibc otherwise raises them each time a
  // large block is freed, up to 32 and 64 MiB, and every thread's arena then
  // keeps that much freed memory on top of its heap.
  ::mallopt(M_MMAP_THRESHOLD, kAllocatorThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kAllocatorThresholdBytes);
#endif
}

void releaseFreeMemory() {
#if !defined(__SANITIZE_ADDRESS__)
  ::malloc_trim(0);
#endif
}

int liveThreads() {
  auto n = statusField("Threads");
  return n ? std::max(1, static_cast<int>(*n)) : 1;
}

void exitImmediately(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

Result<int> startDetached(const std::vector<std::string>& argv, const std::string& workDir) {
  if (argv.empty()) return fail("startDetached: no program");
  Spawn s;
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&s.fa, workDir.c_str());
  // A new session: the child leaves our process group and controlling terminal,
  // so stopping this process (or the service unit's group) does not stop it.
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  auto args = cArgs(argv);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &s.fa, &s.attr, args.data(), environ);
  if (rc != 0) return fail(errorf("start {}: {}", argv[0], std::strerror(rc)));
  return static_cast<int>(pid);
}

Result<CommandOutput> runCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("runCommand: no program");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", std::strerror(errno)));
  Spawn s;
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&s.fa, fds[1], 2);
  auto args = cArgs(argv);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &s.fa, &s.attr, args.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(errorf("exec: {}: {}", argv[0], std::strerror(rc)));
  }
  CommandOutput out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errorf("wait {}: {}", argv[0], std::strerror(errno)));
  }
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

}  // namespace livanto::platform
