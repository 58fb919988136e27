// The SQLite library as the agent readies it at its start: no process-wide count
// of its memory (whose mutex every allocation of every connection took), and a
// second call, once SQLite has started, that changes nothing.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/scratch_dir.h"

namespace livanto {
namespace {

// Writes and reads a store from several threads; the first failure as text, ""
// when all went well.
std::string useStore(Store& store) {
  {
    auto tx = store.begin();
    if (!tx) return "begin failed: " + tx.error().message;
    tx->db().exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    for (int i = 0; i < 500; ++i)
      tx->db().exec("INSERT INTO t(v) VALUES (printf('row %d of a store read by many threads', " +
                    std::to_string(i) + "))");
    if (auto c = tx->commit(); !c) return "commit failed: " + c.error().message;
  }
  std::vector<std::thread> readers;
  std::vector<long long> seen(6, 0);
  for (std::size_t r = 0; r < seen.size(); ++r)
    readers.emplace_back([&store, &seen, r] {
      for (int k = 0; k < 20; ++k) {
        auto read = store.read();
        SQLite::Statement st(read.db(), "SELECT COUNT(*), SUM(LENGTH(v)) FROM t");
        if (st.executeStep()) seen[r] = st.getColumn(0).getInt64();
      }
    });
  for (auto& t : readers) t.join();
  for (long long n : seen)
    if (n != 500) return "a reader saw " + std::to_string(n) + " rows";
  return "";
}

// Runs in a process of its own, where nothing has started SQLite yet; its exit
// code tells the outcome and stderr why.
int inFreshProcess() {
  if (!configureSqliteLibrary()) {
    std::fprintf(stderr, "the library refused the setting before its start\n");
    return 1;
  }
  {
    testing::ScratchDir dir;
    auto store = Store::Open(dir.file("merivo.db"));
    if (!store) {
      std::fprintf(stderr, "open failed: %s\n", store.error().message.c_str());
      return 2;
    }
    if (const std::string why = useStore(**store); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 3;
    }
    // With the count on, open connections alone hold tens of kilobytes of it.
    if (const auto used = sqlite3_memory_used(); used != 0) {
      std::fprintf(stderr, "SQLite counted %lld bytes\n", static_cast<long long>(used));
      return 4;
    }
    if (configureSqliteLibrary()) {
      std::fprintf(stderr, "the setting was taken while connections were open\n");
      return 5;
    }
  }
  return 0;
}

TEST(SqliteLibrary, KeepsNoProcessWideCountOfItsMemory) {
  // "threadsafe" runs the check in a new process started from the beginning, so
  // no earlier test of this executable has started SQLite in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(inFreshProcess()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace livanto
