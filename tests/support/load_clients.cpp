/*
 * Drives many loopback sockets from one thread and reads this process's own figures from the
 * kernel. A RawConnection owns its descriptor and gathers all it receives in got_, which
 * readUntil(), waitClosed() and status() share and which is not emptied between answers. Both
 * waits run through readWhile(), which holds one deadline over many short reads. openIdle() builds
 * the sockets that trickleHeads() then feeds byte by byte.
 */
#include "support/load_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace livanto::testing {

// Failure does not throw: fd_ stays or becomes -1, and callers must ask ok() before using the
// connection.
RawConnection::RawConnection(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // Marks the descriptor as gone, so the destructor does not close the same number again after
    // it may have been reused.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, so exactly one object closes it.
RawConnection::RawConnection(RawConnection&& o) noexcept : fd_(o.fd_), got_(std::move(o.got_)) { o.fd_ = -1; }

bool RawConnection::sendAll(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; without it SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// One read within `limit`: bytes read, 0 at the peer's close, -1 when nothing came.
ssize_t readSome(int fd, std::string& into, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  // A receive error, such as a reset, counts as the peer's close; -1 is kept for "nothing came".
  return n < 0 ? 0 : n;
}

// `limit` covers the whole wait, not each read: with 10 s allowed and bytes arriving after 4 s,
// the next poll gets at most 6 s. done() is tested before the clock, so text already in `got` is
// enough even when no time is left.
template <class Done>
bool readWhile(int fd, std::string& got, std::chrono::milliseconds limit, Done done, bool wantClose) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const ssize_t n = readSome(fd, got, left);
    // The end of the stream is success for waitClosed() and failure for readUntil().
    if (n == 0) return wantClose;
    if (n < 0) return false;
  }
  return true;
}

}  // namespace

// Searches everything received so far, so a needle split over two reads is found, and one from an
// earlier answer matches at once.
bool RawConnection::readUntil(const std::string& needle, std::chrono::milliseconds limit) {
  return readWhile(fd_, got_, limit, [&] { return got_.find(needle) != std::string::npos; }, false);
}

bool RawConnection::waitClosed(std::chrono::milliseconds limit) {
  return readWhile(fd_, got_, limit, [] { return false; }, true);
}

int RawConnection::status() const {
  // "HTTP/1.1 200" is 12 characters long and its code starts at offset 9; atoi stops at the space
  // after it. With several answers received, the first one's code is returned.
  if (got_.size() < 12 || got_.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(got_.c_str() + 9);
}

std::string getRequest(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string upgradeRequest(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::vector<RawConnection> openIdle(unsigned short port, std::size_t n) {
  std::vector<RawConnection> out;
  out.reserve(n);
  // A connection that fails still takes its place, so the result has n entries and callers check
  // ok() on each.
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(port);
  return out;
}

std::vector<std::optional<std::chrono::milliseconds>> trickleHeads(unsigned short port, std::size_t n,
                                                                   std::chrono::milliseconds every,
                                                                   std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // There is no closing blank line here, and the 'x' bytes sent afterwards only lengthen the
  // X-Slow value, so the head stays unfinished.
  const std::string head = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::vector<RawConnection> conns = openIdle(port, n);
  std::vector<std::optional<std::chrono::milliseconds>> closedAfter(n);
  std::vector<bool> open(n);
  std::size_t left = 0;
  // Stores each connection's state and counts the open ones in the same step.
  for (std::size_t i = 0; i < n; ++i) left += (open[i] = conns[i].ok());
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (left > 0 && Clock::now() - start < limit) {
    const char byte = sent < head.size() ? head[sent] : 'x';
    ++sent;
    for (std::size_t i = 0; i < n; ++i) {
      if (!open[i]) continue;
      if (conns[i].waitClosed(std::chrono::milliseconds(0)) || !conns[i].sendAll(std::string(1, byte))) {
        open[i] = false;
        --left;
        closedAfter[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      }
    }
    std::this_thread::sleep_for(every);
  }
  return closedAfter;
}

namespace {

// `key` includes the colon; atol skips the blanks after it and stops at the unit. "VmRSS:   5120
// kB" gives 5120, which residentBytes() multiplies by 1024.
long statusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  return -1;
}

}  // namespace

std::size_t residentBytes() { return static_cast<std::size_t>(statusField("VmRSS:")) * 1024; }

bool raiseOpenFileLimit(std::size_t wanted) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur != RLIM_INFINITY && l.rlim_cur < wanted) {
    // The soft limit may not pass the hard one. Wanting 5000 with a hard limit of 4096 sets 4096
    // and then returns false, though the limit did go up.
    l.rlim_cur = l.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, l.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  }
  return l.rlim_cur == RLIM_INFINITY || l.rlim_cur >= wanted;
}

int threadCount() { return static_cast<int>(statusField("Threads:")); }

}  // namespace livanto::testing
