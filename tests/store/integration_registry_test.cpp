// The integration registry on a real SQLite store: the trio rule (pre-check and
// unique index), reads, the writes that must not touch status or cursor, and the
// counts it keeps in memory.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "store/cipher.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

// Gives each test a new store with two connections, because an integration must refer to a
// connection that exists. Two are needed to show that the same database and server may be used
// again under another connection.
class IntegrationRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* id : {&connA, &connB}) {
      Connection c;
      c.Name = "c";
      c.Type = "mysql";
      ASSERT_TRUE(conns.Create(c));
      *id = c.ID;
    }
  }
  // An empty conn means connA. Any other text is used as it is, so a test can also name a
  // connection that does not exist.
  Integration make(std::string db, std::string url, std::string conn = "") {
    Integration i;
    i.Name = "loja";
    i.Description = "filial";
    i.ConnectionID = conn.empty() ? connA : conn;
    i.Database = std::move(db);
    i.ServerURL = std::move(url);
    return i;
  }
  // Runs SQL past the registry, so its pre-check and its counts in memory take no part. The lease
  // is given back on return, before the test's next registry call.
  void exec(const std::string& sql) {
    auto l = ts.store().lease();
    l.db().exec(sql);
  }

  // Members are built in this order: both managers take the store and the logger, and conns takes
  // the cipher as well, so those must come first. Destruction runs the other way round and ends
  // the managers before the store.
  testsupport::TempStore ts;
  Cipher cipher = *Cipher::New(std::string(32, 'k'));
  ConnectionManager conns{ts.store(), ts.logger(), cipher};
  IntegrationManager integrations{ts.store(), ts.logger()};
  std::string connA, connB;
};

TEST_F(IntegrationRegistry, CreateGivesIdTimesAndInactiveStatus) {
  EXPECT_TRUE(integrations.GetAll()->empty());
  Integration i = make("norvix", "https://central");
  // Create overrides the caller's status, in the record as well as in the row.
  i.Status = "active";
  ASSERT_TRUE(integrations.Create(i));
  EXPECT_EQ(i.ID.size(), 36u);
  EXPECT_EQ(i.Status, "inactive");
  EXPECT_EQ(i.CreatedAt, i.UpdatedAt);
  auto back = integrations.GetByID(i.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "loja");
  EXPECT_EQ(back->Description, "filial");
  EXPECT_EQ(back->Database, "norvix");
  EXPECT_EQ(back->Status, "inactive");
  EXPECT_FALSE(back->LastSync);
  EXPECT_EQ(integrations.GetByID("x").error().message, "integration not found");
}

TEST_F(IntegrationRegistry, TrioRuleCases) {
  Integration first = make("norvix", "https://central/api");
  ASSERT_TRUE(integrations.Create(first));
  // The cases share one store, so a row accepted by one case is present for those after it.
  struct Case {
    std::string db, url, conn;
    bool taken;
  } cases[] = {
      {"norvix", "https://central/api", "", true},
      {"norvix", "https://central/api/", "", true},    // trailing "/" names the same server
      {"norvix", "https://central/api//", "", true},
      {"norvix", "https://outro/api", "", false},
      {"outro", "https://central/api", "", false},
      {"norvix", "https://central/api", "B", false},
      {"norvix", "https://CENTRAL/api", "", false},    // case is not folded
  };
  for (const auto& c : cases) {
    Integration i = make(c.db, c.url, c.conn == "B" ? connB : "");
    auto r = integrations.Create(i);
    if (c.taken) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_TRUE(r.error().is(kTrioInUse));
      EXPECT_EQ(r.error().message, "integration: trio (connection_id, database, server_url) já em uso");
    } else {
      EXPECT_TRUE(r) << c.db << " " << c.url << " " << (r ? "" : r.error().message);
    }
  }
  // The first row and the four accepted cases; a refused one leaves no row behind.
  EXPECT_EQ(integrations.GetAll()->size(), 5u);
}

TEST_F(IntegrationRegistry, EmptyAndNullDatabasesCollide) {
  Integration i = make("", "https://central");
  ASSERT_TRUE(integrations.Create(i));
  // A unique index in SQLite treats NULLs as different from each other and from "", so the
  // collision below shows that the registry compares a missing database as an empty one.
  exec("UPDATE integrations SET database = NULL");
  EXPECT_EQ(integrations.GetByID(i.ID)->Database, "");
  Integration dup = make("", "https://central");
  EXPECT_TRUE(integrations.Create(dup).error().is(kTrioInUse));
}

