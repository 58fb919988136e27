/*
 * Starts a program with two pipes for its output and collects what it writes until it ends or a
 * limit passes. The constructor builds the environment and spawns; after that pump is the one
 * place that reads, and waitOutput and wait are loops around it. The text gathers in out_ and err_
 * and is never dropped, so a predicate sees the output from its start. A descriptor of -1 means
 * that stream has ended.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/http_test_client.h"

extern char** environ;

namespace livanto::testing {

ChildProcess::ChildProcess(const ProcessSpec& spec) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Only the first equals sign splits, so "A=b=c" becomes the name A with the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removing comes before setting, so a name in both lists ends up with the value from set.
  for (const auto& k : spec.unset) env.erase(k);
  for (const auto& [k, v] : spec.set) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // The pointers lead into the strings themselves, so they are taken only once envStrings has
  // stopped growing; a reallocation would leave them dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int o[2], e[2];
  // With O_CLOEXEC the child keeps just the copies made by dup2 on 1 and 2, and no stray write end
  // holds a pipe open.
  if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  if (!spec.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.workDir.c_str());
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv must not be empty and its first entry must be a path
  // to the program.
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  // The write ends are closed next in the parent too; while it held one, pump would never see the
  // end of that stream.
  posix_spawn_file_actions_destroy(&fa);
  ::close(o[1]);
  ::close(e[1]);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) {
    ::close(o[0]);
    ::close(e[0]);
    throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  }
  pid_ = pid;
  outFd_ = o[0];
  errFd_ = e[0];
}

ChildProcess::~ChildProcess() {
  // A child nobody waited for is killed and reaped here, so it neither outlives the test nor stays
  // a zombie.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// One round of reading; false once both streams are at their end.
bool ChildProcess::pump(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  // A timeout or an interrupted poll still returns true, because the streams are open; the callers
  // watch their own deadlines.
  if (::poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    std::string& dst = fds[i].fd == outFd_ ? out_ : err_;
    if (r > 0) {
      dst.append(buf, static_cast<std::size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      // End of file and any read error but EINTR close the stream, and later rounds leave it out.
      if (fds[i].fd == outFd_) {
        ::close(outFd_);
        outFd_ = -1;
      } else {
        ::close(errFd_);
        errFd_ = -1;
      }
    }
  }
  return true;
}

bool ChildProcess::waitOutput(const std::function<bool(const std::string&, const std::string&)>& pred,
                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate is tried before the first read, so text already collected can satisfy it at
  // once.
  while (!pred(out_, err_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(50)) return pred(out_, err_);
  }
  return true;
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

ProcessResult ChildProcess::wait(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Output is drained before waitpid, since a child blocked on a full pipe would never exit. The
  // loop ends when both streams close, so a grandchild that keeps them open can hold it until the
  // limit.
  while (pump(50)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      break;
    }
  }
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // Keeps the destructor from signalling a pid the system may have given to another process.
  reaped_ = true;
  ProcessResult r;
  // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = out_;
  r.err = err_;
  return r;
}

ProcessResult runProcess(const ProcessSpec& spec, std::chrono::seconds limit) {
  ChildProcess c(spec);
  return c.wait(limit);
}

std::string waitAgentListening(ChildProcess& agent, unsigned short port) {
  using namespace std::chrono_literals;
  const std::string listening = "[svc] HTTP listening em 127.0.0.1:" + std::to_string(port);
  if (!agent.waitOutput([&](const std::string& out, const std::string&) { return out.find(listening) != std::string::npos; },
                        60s))
    return "agent did not start listening";
  // The line comes just before the listener binds: connect once it accepts,
  // reading the agent's output meanwhile (it must never block on a full pipe).
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    try {
      // Getting past the constructor is the whole check; an exception means another try until the
      // 30 seconds are over.
      HttpTestClient probe(port);
      return "";
    } catch (const std::exception& e) {
      if (std::chrono::steady_clock::now() > until) return std::string("agent does not accept connections: ") + e.what();
      (void)agent.waitOutput([](const std::string&, const std::string&) { return false; }, 50ms);
    }
  }
}

}  // namespace livanto::testing
