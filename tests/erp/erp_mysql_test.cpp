#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "erp/erp.h"
#include "support/mariadb_fixture.h"

namespace livanto::erp {
namespace {

using testsupport::MariaDBTest;

class ErpMySQL : public MariaDBTest {
 protected:
  void SetUp() override {
    MariaDBTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(mdb().runSQL(R"(
      DROP TABLE IF EXISTS tipos;
      CREATE TABLE tipos (
        id INT AUTO_INCREMENT PRIMARY KEY,
        nome VARCHAR(200),
        preco DECIMAL(12,3),
        peso DOUBLE,
        fator FLOAT,
        ativo BIT(1),
        quando DATETIME,
        dia DATE,
        foto BLOB
      );)"));
  }

  std::vector<std::vector<std::optional<std::string>>> readAll(std::string_view sql, const Args& args = {}) {
    auto rows = db()->query(sql, args);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::vector<std::optional<std::string>>> out;
    if (!rows) return out;
    while ((*rows)->next()) {
      std::vector<std::optional<std::string>> r;
      for (std::size_t i = 0; i < (*rows)->row().size(); ++i) r.push_back((*rows)->row().raw(i));
      out.push_back(r);
    }
    EXPECT_TRUE((*rows)->err());
    return out;
  }
};

TEST_F(ErpMySQL, BoundArgumentsRoundTripAndBothProtocolsReadTheSameText) {
  auto ins = db()->exec(
      "INSERT INTO tipos (nome, preco, peso, fator, ativo, quando, dia, foto) VALUES (?, ?, ?, ?, b'1', ?, ?, ?)",
      {std::string("Café d'Ouro \"x\""), std::string("19.900"), 0.1, 1.1, std::string("2024-03-15 13:04:05"),
       std::string("2024-03-15"), std::string("\x00\xff", 2)});
  ASSERT_TRUE(ins) << ins.error().message;
  EXPECT_EQ(ins->rowsAffected, 1);
  EXPECT_EQ(ins->lastInsertId, 1);
  ASSERT_TRUE(db()->exec("INSERT INTO tipos (nome) VALUES (NULL)"));

  auto text = readAll("SELECT nome, preco, peso, fator, ativo, quando, dia, foto, id FROM tipos ORDER BY id");
  auto bound = readAll("SELECT nome, preco, peso, fator, ativo, quando, dia, foto, id FROM tipos WHERE id > ? ORDER BY id",
                       {std::int64_t{0}});
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text, bound);
  EXPECT_EQ(text[0][0], "Café d'Ouro \"x\"");
  EXPECT_EQ(text[0][1], "19.900");
  EXPECT_EQ(text[0][2], "0.1");
  EXPECT_EQ(text[0][3], "1.1");
  EXPECT_EQ(text[0][4], std::string("\x01", 1));
  EXPECT_EQ(text[0][5], "2024-03-15 13:04:05");
  EXPECT_EQ(text[0][6], "2024-03-15");
  EXPECT_EQ(text[0][7], std::string("\x00\xff", 2));
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(text[1][i].has_value()) << i;
}

TEST_F(ErpMySQL, EdgeValuesReadTheSameInBothProtocols) {
  const char* sql =
      "SELECT CAST('2024-03-15 13:04:05.123' AS DATETIME(3)), CAST('-12:30:01' AS TIME), CAST(-0.50 AS DECIMAL(6,2)), "
      "CAST(18446744073709551615 AS UNSIGNED), CAST(1e300 AS DOUBLE), CAST('2024-02-29' AS DATE), _utf8mb4'ção'";
  auto text = readAll(sql);
  auto bound = readAll(std::string(sql) + " FROM DUAL WHERE ? = 1", {std::int64_t{1}});
  ASSERT_EQ(text.size(), 1u);
  ASSERT_EQ(bound.size(), 1u);
  // A DOUBLE's exponent form may differ ("1e300" / "1e+300"); its value may not.
  EXPECT_EQ(std::stod(*text[0][4]), std::stod(*bound[0][4]));
  text[0][4] = bound[0][4];
  EXPECT_EQ(text, bound);
  EXPECT_EQ(text[0][0], "2024-03-15 13:04:05.123");
  EXPECT_EQ(text[0][1], "-12:30:01");
  EXPECT_EQ(text[0][2], "-0.50");
  EXPECT_EQ(text[0][3], "18446744073709551615");
  EXPECT_EQ(text[0][6], "ção");
}

TEST_F(ErpMySQL, ColumnKindsDriveTheConversions) {
  ASSERT_TRUE(db()->exec("INSERT INTO tipos (nome, preco, ativo, quando) VALUES ('7', 12.000, b'1', '2024-01-02 03:04:05')"));
  auto row = db()->queryRow("SELECT id, nome, preco, ativo, quando, foto FROM tipos WHERE nome = ?", {std::string("7")});
  ASSERT_TRUE(row && *row);
  const Row& r = **row;
  EXPECT_EQ(r.columns()[0].kind, ColumnKind::Integer);
  EXPECT_EQ(r.columns()[1].kind, ColumnKind::Text);
  EXPECT_EQ(r.columns()[2].kind, ColumnKind::Decimal);
  EXPECT_EQ(r.columns()[3].kind, ColumnKind::Bit);
  EXPECT_EQ(r.columns()[4].kind, ColumnKind::DateTime);
  EXPECT_EQ(r.columns()[5].kind, ColumnKind::Blob);
  EXPECT_EQ(*r.i64(1), 7);
  EXPECT_EQ(*r.i64(2), 12);
  EXPECT_EQ(*r.f64(2), 12.0);
  EXPECT_EQ(*r.i64(3), 1);
  std::tm tm{};
  tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 3, tm.tm_min = 4, tm.tm_sec = 5, tm.tm_isdst = -1;
  EXPECT_EQ(*r.time(4), std::chrono::system_clock::from_time_t(mktime(&tm)));
}

TEST_F(ErpMySQL, ArgumentsAreNeverSplicedIntoTheSQL) {
  ASSERT_TRUE(db()->exec("INSERT INTO tipos (nome) VALUES ('a'), ('b')"));
  auto hostile = readAll("SELECT id FROM tipos WHERE nome = ?", {std::string("x' OR '1'='1")});
  EXPECT_TRUE(hostile.empty());
  auto n = db()->exec("UPDATE tipos SET nome = ? WHERE nome = ?", {std::string("'; DROP TABLE tipos; --"), std::string("a")});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->rowsAffected, 1);
  auto back = db()->queryRow("SELECT COUNT(*) FROM tipos WHERE nome = ?", {std::string("'; DROP TABLE tipos; --")});
  EXPECT_EQ(*(*back)->i64(0), 1);
}

TEST_F(ErpMySQL, QueryRowAndErrors) {
  auto none = db()->queryRow("SELECT id FROM tipos WHERE id = ?", {std::int64_t{999}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto bad = db()->query("SELECT nope FROM tipos");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("Unknown column 'nope'"), std::string::npos);
  auto wrongArgs = db()->exec("UPDATE tipos SET nome = ? WHERE id = ?", {std::string("x")});
  EXPECT_FALSE(wrongArgs);
  auto nullArg = db()->exec("INSERT INTO tipos (nome, preco) VALUES (?, ?)", {std::monostate{}, true});
  ASSERT_TRUE(nullArg);
  auto r = db()->queryRow("SELECT nome, preco FROM tipos WHERE id = ?", {nullArg->lastInsertId});
  EXPECT_TRUE((*r)->isNull(0));
  EXPECT_EQ(*(*r)->i64(1), 1);
}

// An error the server sends in place of a row ends the stream with the server's
// code and text, in both protocols. A prepared statement's fetch leaves that
// error on the connection alone (the statement's own error stays unset).
TEST_F(ErpMySQL, AnErrorInPlaceOfARowCarriesTheServersCodeAndText) {
  ASSERT_TRUE(mdb().runSQL(R"(
    DROP FUNCTION IF EXISTS recusa_terceira;
    CREATE FUNCTION recusa_terceira(i INT) RETURNS INT DETERMINISTIC
    BEGIN
      IF i >= 3 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'terceira linha recusada'; END IF;
      RETURN i;
    END;)"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db()->exec("INSERT INTO tipos (nome) VALUES ('x')"));
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "text");
    auto rows = prepared ? db()->query("SELECT recusa_terceira(id) FROM tipos WHERE id > ? ORDER BY id",
                                       {std::int64_t{0}})
                         : db()->query("SELECT recusa_terceira(id) FROM tipos ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().message;
    int read = 0;
    while ((*rows)->next()) ++read;
    EXPECT_EQ(read, 2);
    auto e = (*rows)->err();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "Error 1644 (45000): terceira linha recusada");
    // The session is fine afterwards: the next statement on the pool runs.
    auto after = db()->queryRow("SELECT COUNT(*) FROM tipos WHERE id > ?", {std::int64_t{0}});
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(*(*after)->i64(0), 5);
  }
}

TEST_F(ErpMySQL, DuplicateKeysCarryTheirOwnKindInBothProtocols) {
  ASSERT_TRUE(mdb().runSQL("CREATE UNIQUE INDEX idx_tipos_nome ON tipos (nome)"));
  ASSERT_TRUE(db()->exec("INSERT INTO tipos (nome) VALUES ('um')"));
  // Bound arguments go through a prepared statement, none through the text protocol.
  auto prepared = db()->exec("INSERT INTO tipos (nome) VALUES (?)", {std::string("um")});
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().is(kErrDuplicateKey)) << prepared.error().message;
  auto plain = db()->exec("INSERT INTO tipos (nome) VALUES ('um')");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is(kErrDuplicateKey)) << plain.error().message;
  // Other refusals keep no kind.
  auto other = db()->exec("INSERT INTO tipos (nope) VALUES (?)", {std::string("dois")});
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().is(kErrDuplicateKey));
  EXPECT_FALSE(other.error().is(kErrUnreachable));
}