TEST_F(IntegrationRegistry, UniqueIndexMapsToTrioButOtherConstraintsDoNot) {
  // A racing writer that commits the same trio between the pre-check and the
  // insert, played by a trigger: the unique index refuses the insert.
  exec("CREATE TRIGGER racer BEFORE INSERT ON integrations WHEN NEW.name = 'racer' BEGIN "
       "INSERT INTO integrations (id, name, connection_id, database, server_url) "
       "VALUES ('other', 'x', NEW.connection_id, NEW.database, NEW.server_url); END");
  Integration racer = make("norvix", "https://central");
  // The name sets off the trigger. Its own insert uses the name 'x' and does not match, and the
  // table was empty when the pre-check ran, so only the index can refuse this row.
  racer.Name = "racer";
  auto r = integrations.Create(racer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTrioInUse)) << r.error().message;

  // A broken foreign key is a constraint error too, so the mapping must look at which constraint
  // failed and not only at the kind of error.
  Integration orphan = make("x", "https://central", "no-such-connection");
  auto fk = integrations.Create(orphan);
  ASSERT_FALSE(fk);
  EXPECT_FALSE(fk.error().is(kTrioInUse));
  EXPECT_NE(fk.error().message.find("FOREIGN KEY"), std::string::npos) << fk.error().message;
}

TEST_F(IntegrationRegistry, UpdateKeepsStatusAndCursorAndExcludesItself) {
  Integration i = make("norvix", "https://central");
  ASSERT_TRUE(integrations.Create(i));
  ASSERT_TRUE(integrations.UpdateStatus(i.ID, "active"));
  // Sets a cursor first, so that an Update which cleared it would be noticed.
  ASSERT_TRUE(integrations.UpdateLastSync(i.ID));
  auto before = *integrations.GetByID(i.ID);
  ASSERT_TRUE(before.LastSync);

  i.Name = "renomeada";
  // Differs from the stored "active", so an Update that wrote the status would show.
  i.Status = "inactive";
  ASSERT_TRUE(integrations.Update(i));  // same trio: its own row does not count
  auto after = *integrations.GetByID(i.ID);
  EXPECT_EQ(after.Name, "renomeada");
  EXPECT_EQ(after.Status, "active");
  EXPECT_EQ(after.LastSync, before.LastSync);

  Integration ghost = make("g", "https://g");
  ghost.ID = "missing";
  // Update alone reports an unknown id. The status, cursor and delete calls below succeed without
  // changing anything.
  EXPECT_TRUE(integrations.Update(ghost).error().is(kNotFound));
  EXPECT_TRUE(integrations.UpdateStatus("missing", "active"));
  EXPECT_TRUE(integrations.UpdateLastSync("missing"));
  EXPECT_TRUE(integrations.Delete("missing"));
  ASSERT_TRUE(integrations.Delete(i.ID));
  EXPECT_TRUE(integrations.GetAll()->empty());
}

TEST_F(IntegrationRegistry, GetAllNewestFirstAndByConnection) {
  Integration a = make("a", "https://c"), b = make("b", "https://c"), c = make("c", "https://c", connB);
  ASSERT_TRUE(integrations.Create(a));
  ASSERT_TRUE(integrations.Create(b));
  ASSERT_TRUE(integrations.Create(c));
  auto all = *integrations.GetAll();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Database, "c");
  EXPECT_EQ(all[2].Database, "a");
  auto ofA = *integrations.GetByConnection(connA);
  // c belongs to connB and is left out, and the newest-first order holds within one connection
  // too.
  ASSERT_EQ(ofA.size(), 2u);
  EXPECT_EQ(ofA[0].Database, "b");
}

TEST_F(IntegrationRegistry, CountsFollowEveryWriteOfTheRegistry) {
  // Reads the figures that the registry keeps in memory, so each check below shows whether the
  // write before it kept them right.
  auto counts = [&] {
    auto c = integrations.Counts();
    return std::pair(c.total, c.active);
  };
  EXPECT_EQ(counts(), std::pair(0LL, 0LL));
  std::vector<Integration> made;
  for (const char* url : {"https://a", "https://b", "https://c"}) {
    // The third goes to connB, so that deleting that connection later takes exactly one
    // integration along.
    made.push_back(make("", url, url == std::string("https://c") ? connB : connA));
    ASSERT_TRUE(integrations.Create(made.back()));
  }
  EXPECT_EQ(counts(), std::pair(3LL, 0LL));
  ASSERT_TRUE(integrations.UpdateStatus(made[0].ID, "active"));
  ASSERT_TRUE(integrations.UpdateStatus(made[2].ID, "active"));
  EXPECT_EQ(counts(), std::pair(3LL, 2LL));
  // Same connection, empty database and server as made[0], so the trio is taken.
  Integration dup = make("", "https://a");
  EXPECT_FALSE(integrations.Create(dup));  // refused: nothing changes
  ASSERT_TRUE(integrations.UpdateStatus(made[0].ID, "inactive"));
  ASSERT_TRUE(integrations.Delete(made[1].ID));
  // From three with two active: made[0] went back to inactive and made[1], which was never active,
  // was deleted. That leaves two, with only made[2] active.
  EXPECT_EQ(counts(), std::pair(2LL, 1LL));

  // Deleting a connection takes its integrations with it, beside the registry.
  ASSERT_TRUE(conns.Delete(connB));
  // The cascade runs inside the database, where the registry does not see it, so the counts have
  // to be read again: made[2] is gone, which takes both figures down by one.
  integrations.Recount();
  EXPECT_EQ(counts(), std::pair(1LL, 0LL));
  // A registry made on a store that has integrations starts with their counts.
  IntegrationManager later(ts.store(), ts.logger());
  EXPECT_EQ(later.Counts().total, 1);
}

