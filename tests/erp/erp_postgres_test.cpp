#include <gtest/gtest.h>

#include "erp/erp.h"

namespace livanto::erp {
namespace {

// No PostgreSQL server runs in the test environment: these cover what can be
// seen without one. An unreachable server must fail the ping with libpq's own
// text, never with the password, and leave nothing open.
TEST(ErpPostgres, UnreachableServerFailsThePingWithoutThePassword) {
  ConnectParams p;
  p.driver = Driver::Postgres;
  p.host = "127.0.0.1";
  p.port = 1;
  p.user = "erp";
  p.password = "segredo-pg-123";
  p.database = "norvix";
  p.connectTimeout = std::chrono::seconds(2);
  auto db = DB::Open(p);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->driver(), Driver::Postgres);
  auto r = (*db)->ping();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("pq: ")) << r.error().message;
  EXPECT_EQ(r.error().message.find("segredo"), std::string::npos);
  EXPECT_EQ((*db)->openConnections(), 0);
}

}  // namespace
}  // namespace livanto::erp

namespace livanto::erp {
namespace {

// Against a real server when one is named by LIVANTO_TEST_PG_HOST/PORT/USER/
// PASSWORD/DATABASE (scripts/test does not start one; the suite then skips).
class ErpPostgresLive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = [](const char* n) { const char* v = std::getenv(n); return std::string(v ? v : ""); };
    if (env("LIVANTO_TEST_PG_HOST").empty()) GTEST_SKIP() << "no PostgreSQL server configured";
    ConnectParams p;
    p.driver = Driver::Postgres;
    p.host = env("LIVANTO_TEST_PG_HOST");
    p.port = std::atoi(env("LIVANTO_TEST_PG_PORT").c_str());
    p.user = env("LIVANTO_TEST_PG_USER");
    p.password = env("LIVANTO_TEST_PG_PASSWORD");
    p.database = env("LIVANTO_TEST_PG_DATABASE");
    db_ = *DB::Open(p);
    ASSERT_TRUE(db_->exec("DROP TABLE IF EXISTS t; CREATE TABLE t (id serial primary key, nome text, preco numeric(10,2), "
                          "ativo boolean, quando timestamp)"));
  }
  std::shared_ptr<DB> db_;
};

TEST_F(ErpPostgresLive, BoundArgumentsStreamsAndTransactions) {
  auto ins = db_->exec("INSERT INTO t (nome, preco, ativo, quando) VALUES ($1, $2, $3, $4)",
                       {std::string("it's"), 12.5, true, std::string("2024-03-15 13:04:05")});
  ASSERT_TRUE(ins) << ins.error().message;
  EXPECT_EQ(ins->rowsAffected, 1);
  ASSERT_TRUE(db_->exec("INSERT INTO t (nome) SELECT 'r' || g FROM generate_series(1, 500) g"));
  auto row = db_->queryRow("SELECT nome, preco, ativo, quando, id FROM t WHERE nome = $1", {std::string("it's")});
  ASSERT_TRUE(row && *row) << (row ? "" : row.error().message);
  EXPECT_EQ((*row)->text(0), "it's");
  EXPECT_EQ(*(*row)->f64(1), 12.5);
  EXPECT_EQ(*(*row)->i64(2), 1);
  EXPECT_TRUE((*row)->time(3)->has_value());
  EXPECT_EQ((*row)->columns()[4].kind, ColumnKind::Integer);

  auto rows = db_->query("SELECT id FROM t ORDER BY id");
  int n = 0;
  while ((*rows)->next()) ++n;
  EXPECT_TRUE((*rows)->err());
  EXPECT_EQ(n, 501);
  rows->reset();

  auto half = db_->query("SELECT id FROM t");
  ASSERT_TRUE((*half)->next());
  half->reset();

  {
    auto tx = db_->begin();
    ASSERT_TRUE((*tx)->exec("DELETE FROM t"));
  }
  EXPECT_EQ(*(**db_->queryRow("SELECT COUNT(*) FROM t")).i64(0), 501);
  auto bad = db_->query("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("nope"), std::string::npos);
}

}  // namespace
}  // namespace livanto::erp
