#pragma once
// A size-rotated append-only file: when a write would take the file past
// `maxBytes`, the file is moved to "<stem>-<UTC yyyy-mm-ddTHH-MM-SS.mmm><ext>",
// that backup is gzip-compressed (".gz" added), at most `maxBackups` backups are
// kept and backups older than `maxAgeDays` are deleted. The file is opened at the
// first write. Writes and rotations are serialised internally; a failed write is
// reported to the caller and loses only that line.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace livanto {

class RotatingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `now` names the backups and judges their age; tests inject one.
  RotatingFile(std::string path, std::size_t maxBytes, int maxBackups, int maxAgeDays, Clock now = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Result<> write(std::string_view data);
  const std::string& path() const { return path_; }

 private:
  Result<> openLocked();
  void closeLocked();
  Result<> rotateLocked();
  void pruneLocked();
  std::string backupNameLocked(std::chrono::system_clock::time_point t);

  std::string path_;
  std::size_t maxBytes_;
  int maxBackups_;
  int maxAgeDays_;
  Clock now_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
  // The stamp of this file's newest backup: the next one is named after it.
  std::chrono::system_clock::time_point lastBackup_{};
};

}  // namespace livanto
