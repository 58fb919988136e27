#pragma once
// Copies the store's WAL into its database file on a thread and a connection of
// its own, so that neither the writer whose commit filled it nor those waiting
// for the write lease wait for the copy and its syncs: a load's commit leaves
// hundreds of megabytes there, which SQLite's automatic checkpoint would copy
// inside that commit, with the lease held.
//
// It takes the place of the automatic checkpoint as the write connection's WAL
// hook: a commit that leaves at least kPages pages in the WAL wakes the thread,
// which runs passive checkpoints (they wait for no reader or writer, and none
// waits for them) until every committed frame is in the database file, so the
// next write transaction starts the WAL again from its beginning. The syncs are
// SQLite's own under synchronous NORMAL: a commit is as durable as before. A
// checkpoint that fails (a full disk) leaves the frames in the WAL, where every
// reader finds them, and is tried again at the next wake.
//
// Threads: the hook runs on the committing thread and only signals; the copy
// runs on the object's thread until it is destroyed, which joins it. Destroy it
// before the write connection it hooks.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

struct sqlite3;

namespace SQLite {
class Database;
}

namespace livanto {

class WalCheckpointer {
 public:
  // The WAL size (in pages) past which a commit wakes the copy: SQLite's own
  // threshold, 1,000, made a checkpoint of every dozen upload batches.
  static constexpr int kPages = 8000;

  // Opens its own read-write connection on `path` (a checkpoint writes the
  // database file) and hooks `writer`, whose commits that leave at least
  // `pages` pages in the WAL wake the copy. Throws what SQLiteCpp throws.
  WalCheckpointer(const std::string& path, sqlite3* writer, int pages = kPages);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Passes that left no committed frame behind in the WAL.
  std::uint64_t caughtUp() const;

 private:
  static int onCommit(void* self, sqlite3* db, const char* schema, int pages);
  void run(const std::stop_token& stop);
  // Passive checkpoints until every committed frame is copied, or a few tries
  // have found a reader holding frames back; true when caught up.
  bool catchUp(const std::stop_token& stop);

  std::unique_ptr<SQLite::Database> db_;
  sqlite3* writer_;
  int pages_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool due_ = false;
  std::uint64_t caughtUp_ = 0;
  std::jthread thread_;  // last: it starts once the rest exists
};

}  // namespace livanto