// Two transactions that lock two rows in opposite orders: the server undoes one
// of them, whose error says it may simply run again.
TEST_F(ErpMySQL, ADeadlockCarriesTheLockConflictKind) {
  ASSERT_TRUE(db()->exec("INSERT INTO tipos (id, nome) VALUES (1, 'a'), (2, 'b')"));
  auto other = DB::Open(mdb().params());
  ASSERT_TRUE(other);
  auto a = db()->begin();
  auto b = (*other)->begin();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->exec("UPDATE tipos SET nome = 'a1' WHERE id = 1"));
  ASSERT_TRUE((*b)->exec("UPDATE tipos SET nome = 'b1' WHERE id = 2"));
  Result<ExecResult> first;
  std::thread waiter([&] { first = (*a)->exec("UPDATE tipos SET nome = 'a2' WHERE id = 2"); });
  // Let the first wait begin before the second closes the cycle.
  for (int i = 0; i < 200; ++i) {
    auto waiting = db()->queryRow("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'");
    if (waiting && *waiting && *(**waiting).i64(0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto second = (*b)->exec("UPDATE tipos SET nome = 'b2' WHERE id = 1");
  waiter.join();
  ASSERT_NE(static_cast<bool>(first), static_cast<bool>(second)) << "exactly one of the two is undone";
  const Error& e = first ? second.error() : first.error();
  EXPECT_TRUE(e.is(kErrLockConflict)) << e.message;
  EXPECT_NE(e.message.find("Error 1213"), std::string::npos) << e.message;
}

TEST_F(ErpMySQL, StreamsLongResultsAndLongValues) {
  std::string longName(5000, 'n');
  ASSERT_TRUE(db()->exec("INSERT INTO tipos (nome, foto) VALUES (?, ?)", {std::string(200, 'x'), longName}));
  ASSERT_TRUE(mdb().runSQL("INSERT INTO tipos (nome) SELECT CONCAT('r', seq) FROM seq_1_to_3000;"));
  auto rows = db()->query("SELECT nome, foto FROM tipos WHERE id >= ? ORDER BY id", {std::int64_t{1}});
  ASSERT_TRUE(rows);
  int n = 0;
  while ((*rows)->next()) {
    if (n == 0) {
      EXPECT_EQ((*rows)->row().text(0), std::string(200, 'x'));
      EXPECT_EQ((*rows)->row().text(1), longName);
    }
    ++n;
  }
  EXPECT_TRUE((*rows)->err());
  EXPECT_EQ(n, 3001);
  // Abandoning a stream half-read gives its connection back in a usable state.
  for (int i = 0; i < 8; ++i) {
    auto r = db()->query("SELECT id FROM tipos");
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->next());
  }
  EXPECT_TRUE(db()->ping());
}

// A session's own counters of the statement commands it received.
std::int64_t sessionCounter(DB& db, const char* name) {
  auto r = db.queryRow(fmt::format("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = '{}'",
                                   name));
  return r && *r ? (*r)->i64(0)->value_or(-1) : -1;
}

TEST_F(ErpMySQL, ASessionPreparesAStatementOnceAndKeepsItRight) {
  auto one = DB::Open(mdb().params(), PoolLimits{.maxOpen = 1, .maxIdle = 1});
  ASSERT_TRUE(one);
  DB& db1 = **one;
  ASSERT_TRUE(mdb().runSQL("INSERT INTO tipos (nome) SELECT CONCAT('r', seq) FROM seq_1_to_500;"));
  const std::int64_t prepared = sessionCounter(db1, "COM_STMT_PREPARE");
  const char* sql = "SELECT id, nome FROM tipos WHERE id > ? ORDER BY id";
  for (int i = 0; i < 5; ++i) {
    auto r = db1.queryRow(sql, {std::int64_t{i}});  // read one row of many, the rest left unread
    ASSERT_TRUE(r && *r) << i;
    EXPECT_EQ((*r)->text(1), "r" + std::to_string(i + 1));
    ASSERT_TRUE(db1.exec("UPDATE tipos SET peso = ? WHERE id = ?", {1.5, std::int64_t{i + 1}}));
  }
  EXPECT_EQ(sessionCounter(db1, "COM_STMT_PREPARE") - prepared, 2);
  auto all = db1.query(sql, {std::int64_t{0}});
  ASSERT_TRUE(all);
  int n = 0;
  while ((*all)->next()) ++n;
  EXPECT_TRUE((*all)->err());
  EXPECT_EQ(n, 500);

  // The table changes under a kept statement: its rows come with the new columns.
  ASSERT_TRUE(mdb().runSQL("ALTER TABLE tipos ADD COLUMN extra INT DEFAULT 7"));
  auto wide = db1.queryRow("SELECT * FROM tipos WHERE id = ?", {std::int64_t{1}});
  ASSERT_TRUE(mdb().runSQL("ALTER TABLE tipos DROP COLUMN peso"));
  auto narrow = db1.queryRow("SELECT * FROM tipos WHERE id = ?", {std::int64_t{1}});
  ASSERT_TRUE(wide && *wide) << (wide ? "" : wide.error().message);
  ASSERT_TRUE(narrow && *narrow) << (narrow ? "" : narrow.error().message);
  EXPECT_EQ((*wide)->size(), (*narrow)->size() + 1);
  EXPECT_EQ((*narrow)->text((*narrow)->index("extra")), "7");
  EXPECT_EQ((*narrow)->index("peso"), -1);

  // A failed execution does not spoil the statement for its next use.
  ASSERT_TRUE(mdb().runSQL("CREATE UNIQUE INDEX idx_tipos_nome ON tipos (nome)"));
  auto dup = db1.exec("INSERT INTO tipos (nome) VALUES (?)", {std::string("r1")});
  EXPECT_TRUE(!dup && dup.error().is(kErrDuplicateKey));
  EXPECT_TRUE(db1.exec("INSERT INTO tipos (nome) VALUES (?)", {std::string("novo")}));
}

TEST_F(ErpMySQL, ASessionKeepsAtMostThirtyTwoStatements) {
  auto one = DB::Open(mdb().params(), PoolLimits{.maxOpen = 1, .maxIdle = 1});
  ASSERT_TRUE(one);
  const std::int64_t closed = sessionCounter(**one, "COM_STMT_CLOSE");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE((*one)->queryRow(fmt::format("SELECT ? + {}", i), {std::int64_t{1}}));
  EXPECT_EQ(sessionCounter(**one, "COM_STMT_CLOSE") - closed, 8);
  // The most recently used are the ones kept: running them again prepares nothing.
  const std::int64_t prepared = sessionCounter(**one, "COM_STMT_PREPARE");
  for (int i = 8; i < 40; ++i) ASSERT_TRUE((*one)->queryRow(fmt::format("SELECT ? + {}", i), {std::int64_t{1}}));
  EXPECT_EQ(sessionCounter(**one, "COM_STMT_PREPARE") - prepared, 0);
}

TEST_F(ErpMySQL, TransactionsCommitRollBackAndRollBackWhenDropped) {
  {
    auto tx = db()->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->exec("INSERT INTO tipos (nome) VALUES (?)", {std::string("kept")}));
    auto inside = (*tx)->queryRow("SELECT COUNT(*) FROM tipos WHERE nome = 'kept'");
    EXPECT_EQ(*(*inside)->i64(0), 1);
    ASSERT_TRUE((*tx)->commit());
    (*tx)->rollback();  // harmless after commit
  }
  {
    auto tx = db()->begin();
    ASSERT_TRUE((*tx)->exec("INSERT INTO tipos (nome) VALUES ('undone')"));
    (*tx)->rollback();
    EXPECT_FALSE((*tx)->exec("SELECT 1"));
  }
  {
    auto tx = db()->begin();
    ASSERT_TRUE((*tx)->exec("INSERT INTO tipos (nome) VALUES ('dropped')"));
    // A stream left open inside the transaction is ended by the next statement.
    auto open = (*tx)->query("SELECT id FROM tipos");
    ASSERT_TRUE(open);
    ASSERT_TRUE((*tx)->exec("INSERT INTO tipos (nome) VALUES ('dropped2')"));
    EXPECT_FALSE((*open)->next());
    EXPECT_FALSE((*open)->err());
  }
  auto names = readAll("SELECT nome FROM tipos ORDER BY id");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0][0], "kept");
}

