#include "store/wal_checkpointer.h"

#include <sqlite3.h>

#include <chrono>

#include <SQLiteCpp/Database.h>

namespace livanto {

WalCheckpointer::WalCheckpointer(const std::string& path, sqlite3* writer, int pages)
    : db_(std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX)),
      writer_(writer),
      pages_(pages),
      thread_([this](std::stop_token st) { run(st); }) {
  // A connection opens the file, and learns it is in WAL mode, at its first
  // read; until then a checkpoint finds nothing to do.
  db_->exec("SELECT COUNT(*) FROM sqlite_master");
  sqlite3_wal_hook(writer_, &WalCheckpointer::onCommit, this);
}

WalCheckpointer::~WalCheckpointer() {
  // The writer goes on with SQLite's own automatic checkpoint (its default
  // mark), which also replaces this hook.
  sqlite3_wal_autocheckpoint(writer_, 1000);
  thread_.request_stop();
  thread_.join();
}

std::uint64_t WalCheckpointer::caughtUp() const {
  std::lock_guard lk(mu_);
  return caughtUp_;
}

int WalCheckpointer::onCommit(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<WalCheckpointer*>(self);
  if (pages < c->pages_) return SQLITE_OK;
  {
    std::lock_guard lk(c->mu_);
    c->due_ = true;
  }
  c->cv_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::run(const std::stop_token& stop) {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait(lk, stop, [&] { return due_; })) return;
      due_ = false;
    }
    if (catchUp(stop)) {
      std::lock_guard lk(mu_);
      ++caughtUp_;
    }
  }
}

bool WalCheckpointer::catchUp(const std::stop_token& stop) {
  // Frames committed while a pass copies are left to the next pass; a reader
  // whose snapshot still needs old frames holds the copy back until it ends.
  constexpr int kTries = 50;
  for (int i = 0; i < kTries && !stop.stop_requested(); ++i) {
    int logged = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
    if (rc == SQLITE_OK && logged >= 0 && copied >= logged) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace livanto
