// The store file judged at start: the in-use mark a clean close removes, the
// check's budget after a clean stop, the damage refused in one line that names
// the file and what to do (garbage in the middle, a zero-byte file, a truncated
// one, one that is no database), and garbage in the write-ahead log, which SQLite
// cuts at the last whole commit.
#include "store/store_check.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "store/store.h"
#include "support/scratch_dir.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;

constexpr int kRowsPerCommit = 50;

std::string bytesOf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// `n` bytes of a fixed pattern written over `path` at `offset`.
void overwrite(const std::string& path, std::uint64_t offset, std::size_t n) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(f) << path;
  f.seekp(static_cast<std::streamoff>(offset));
  std::string garbage(n, '\0');
  for (std::size_t i = 0; i < n; ++i) garbage[i] = static_cast<char>((i * 2654435761u >> 13) & 0xff);
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

class StoreCheck : public ::testing::Test {
 protected:
  testing::ScratchDir dir_;
  std::string path_ = dir_.file("merivo.db");
  std::string mark_ = StoreInUseMark::PathFor(path_);

  Result<std::unique_ptr<Store>> start() { return InitDatabase(path_, log_); }

  // `commits` commits of kRowsPerCommit rows of 200 bytes each, numbered by commit.
  static void fill(Store& s, int commits) {
    s.lease().db().exec("CREATE TABLE IF NOT EXISTS filler (id INTEGER PRIMARY KEY, n INTEGER, v TEXT)");
    for (int c = 0; c < commits; ++c) {
      auto tx = s.begin();
      ASSERT_TRUE(tx) << tx.error().message;
      SQLite::Statement st(tx->db(), "INSERT INTO filler (n, v) VALUES (?, printf('%0200d', ?))");
      for (int i = 0; i < kRowsPerCommit; ++i) {
        st.reset();
        st.bind(1, c);
        st.bind(2, i);
        st.exec();
      }
      ASSERT_TRUE(tx->commit());
    }
  }

  // A store of a few hundred kilobytes, closed cleanly.
  void storeClosedCleanly() {
    auto s = start();
    ASSERT_TRUE(s) << s.error().message;
    fill(**s, 40);
  }

  bool logged(std::string_view text) {
    for (const auto& e : log_.Snapshot())
      if (e.msg.find(text) != std::string::npos) return true;
    return false;
  }

  std::ostringstream out_;
  Logger log_{"", 0, Logger::Options{.out = &out_, .err = &out_}};
};

TEST_F(StoreCheck, TheStoreIsMarkedInUseUntilItClosesAndACleanStartChecksItWithinItsBudget) {
  {
    auto s = start();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_TRUE(fs::exists(mark_));
    EXPECT_FALSE(logged("íntegro")) << "a new store has nothing to check";
    fill(**s, 40);
  }
  EXPECT_FALSE(fs::exists(mark_));
  auto again = start();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(logged("a última parada não foi limpa"));
  EXPECT_TRUE(logged("[store] " + path_ + " íntegro (PRAGMA quick_check): "));
  again->reset();

  // A budget that is gone before the check starts: the start goes on.
  ASSERT_TRUE(checkStoreAtStart(path_, log_, std::chrono::milliseconds(0)));
  EXPECT_TRUE(logged("[store] verificação de " + path_ + " interrompida após "));
  EXPECT_TRUE(logged("o arquivo todo é verificado no início que segue uma parada que não foi limpa"));
}

TEST_F(StoreCheck, AfterAStopThatWasNotCleanTheWholeFileIsCheckedAndTheStoreOpens) {
  storeClosedCleanly();
  testing::writeFile(mark_, "em uso\n");
  auto s = start();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(logged("[store] a última parada não foi limpa: verificando " + path_ + " (PRAGMA quick_check)"));
  EXPECT_TRUE(logged("[store] " + path_ + " íntegro (PRAGMA quick_check): "));
  EXPECT_TRUE(fs::exists(mark_));
  s->reset();
  EXPECT_FALSE(fs::exists(mark_));
}