TEST_F(ErpMySQL, PoolNeverOpensMoreThanFiveAndKeepsTwoIdle) {
  std::atomic<int> maxSeen{0}, failures{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 12; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto rows = db()->query("SELECT SLEEP(0.02), ?", {std::int64_t{i}});
          if (!rows) { ++failures; continue; }
          int open = db()->openConnections();
          for (int m = maxSeen; open > m && !maxSeen.compare_exchange_weak(m, open);) {}
          while ((*rows)->next()) {}
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(maxSeen.load(), 5);
  EXPECT_GE(maxSeen.load(), 2);
  EXPECT_EQ(db()->openConnections(), 2);
  // The server agrees: only the two idle sessions of this pool remain on this database.
  auto count = db()->queryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?", {mdb().name()});
  EXPECT_EQ(*(*count)->i64(0), 2);
}

TEST_F(ErpMySQL, SessionsAreNotReusedPastTheirLifetime) {
  auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  PoolLimits limits;
  limits.clock = [t] { return *t; };
  auto pool = *DB::Open(mdb().params(), limits);
  auto sessionID = [&] { return **(*pool->queryRow("SELECT CONNECTION_ID()"))->i64(0); };
  std::int64_t first = sessionID();
  *t += std::chrono::seconds(299);
  EXPECT_EQ(sessionID(), first);
  *t += std::chrono::seconds(1);
  EXPECT_NE(sessionID(), first);
  EXPECT_EQ(pool->openConnections(), 1);
}

TEST_F(ErpMySQL, AnIdleSessionClosedByTheServerIsReplacedUnseen) {
  auto small = DB::Open(mdb().params(), PoolLimits{.maxOpen = 1, .maxIdle = 1});
  ASSERT_TRUE(small);
  auto id = (*small)->queryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id && *id);
  std::int64_t sid = **(**id).i64(0);
  ASSERT_TRUE(db()->exec(fmt::format("KILL {}", sid)));
  // Wait for the server to finish the kill (the session's socket turns readable).
  for (int i = 0; i < 200; ++i) {
    auto gone = db()->queryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {sid});
    if (*(**gone).i64(0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto again = (*small)->queryRow("SELECT 1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*(**again).i64(0), 1);
  EXPECT_EQ((*small)->openConnections(), 1);

  // A session lost while in use fails that statement and is not reused.
  std::int64_t id2 = **(*(*small)->queryRow("SELECT CONNECTION_ID()"))->i64(0);
  auto tx = (*small)->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db()->exec(fmt::format("KILL {}", id2)));
  auto lost = (*tx)->exec("SELECT 1");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is(kErrUnreachable)) << lost.error().message;
  tx->reset();
  EXPECT_TRUE((*small)->ping());
}

TEST_F(ErpMySQL, ConnectFailuresNeverShowThePassword) {
  auto p = mdb().params();
  p.password = "segredo-que-nao-aparece";
  auto bad = DB::Open(p);
  ASSERT_TRUE(bad);  // opening connects lazily
  auto r = (*bad)->ping();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Access denied"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("segredo"), std::string::npos);
  EXPECT_EQ((*bad)->openConnections(), 0);
  EXPECT_FALSE(r.error().is(kErrUnreachable));  // the server answered: it refused

  auto closed = mdb().params();
  closed.port = 1;
  auto r2 = (*DB::Open(closed))->ping();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(kErrUnreachable)) << r2.error().message;
}

