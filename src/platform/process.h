#pragma once
// The process-level part of the Linux layer: where the running executable lives,
// whether the process was started by the service manager, its environment and
// memory, starting a detached child, and running a command with a fixed argument
// list (never through a shell).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace livanto::platform {

// Executables carry no suffix here; the system's file names keep their stems
// ("merivo", "merivo.new", "livanto-applier").
inline constexpr std::string_view kExeSuffix = "";

// The absolute path of the running executable (/proc/self/exe), or nullopt when
// it cannot be read.
std::optional<std::string> executablePath();

// True when the process was not started by systemd: the service manager sets
// INVOCATION_ID for every unit it runs.
bool isInteractive();

// Sets the environment variable `name` to `value` unless it is present (even empty).
void setEnvIfUnset(const std::string& name, const std::string& value);

// The memory the process holds in RAM (VmRSS of /proc/self/status), or nullopt
// when it cannot be read.
std::optional<std::uint64_t> residentBytes();

// The bytes the allocator has handed out and not taken back (the heap in use).
std::uint64_t heapInUseBytes();

// Blocks of this size or more are mapped on their own, and an arena gives back
// the free memory on top of its heap beyond this size.
inline constexpr int kAllocatorThresholdBytes = 128 * 1024;

// For the start of the agent's process: the allocator keeps at most
// kAllocatorThresholdBytes of freed memory on top of each arena and maps large
// blocks on their own, so memory a burst of requests or a large batch took goes
// back to the system when it is freed.
void boundFreeMemory();

// Gives the pages of freed memory back to the system, in every allocator arena
// (malloc_trim): after a burst of many threads, what they freed would otherwise
// stay in the process, each thread having had an arena of its own. Costs a walk
// of the free memory; for the end of a burst, not for every request.
void releaseFreeMemory();

// Threads alive in the process, at least 1.
int liveThreads();

// Ends the process at once with `code`, after flushing the standard streams: no
// destructor of a static object runs (threads that may still use them live on
// until the end).
[[noreturn]] void exitImmediately(int code);

// Starts `argv[0]` (an absolute path) with `argv` as its arguments in a session of
// its own (setsid), with `workDir` as its working folder and standard streams on
// /dev/null, so it outlives this process and receives none of its signals. The
// child is not waited for. Returns the child's pid.
Result<int> startDetached(const std::vector<std::string>& argv, const std::string& workDir);

struct CommandOutput {
  int exitCode = 0;     // the exit status; 128+N when killed by signal N
  std::string output;   // standard output and standard error together
};

// Runs a command and waits for it; the exit code is not judged here. Fails only
// when the command could not be started.
Result<CommandOutput> runCommand(const std::vector<std::string>& argv);

}  // namespace livanto::platform