// Each damage, after a clean stop and after one that was not.
TEST_F(StoreCheck, ADamagedStoreIsRefusedInOneLineNamingTheFileAndWhatToDo) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    bool unclean;        // the mark left by the last stop
    std::string finding; // the words between the parentheses begin so
  };
  const std::vector<Case> cases = {
      {"64 KiB of garbage in the middle", [](const std::string& p) { overwrite(p, fs::file_size(p) / 2, 64 * 1024); },
       false, "PRAGMA quick_check: "},
      {"64 KiB of garbage in the middle after a stop that was not clean",
       [](const std::string& p) { overwrite(p, fs::file_size(p) / 2, 64 * 1024); }, true, "PRAGMA quick_check: "},
      {"a zero-byte file", [](const std::string& p) { fs::resize_file(p, 0); }, false, "vazio, 0 bytes"},
      {"a zero-byte file after a stop that was not clean", [](const std::string& p) { fs::resize_file(p, 0); }, true,
       "vazio, 0 bytes"},
      {"cut to half its pages", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 8192 * 4096); },
       false, "truncado: "},
      {"cut in the middle of a page", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 1000); }, true,
       "truncado: "},
      {"text in place of a database", [](const std::string& p) { testing::writeFile(p, std::string(5000, 'x')); },
       false, "não é um banco de dados SQLite"},
      {"a few bytes", [](const std::string& p) { testing::writeFile(p, "SQLite"); }, false,
       "6 bytes: não é um banco de dados SQLite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(mark_);
    storeClosedCleanly();
    c.damage(path_);
    if (c.unclean) testing::writeFile(mark_, "em uso\n");
    const std::string before = bytesOf(path_);
    auto s = start();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(kErrStoreDamaged)) << s.error().message;
    const std::string& m = s.error().message;
    EXPECT_EQ(m.find("armazenamento local danificado: " + path_ + " (" + c.finding), 0u) << m;
    EXPECT_NE(m.find("). Restaure o backup do arquivo, ou mova-o para outra pasta junto com merivo.db-wal e "
                     "merivo.db-shm, se houver: no próximo início o agente cria um novo, vazio"),
              std::string::npos)
        << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    // Left as it was found, and still marked when it was.
    EXPECT_EQ(bytesOf(path_), before);
    EXPECT_EQ(fs::exists(mark_), c.unclean);
    EXPECT_FALSE(fs::exists(path_ + "-wal"));
  }
}

// The image a crash leaves (the file, its log and the mark, copied while the
// store is open), with garbage written over the log's middle: SQLite takes the
// log up to the last whole commit before it, and the store opens as it was then.
TEST_F(StoreCheck, GarbageInTheLogCutsTheStoreBackToItsLastWholeCommit) {
  testing::ScratchDir crash;
  const std::string copy = crash.file("merivo.db");
  {
    auto s = start();
    ASSERT_TRUE(s) << s.error().message;
    fill(**s, 40);
    auto l = (*s)->lease();
    for (const std::string suffix : {"", "-wal", ".em-uso"})
      fs::copy_file(path_ + suffix, copy + suffix);
  }
  const auto logSize = fs::file_size(copy + "-wal");
  ASSERT_GT(logSize, 200u * 1024) << "the commits should still be in the log";
  overwrite(copy + "-wal", logSize / 2, 64 * 1024);

  auto s = InitDatabase(copy, log_);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(logged("a última parada não foi limpa: verificando " + copy));
  auto l = (*s)->lease();
  const auto rows = l.db().execAndGet("SELECT COUNT(*) FROM filler").getInt64();
  const auto lastCommit = l.db().execAndGet("SELECT COALESCE(MAX(n), -1) FROM filler").getInt64();
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 40 * kRowsPerCommit);
  EXPECT_EQ(rows, (lastCommit + 1) * kRowsPerCommit) << "whole commits, from the first on";
  EXPECT_EQ(l.db().execAndGet("PRAGMA integrity_check").getString(), "ok");
  // And it takes writes.
  l.db().exec("INSERT INTO filler (n, v) VALUES (1000, 'x')");
  EXPECT_EQ(l.db().execAndGet("SELECT COUNT(*) FROM filler").getInt64(), rows + 1);
}

// Garbage over the schema's first page: SQLite refuses the file as the check
// reads it, and that is the same line.
TEST_F(StoreCheck, DamageSQLiteRefusesIsRefusedInTheSameWords) {
  storeClosedCleanly();
  overwrite(path_, 100, 3996);
  const std::string before = bytesOf(path_);
  auto s = start();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kErrStoreDamaged)) << s.error().message;
  EXPECT_EQ(s.error().message.find("armazenamento local danificado: " + path_ + " (database disk image is malformed)"),
            0u)
      << s.error().message;
  EXPECT_EQ(bytesOf(path_), before);
}

}  // namespace
}  // namespace livanto
