/*
 * Appends data to a file that is opened on the first write, keeping a running count of its size.
 * write holds mu_ for the whole call, so writes from several threads do not interleave, and the
 * helpers it calls rely on that lock.
 */
#include "host/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace livanto {

RotatingFile::RotatingFile(std::string path, std::size_t maxBytes, int maxBackups, int maxAgeDays)
    : path_(std::move(path)), maxBytes_(maxBytes), maxBackups_(maxBackups), maxAgeDays_(maxAgeDays) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> RotatingFile::openLocked() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return fail(errorf("open {}: {}", path_, std::strerror(errno)));
  struct stat st{};
  // Existing content is kept, so the count starts at the file's present length, or at 0 when fstat
  // fails.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return {};
}

Result<> RotatingFile::rotateLocked() { return {}; }
void RotatingFile::pruneLocked() {}

Result<> RotatingFile::write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (data.size() > maxBytes_) return fail(errorf("write length {} exceeds maximum file size {}", data.size(), maxBytes_));
  if (fd_ < 0) {
    if (auto r = openLocked(); !r) return r;
  }
  if (size_ + data.size() > maxBytes_) {
    if (auto r = rotateLocked(); !r) return r;
  }
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // The system may accept only part of the data, so the loop goes on with the rest. If a later
    // round fails, the bytes already written stay in the file and in size_.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("write {}: {}", path_, std::strerror(errno)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace livanto