// The removals that take other tables' rows into the registry's transaction:
// all or nothing, and the counts follow before they return.
TEST_F(IntegrationRegistry, RemovalsWithOtherTablesAreOneTransactionAndRecount) {
  std::vector<Integration> made;
  for (const char* url : {"https://a", "https://b", "https://c"}) {
    made.push_back(make("", url));
    ASSERT_TRUE(integrations.Create(made.back()));
  }
  ASSERT_TRUE(integrations.UpdateStatus(made[0].ID, "active"));
  // Plays a table of another module whose rows must go together with an integration. It has no
  // foreign key, so only the step passed to the registry removes them.
  exec("CREATE TABLE beside (integration_id TEXT)");
  exec("INSERT INTO beside VALUES ('" + made[0].ID + "'), ('" + made[1].ID + "')");
  // Counts rows in the database itself, apart from the registry's counts. The lease ends with the
  // lambda, so the next removal can take its own.
  auto rows = [&](const std::string& table) {
    auto l = ts.store().lease();
    return l.db().execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  };
  // Makes a step that works on the database handed to it, which puts its delete inside the
  // registry's transaction. The id is copied because the step runs after this call has returned.
  auto besideOf = [&](const std::string& id) {
    return [id](SQLite::Database& db) -> Result<> {
      SQLite::Statement q(db, "DELETE FROM beside WHERE integration_id = ?");
      q.bind(1, id);
      q.exec();
      return {};
    };
  };
  auto refusing = [](SQLite::Database&) -> Result<> { return fail("recusado"); };

  // A failing step keeps both tables as they were.
  auto refused = integrations.Delete(made[0].ID, refusing);
  ASSERT_FALSE(refused);
  // The step's own error reaches the caller unchanged.
  EXPECT_EQ(refused.error().message, "recusado");
  EXPECT_EQ(rows("integrations"), 3);
  ASSERT_TRUE(integrations.Delete(made[0].ID, besideOf(made[0].ID)));
  EXPECT_EQ(rows("beside"), 1);
  // made[0] was the only active one, so the total goes from 3 to 2 and the active count from 1 to
  // 0, with no call to Recount.
  EXPECT_EQ(integrations.Counts().total, 2);
  EXPECT_EQ(integrations.Counts().active, 0);

  // The first step has already deleted its row when the second refuses, so the unchanged counts
  // below show a real rollback and not merely an early exit.
  EXPECT_FALSE(integrations.DeleteAll(besideOf(made[1].ID), refusing));
  EXPECT_EQ(rows("beside"), 1);
  EXPECT_EQ(rows("integrations"), 2);
  // An empty second step is allowed and skipped.
  auto removed = integrations.DeleteAll(besideOf(made[1].ID), {});
  ASSERT_TRUE(removed);
  // Counts the removed integrations only; the row deleted from the other table is not included.
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(rows("beside"), 0);
  EXPECT_EQ(integrations.Counts().total, 0);
}

// The status change that a caller's test can withhold: the test is asked inside
// the write lease, and a refusal writes nothing.
TEST_F(IntegrationRegistry, AConditionalStatusChangeWritesOnlyWhileItsTestHolds) {
  Integration i = make("", "https://a");
  ASSERT_TRUE(integrations.Create(i));
  // A refusal is not an error: the Result succeeds and the bool inside says whether the status was
  // written.
  auto refused = integrations.UpdateStatusIf(i.ID, "active", [] { return false; });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(integrations.GetByID(i.ID)->Status, "inactive");
  EXPECT_EQ(integrations.Counts().active, 0);
  auto done = integrations.UpdateStatusIf(i.ID, "active", [] { return true; });
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(integrations.GetByID(i.ID)->Status, "active");
  EXPECT_EQ(integrations.Counts().active, 1);
}

TEST_F(IntegrationRegistry, ThePollCursorIsKeptWithTheIntegrationAndIsNoEdit) {
  Integration i = make("", "https://a");
  ASSERT_TRUE(integrations.Create(i));
  // Taken before the cursor is saved, since saving must not make the integration look edited.
  const SysTime edited = integrations.GetByID(i.ID)->UpdatedAt;
  auto none = integrations.PollCursor(i.ID);
  ASSERT_TRUE(none);
  // There are two layers: the Result says that the read worked, and the empty optional inside says
  // that no cursor has been saved yet.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(integrations.SavePollCursor(i.ID, "2026-03-01 10:00:00"));
  auto back = integrations.PollCursor(i.ID);
  // Both layers must hold a value before the double dereference below.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "2026-03-01 10:00:00");
  EXPECT_EQ(integrations.GetByID(i.ID)->UpdatedAt, edited);
  // An unknown integration has none, and saving one for it is no error.
  EXPECT_FALSE(*integrations.PollCursor("nope"));
  EXPECT_TRUE(integrations.SavePollCursor("nope", "2026-03-01 10:00:00"));
}

}  // namespace
}  // namespace livanto
