#pragma once
// Runs a program as a child process with its own environment and working folder,
// its standard output and error captured apart. For tests of the built executable.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace livanto::testing {

struct ProcessResult {
  int exitCode = -1;  // 128+N when killed by signal N
  std::string out;
  std::string err;
};

struct ProcessSpec {
  std::vector<std::string> argv;
  std::string workDir;
  // The child's environment: the parent's, without `unset`, plus `set`.
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
};

// Runs to the end (killed after `limit`).
ProcessResult runProcess(const ProcessSpec& spec, std::chrono::seconds limit = std::chrono::seconds(60));

// A running child whose output is read as it comes.
class ChildProcess {
 public:
  explicit ChildProcess(const ProcessSpec& spec);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // Reads output until `pred(out, err)` holds or `limit` passes; true when it held.
  bool waitOutput(const std::function<bool(const std::string&, const std::string&)>& pred,
                  std::chrono::milliseconds limit);
  void signal(int sig);
  // Reads the rest of the output and reaps the child (killed after `limit`).
  ProcessResult wait(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  bool pump(int timeoutMs);
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
};

// Reads the output of an agent started with "--port <port>" until it says it
// listens there and a connection is accepted; "" then, else what went wrong.
std::string waitAgentListening(ChildProcess& agent, unsigned short port);

}  // namespace livanto::testing