TEST_F(ErpMySQL, LocalInfileIsRefused) {
  auto r = db()->exec("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE tipos (nome)");
  ASSERT_FALSE(r);
  // The server allows LOCAL INFILE, so the refusal is the client's own.
  EXPECT_EQ(*(*db()->queryRow("SELECT @@local_infile"))->i64(0), 1);
  EXPECT_NE(r.error().message.find("local infile"), std::string::npos) << r.error().message;
  auto n = db()->queryRow("SELECT COUNT(*) FROM tipos");
  EXPECT_EQ(*(*n)->i64(0), 0);
}

TEST_F(ErpMySQL, ReadTimeoutEndsAStalledStatement) {
  auto p = mdb().params();
  p.readTimeout = std::chrono::seconds(1);
  auto slow = DB::Open(p);
  auto r = (*slow)->queryRow("SELECT SLEEP(5)");
  EXPECT_FALSE(r);
}

TEST_F(ErpMySQL, ClosedPoolRefusesWork) {
  auto own = DB::Open(mdb().params());
  ASSERT_TRUE((*own)->ping());
  (*own)->close();
  EXPECT_EQ((*own)->openConnections(), 0);
  EXPECT_FALSE((*own)->ping());
}

// A bound on lock waits fails the statement with the server's own error instead
// of waiting for the other session: a table under LOCK TABLES (a metadata lock)
// and a row locked by an open transaction (an InnoDB lock) alike.
TEST_F(ErpMySQL, ALockWaitBoundFailsTheStatementWithTheServersError) {
  ASSERT_TRUE(db()->exec("INSERT INTO tipos (nome) VALUES ('a')"));
  struct Case {
    const char* hold;
    const char* wait;
  } cases[] = {
      {"LOCK TABLES tipos WRITE", "SELECT nome FROM tipos"},
      {"SELECT nome FROM tipos WHERE id = 1 FOR UPDATE", "SELECT nome FROM tipos WHERE id = 1 FOR UPDATE"},
  };
  for (const auto& c : cases) {
    // The holder is one session kept for the whole case.
    auto holder = DB::Open(mdb().params(), PoolLimits{.maxOpen = 1, .maxIdle = 1});
    auto tx = (*holder)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->exec(c.hold)) << c.hold;

    auto p = mdb().params();
    p.lockWaitTimeout = std::chrono::seconds(1);
    auto bounded = DB::Open(p);
    auto r = (*bounded)->queryRow(c.wait);
    ASSERT_FALSE(r) << c.hold;
    EXPECT_NE(r.error().message.find("Error 1205 (HY000): Lock wait timeout exceeded"), std::string::npos)
        << r.error().message;
    // The failed statement leaves the session usable.
    EXPECT_TRUE((*bounded)->ping());

    ASSERT_TRUE((*tx)->exec("UNLOCK TABLES"));
    (*tx)->rollback();
    auto after = (*bounded)->queryRow(c.wait);
    EXPECT_TRUE(after) << after.error().message;
  }
}

