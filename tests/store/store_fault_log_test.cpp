// Failures of the store itself: which SQLite errors they are, and how a
// component tells of them without a line per row.
#include "store/store_fault_log.h"

#include <gtest/gtest.h>

#include <sstream>

#include <SQLiteCpp/Database.h>

#include "base/logger.h"
#include "store/store.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;

TEST(StoreErrors, AFullStoreIsTheStoresOwnFailureAndARefusedRowIsNot) {
  testsupport::TempStore ts;
  Lease l = ts.store().lease();
  l.db().exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)");
  auto insert = [&](const std::string& k, std::size_t bytes) {
    return sqliteTry([&] {
      SQLite::Statement st(l.db(), "INSERT INTO t VALUES (?, ?)");
      st.bind(1, k);
      st.bind(2, std::string(bytes, 'x'));
      st.exec();
    });
  };
  ASSERT_TRUE(insert("a", 10));
  auto dup = insert("a", 10);
  ASSERT_FALSE(dup);
  EXPECT_FALSE(dup.error().is(kErrStoreUnavailable)) << dup.error().message;

  // SQLite's page limit refuses pages as a full disk does: SQLITE_FULL.
  const auto pages = l.db().execAndGet("PRAGMA page_count").getInt64();
  l.db().exec("PRAGMA max_page_count = " + std::to_string(pages));
  auto full = insert("b", 64 * 1024);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(kErrStoreUnavailable)) << full.error().message;
  EXPECT_EQ(full.error().message, "database or disk is full");
  // The kind survives the context callers add.
  EXPECT_TRUE(wrap("failed to commit tx", full.error()).is(kErrStoreUnavailable));
}

class FaultLog : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> lines() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : log_.Snapshot()) out.emplace_back(e.level, e.msg);
    return out;
  }
  const Error full_{"database or disk is full", std::string(kErrStoreUnavailable)};
  std::ostringstream sink_;
  Logger log_{"", 0, Logger::Options{.out = &sink_, .err = &sink_}};
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  StoreFaultLog faults_{log_, "SyncWorker", [this] { return now_; }};
};

TEST_F(FaultLog, TheFirstFailureIsToldAtOnceTheRestOnceAMinuteWithTheirRows) {
  // A failure every 10 s for three minutes, 500 rows each, 40 more counted apart.
  for (int t = 0; t < 18; ++t) {
    faults_.failed(full_, 500);
    if (t == 3) faults_.addRows(40);
    now_ += 10s;
  }
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "error");
  EXPECT_EQ(got[0].second,
            "[SyncWorker] falha do armazenamento local: database or disk is full — 1 falha(s), 500 linha(s) "
            "atingida(s); o trabalho recomeça sozinho quando o armazenamento voltar a gravar");
  EXPECT_EQ(got[1].second,
            "[SyncWorker] falha do armazenamento local continua: database or disk is full — 6 falha(s), 3040 "
            "linha(s) atingida(s) desde a última mensagem");
  EXPECT_EQ(got[2].second,
            "[SyncWorker] falha do armazenamento local continua: database or disk is full — 6 falha(s), 3000 "
            "linha(s) atingida(s) desde a última mensagem");
  EXPECT_TRUE(faults_.failing());

  // The store takes writes: one line with what the last one had not told (the
  // failures at 130 to 170 s), and only once.
  faults_.recovered();
  faults_.recovered();
  const auto after = lines();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3].first, "info");
  EXPECT_EQ(after[3].second,
            "[SyncWorker] armazenamento local voltou a gravar — mais 5 falha(s), 2500 linha(s) atingida(s) desde a "
            "última mensagem");
  EXPECT_FALSE(faults_.failing());
}

TEST_F(FaultLog, AStoreThatFailsAndRecoversByTurnsCostsTwoLinesAMinute) {
  // Ten minutes of a failure and a success every 5 s.
  for (int t = 0; t < 120; ++t) {
    faults_.failed(full_, 1);
    faults_.recovered();
    now_ += 5s;
  }
  const auto got = lines();
  EXPECT_LE(got.size(), 20u);
  EXPECT_GE(got.size(), 10u);
  int errors = 0;
  for (const auto& [level, msg] : got) errors += level == "error";
  EXPECT_LE(errors, 10);
}

TEST_F(FaultLog, RecoveryWithoutAFailureSaysNothing) {
  faults_.recovered();
  faults_.addRows(10);
  faults_.recovered();
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(faults_.failing());
}

}  // namespace
}  // namespace livanto
