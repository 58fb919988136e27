// The WAL copy on a thread of its own, on real SQLite files: what wakes it, that
// the WAL starts again from its beginning once it caught up, that a reader's
// snapshot holds it back without either waiting, and that it stops cleanly.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "store/wal_checkpointer.h"
#include "support/scratch_dir.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A row of this many bytes fills most of a 4 KB page.
constexpr int kRowBytes = 3000;
// The wake mark the tests give the copy, in pages.
constexpr int kMark = 50;

class WalCheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = scratch_.file("copy.db");
    writer_ = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    writer_->exec("PRAGMA journal_mode=WAL");
    writer_->exec("PRAGMA synchronous=NORMAL");
    writer_->exec("CREATE TABLE t (b BLOB NOT NULL)");
  }

  // One transaction of `rows` rows, each close to a page.
  void commitRows(int rows) {
    SQLite::Transaction tx(*writer_);
    SQLite::Statement ins(*writer_, "INSERT INTO t (b) VALUES (randomblob(?))");
    for (int i = 0; i < rows; ++i) {
      ins.bind(1, kRowBytes);
      ins.exec();
      ins.reset();
    }
    tx.commit();
  }

  int rowsSeenBy(SQLite::Database& db) { return db.execAndGet("SELECT COUNT(*) FROM t").getInt(); }

  std::uintmax_t walBytes() const { return fs::file_size(path_ + "-wal"); }
  std::uintmax_t fileBytes() const { return fs::file_size(path_); }

  static bool waitFor(const std::function<bool()>& done) {
    for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  testing::ScratchDir scratch_;
  std::string path_;
  std::unique_ptr<SQLite::Database> writer_;
};

TEST_F(WalCheckpointerTest, EachLargeCommitIsCopiedIntoTheFileAndTheWalStartsAgainFromItsBeginning) {
  WalCheckpointer copy(path_, writer_->getHandle(), kMark);
  commitRows(2 * kMark);
  ASSERT_TRUE(waitFor([&] { return copy.caughtUp() >= 1; }));
  const auto firstWal = walBytes();
  // The rows are in the database file itself, not only in the WAL.
  EXPECT_GE(fileBytes(), static_cast<std::uintmax_t>(2 * kMark * kRowBytes));

  for (std::uint64_t i = 2; i <= 10; ++i) {
    commitRows(2 * kMark);
    ASSERT_TRUE(waitFor([&] { return copy.caughtUp() >= i; })) << "commit " << i;
  }
  // Ten such commits left one commit's worth of WAL, not ten: each wrote the
  // WAL again from its start.
  EXPECT_LE(walBytes(), firstWal + firstWal / 2);
  EXPECT_GE(fileBytes(), static_cast<std::uintmax_t>(20 * kMark * kRowBytes));
  EXPECT_EQ(rowsSeenBy(*writer_), 20 * kMark);
}

TEST_F(WalCheckpointerTest, SmallCommitsWakeItOnceTheWalTheyLeftTogetherPassesTheMark) {
  WalCheckpointer copy(path_, writer_->getHandle(), kMark);
  for (int i = 0; i < 3 * kMark; ++i) commitRows(1);
  ASSERT_TRUE(waitFor([&] { return copy.caughtUp() >= 1; }));
  // Each one-row commit leaves two or three pages in the WAL (the row's, the
  // table's root, the header's size), so the mark is passed after a third to a
  // half of kMark commits, and a copy that starts at once holds that many rows.
  EXPECT_GE(fileBytes(), static_cast<std::uintmax_t>(kMark / 4 * kRowBytes));
  EXPECT_EQ(rowsSeenBy(*writer_), 3 * kMark);
}

TEST_F(WalCheckpointerTest, AReadersSnapshotHoldsTheCopyBackWithoutEitherWaitingAndALaterWakeCopies) {
  WalCheckpointer copy(path_, writer_->getHandle(), kMark);
  SQLite::Database reader(path_, SQLite::OPEN_READONLY);
  reader.exec("BEGIN");
  ASSERT_EQ(rowsSeenBy(reader), 0);

  // The writer commits past the mark twice while the reader keeps its snapshot:
  // nothing the reader might still need can be copied, so no pass catches up.
  commitRows(2 * kMark);
  commitRows(2 * kMark);
  EXPECT_EQ(rowsSeenBy(reader), 0);
  EXPECT_EQ(copy.caughtUp(), 0u);

  reader.exec("COMMIT");
  EXPECT_EQ(rowsSeenBy(reader), 4 * kMark);
  // The WAL is still past the mark, so the next commit, however small, wakes it.
  commitRows(1);
  ASSERT_TRUE(waitFor([&] { return copy.caughtUp() >= 1; }));
  EXPECT_GE(fileBytes(), static_cast<std::uintmax_t>(4 * kMark * kRowBytes));
}

TEST_F(WalCheckpointerTest, DestroyedRightAfterAWakeItStopsAndTheWriterGoesOnWithoutIt) {
  {
    WalCheckpointer copy(path_, writer_->getHandle(), kMark);
    commitRows(4 * kMark);
  }
  // Unhooked: the writer's commits neither reach the gone object nor fail.
  commitRows(2 * kMark);
  writer_.reset();
  SQLite::Database again(path_, SQLite::OPEN_READONLY);
  EXPECT_EQ(rowsSeenBy(again), 6 * kMark);
}

}  // namespace
}  // namespace livanto
