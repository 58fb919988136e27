/*
 * Mounts a size-limited tmpfs on a fresh temp folder, then uses up and gives back its space
 * through one ballast file. A failed mount is kept as a reason, while a failed mkdtemp throws.
 */
#include "support/full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace livanto::testing {

namespace {
constexpr const char* kBallast = "ballast";
}

FullDisk::FullDisk(std::size_t megabytes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "livanto-disk-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  const std::string opts = "size=" + std::to_string(megabytes) + "m,mode=0700";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_ = std::string("cannot mount a tmpfs (root only): ") + std::strerror(errno);
  }
}

FullDisk::~FullDisk() {
  // MNT_DETACH lets the unmount succeed while files are still open; the folder can be removed only
  // after it.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::size_t FullDisk::available() const {
  struct statvfs st{};
  if (::statvfs(path_.c_str(), &st) != 0) return 0;
  return static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
}

// Call it only when ok(): without the mount, the ballast would go to the host's own temp
// filesystem. Free space is measured again before each write, and a failed statvfs counts as 0 and
// ends the loop.
void FullDisk::fill(std::size_t leave) {
  const int fd = ::open((path_ / kBallast).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) throw std::runtime_error(std::string("ballast: ") + std::strerror(errno));
  std::vector<char> block(64 * 1024, 'b');
  for (;;) {
    const std::size_t free = available();
    if (free <= leave) break;
    const std::size_t n = std::min(block.size(), free - leave);
    const ssize_t w = ::write(fd, block.data(), n);
    if (w <= 0) break;  // ENOSPC: full to the last page
  }
  ::close(fd);
}

void FullDisk::release() {
  std::error_code ec;
  std::filesystem::remove(path_ / kBallast, ec);
}

}  // namespace livanto::testing
