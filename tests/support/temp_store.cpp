/*
 * Keeps a SQLite store in a folder of its own, named by process id and a counter. The constructor
 * opens it through reopen, which a test can call again to get the same file with its data.
 */
#include "support/temp_store.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace livanto::testsupport {

TempStore::TempStore() : TempStore(std::filesystem::temp_directory_path()) {}

TempStore::TempStore(const std::filesystem::path& parent) {
  static std::atomic<int> n{0};
  dir_ = parent / ("livanto-store-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  // Clears what an earlier process with the same pid may have left.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  path_ = (dir_ / "merivo.db").string();
  logger_ = std::make_unique<Logger>("", 0, Logger::Options{.out = &out_, .err = &out_});
  reopen();
}

TempStore::~TempStore() {
  // The store is closed before its files are removed.
  store_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TempStore::reopen() {
  // References got from store() end here; if opening then fails, store_ stays null.
  store_.reset();
  auto s = InitDatabase(path_, *logger_);
  if (!s) throw std::runtime_error("test store: " + s.error().message);
  store_ = std::move(*s);
}

bool TempStore::logged(const std::string& msg) const {
  for (const auto& e : logger_->Snapshot())
    if (e.msg == msg) return true;
  return false;
}

}  // namespace livanto::testsupport
