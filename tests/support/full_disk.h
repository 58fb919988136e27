#pragma once
// A filesystem of the test's own that it can fill to the last byte and free
// again: a tmpfs mounted on a fresh folder, so a store on it meets the real
// ENOSPC of a full disk (SQLite's SQLITE_FULL), not a simulation. Mounting needs
// root (CAP_SYS_ADMIN); ok() says whether it worked. Unmounted, with everything
// on it, when the object goes.
#include <cstddef>
#include <filesystem>
#include <string>

namespace livanto::testing {

class FullDisk {
 public:
  explicit FullDisk(std::size_t megabytes);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool ok() const { return mounted_; }
  // Why the mount failed, for the skip message.
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return path_; }

  // Writes a ballast file until the filesystem has no byte left but `leave`.
  void fill(std::size_t leave = 0);
  // Removes the ballast: the space is there again.
  void release();
  // Bytes still free.
  std::size_t available() const;

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace livanto::testing
