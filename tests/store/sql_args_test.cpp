// The store's positional binder on a real SQLite file: what each kind of value
// is stored as, and that a bound text compares equal to a text literal.
#include "store/sql_args.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "support/scratch_dir.h"

namespace livanto {
namespace {

// Each test binds a list of values by position with bindAll, runs the statement on a scratch
// database, and lets SQL report what arrived. The first inserts a row and reads back both the
// storage classes and the values; the second fills two placeholders of a query from a vector built
// at run time. Both rely on the order of the list matching the order of the question marks.
TEST(BindAll, EachValueKeepsItsStorageClass) {
  testing::ScratchDir dir;
  SQLite::Database db(dir.file("args.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // The columns declare no type, so SQLite applies no conversion and typeof shows the class that
  // was bound.
  db.exec("CREATE TABLE t (a, b, c, d, e, f, g, h, i, j)");
  const std::string owned = "owned";
  const std::optional<std::string> someText = "opt", noText;
  const std::optional<double> noAmount;
  {
    SQLite::Statement ins(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bindAll(ins, {owned, std::string_view("view"), "literal", std::int64_t{1} << 40, true, 2.5, textOrNull(""),
                  someText, noText, noAmount});
    ins.exec();
  }
  // A text bound as a blob would never equal these literals, and the query would return no row.
  SQLite::Statement q(db,
                      "SELECT typeof(a), typeof(b), typeof(c), typeof(d), typeof(e), typeof(f), typeof(g), typeof(h),"
                      " typeof(i), typeof(j), d, e, f FROM t WHERE a = 'owned' AND b = 'view' AND c = 'literal'");
  ASSERT_TRUE(q.executeStep()) << "a bound text must equal its text literal";
  const char* want[] = {"text", "text", "text", "integer", "integer", "real", "null", "text", "null", "null"};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(q.getColumn(k).getString(), want[k]) << "column " << k;
  EXPECT_EQ(q.getColumn(10).getInt64(), std::int64_t{1} << 40);
  EXPECT_EQ(q.getColumn(11).getInt64(), 1);
  EXPECT_EQ(q.getColumn(12).getDouble(), 2.5);
}

TEST(BindAll, AListBuiltAtRunTimeBindsInItsOrder) {
  testing::ScratchDir dir;
  SQLite::Database db(dir.file("args.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE t (k TEXT, n INTEGER); INSERT INTO t VALUES ('x', 1), ('y', 2), ('y', 3)");
  const std::string key = "y";
  std::vector<SqlArg> args{key};
  args.emplace_back(2);
  // Key 'y' matches n = 2 and n = 3, and n > 2 leaves one; with the arguments swapped the count
  // would be 0.
  SQLite::Statement q(db, "SELECT COUNT(*) FROM t WHERE k = ? AND n > ?");
  bindAll(q, args);
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt64(), 1);
}

}  // namespace
}  // namespace livanto
