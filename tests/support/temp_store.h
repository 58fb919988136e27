#pragma once
// A real SQLite store with the full start-up schema in a temporary folder of its
// own, and a logger whose lines the test can read back. Removed when destroyed.
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "base/logger.h"
#include "store/store.h"

namespace livanto::testsupport {

class TempStore {
 public:
  TempStore();
  // The folder under `parent` instead of the system's temporary folder (a
  // filesystem of the test's own, such as a FullDisk).
  explicit TempStore(const std::filesystem::path& parent);
  ~TempStore();

  Store& store() { return *store_; }
  Logger& logger() { return *logger_; }
  const std::string& path() const { return path_; }
  // Everything the logger printed so far.
  std::string logText() const { return out_.str(); }
  // True when some logged message (at any level) equals `msg`.
  bool logged(const std::string& msg) const;
  // Opens the same file again, as a restart would (the old handle is closed first).
  void reopen();

 private:
  std::filesystem::path dir_;
  std::string path_;
  std::ostringstream out_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<Store> store_;
};

}  // namespace livanto::testsupport