// A stream may raise the server's write limit for itself; the session's own
// value is back once the stream ends, whichever protocol and however it ends.
TEST_F(ErpMySQL, AStreamRaisesTheServerWriteWaitForItselfOnly) {
  auto one = DB::Open(mdb().params(), PoolLimits{.maxOpen = 1, .maxIdle = 1});
  ASSERT_TRUE((*one)->exec("SET SESSION net_write_timeout = 7"));
  auto sessionValue = [&] { return (*(*one)->queryRow("SELECT @@SESSION.net_write_timeout"))->text(0); };
  const StreamOptions raised{.serverWriteWait = std::chrono::seconds(600)};
  struct Case {
    const char* sql;
    Args args;
  } cases[] = {
      {"SELECT @@SESSION.net_write_timeout FROM seq_1_to_3", {}},
      {"SELECT @@SESSION.net_write_timeout + ? FROM seq_1_to_3", {std::int64_t{0}}},
  };
  for (const auto& c : cases) {
    auto rows = (*one)->stream(c.sql, c.args, raised);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_TRUE((*rows)->next());
    EXPECT_EQ((*rows)->row().text(0), "600") << c.sql;
    rows->reset();  // given up before its end
    EXPECT_EQ(sessionValue(), "7") << c.sql;

    auto all = (*one)->stream(c.sql, c.args, raised);
    ASSERT_TRUE(all);
    while ((*all)->next()) {
    }
    EXPECT_TRUE((*all)->err());
    all->reset();
    EXPECT_EQ(sessionValue(), "7") << c.sql;
  }
  EXPECT_FALSE((*one)->stream("SELECT nope FROM tipos", {}, raised));
  EXPECT_EQ(sessionValue(), "7");
  EXPECT_EQ((*one)->openConnections(), 1);
}

}  // namespace
}  // namespace livanto::erp
