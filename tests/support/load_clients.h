#pragma once
// Many plain loopback clients at once, for load and abuse runs against the admin
// listener (tests and benchmarks): raw sockets held open without threads, and
// what the kernel reports of this process (resident memory, thread count).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace livanto::testing {

// An open TCP connection to 127.0.0.1:port, closed with the object.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port);
  ~RawConnection();
  RawConnection(RawConnection&& o) noexcept;
  RawConnection& operator=(RawConnection&&) = delete;
  RawConnection(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool sendAll(const std::string& bytes);
  // Reads until `needle` has arrived (true), the peer closed or `limit` passed.
  bool readUntil(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until the peer closes (true) or `limit` passes.
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& received() const { return got_; }
  // The status code of the answer received so far (0 before its status line).
  int status() const;

 private:
  int fd_ = -1;
  std::string got_;
};

// "GET target HTTP/1.1" with Host 127.0.0.1, keep-alive.
std::string getRequest(const std::string& target);
// A browser's WebSocket upgrade request for `target`, for answers a WebSocket
// client does not show (a refusal's status and body).
std::string upgradeRequest(const std::string& target = "/api/v1/ws");

// `n` connections that send nothing.
std::vector<RawConnection> openIdle(unsigned short port, std::size_t n);

// `n` connections that each send the head of a GET a byte every `every` and never
// finish it, until the server has closed every one or `limit` has passed. For
// each, how long after its first byte the server closed it; nullopt when it was
// still open at `limit` (or could not be opened).
std::vector<std::optional<std::chrono::milliseconds>> trickleHeads(unsigned short port, std::size_t n,
                                                                   std::chrono::milliseconds every,
                                                                   std::chrono::milliseconds limit);

// Raises this process's soft limit of open files to `wanted` where its hard limit
// allows (a plain user's shell starts at 1024); false when it cannot reach it.
bool raiseOpenFileLimit(std::size_t wanted);

// VmRSS and Threads of this process, from /proc/self/status.
std::size_t residentBytes();
int threadCount();

}  // namespace livanto::testing
