// openClientConnection against the real MariaDB: which database it opens, its
// refusals, and the pool limit under concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "erp/erp_opener.h"
#include "support/mariadb_fixture.h"

namespace livanto {
namespace {

// The base fixture supplies the MariaDB server. conn() turns it into a stored connection whose
// Database each test picks, and currentDB() asks the server which database the session is in, so a
// wrong choice cannot hide behind the opener's own report.
class ErpOpener : public testsupport::MariaDBTest {
 protected:
  Connection conn(std::string database) {
    Connection c = testsupport::storedConnection(mdb(), "");
    c.Database = std::move(database);
    return c;
  }
  std::string currentDB(erp::DB& db) { return *(*db.queryRow("SELECT DATABASE()"))->text(0); }
};

TEST_F(ErpOpener, PicksTheIntegrationsDatabaseElseTheConnections) {
  auto other = testsupport::MariaDBDatabase::Create("other");
  ASSERT_TRUE(other);
  // An empty second argument falls back to the connection's Database. A non-empty one wins over
  // it, as the second call below shows.
  auto own = openClientConnection(conn(mdb().name()), "");
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(currentDB(**own), mdb().name());
  auto named = openClientConnection(conn(mdb().name()), (*other)->name());
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(currentDB(**named), (*other)->name());
}

TEST_F(ErpOpener, Refusals) {
  Connection c = conn("");
  c.Port = 1;  // would fail to connect: the name check comes first
  auto none = openClientConnection(c, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "integração sem banco configurado — informe o campo 'database' na integração");

  // The type is refused even though both places name a database.
  Connection api = conn("x");
  api.Type = "api";
  EXPECT_EQ(openClientConnection(api, "y").error().message, "unsupported database type: api");

  Connection down = conn(mdb().name());
  // With a database name present, the same port now gets as far as connecting. The failure comes
  // back from openClientConnection itself, not from a first query.
  down.Port = 1;
  auto r = openClientConnection(down, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Error 2002"), std::string::npos) << r.error().message;
  EXPECT_TRUE(r.error().is(erp::kErrUnreachable));
}

TEST_F(ErpOpener, DateTimeReadsAsLocalTime) {
  auto db = *openClientConnection(conn(mdb().name()), "");
  auto row = db->queryRow("SELECT CAST('2024-07-01 08:30:00' AS DATETIME)");
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 6 mean July 2024. With tm_isdst at -1,
  // mktime works out daylight saving itself.
  tm.tm_year = 124, tm.tm_mon = 6, tm.tm_mday = 1, tm.tm_hour = 8, tm.tm_min = 30, tm.tm_isdst = -1;
  EXPECT_EQ(*(*row)->time(0), std::chrono::system_clock::from_time_t(mktime(&tm)));
}

TEST_F(ErpOpener, AtMostFiveSessionsUnderConcurrentCallers) {
  auto db = *openClientConnection(conn(mdb().name()), "");
  std::atomic<bool> done{false};
  std::atomic<int> peakServer{0}, failures{0};
  std::jthread sampler([&] {
    while (!done) {
      // The pattern matches only the callers' statements: this query starts with SELECT COUNT, so
      // it never counts itself.
      auto n = db->queryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(0.05), %'");
      if (n && *n) peakServer = std::max<int>(peakServer, static_cast<int>(*(**n).i64(0).value_or(0)));
    }
  });
  {
    // Leaving this block joins the callers, so done is set only after their last query.
    std::vector<std::jthread> callers;
    // 16 callers with 4 queries each sleep 3.2 s in total. Over five sessions that takes at least
    // 0.64 s, which gives the sampler time to see them.
    for (int t = 0; t < 16; ++t)
      callers.emplace_back([&, t] {
        for (int i = 0; i < 4; ++i) {
          auto rows = db->query("SELECT SLEEP(0.05), ?", {std::int64_t{t}});
          if (!rows) { ++failures; continue; }
          while ((*rows)->next()) {}
          EXPECT_LE(db->openConnections(), 5);
        }
      });
  }
  done = true;
  sampler.join();
  EXPECT_EQ(failures.load(), 0);
  // The sampler holds one of the five itself, so at most four sleep at once.
  EXPECT_LE(peakServer.load(), 4);
  // Without a lower bound, a sampler that saw nothing would pass the check above.
  EXPECT_GE(peakServer.load(), 1);
  EXPECT_LE(db->openConnections(), 2);
}

}  // namespace
}  // namespace livanto
