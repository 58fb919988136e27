// The outbound queue views over a real SQLite store, and the ERP table inspection
// against the real MariaDB with the fixture ERP schema.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>
#include <unistd.h>

#include "admin/queue_routes.h"
#include "capture/cdc_engine.h"
#include "store/cipher.h"
#include "store/stored_time.h"
#include "support/central_fake.h"
#include "support/mariadb_fixture.h"
#include "support/route_call.h"
#include "support/temp_store.h"

namespace livanto::admin {
namespace {

using nlohmann::json;

using Reply = livanto::testing::RouteReply;

// Checks two groups of read-only routes: the listing and detail of the outbound queue, and the row
// counts taken from an ERP database. This fixture holds the SQLite store, the managers the routes
// need and the router; the inspection fixture extends it with a MariaDB database of its own. Queue
// tests put rows in with SQL and read them back through the routes, except the one that compares
// the listing with a plain sorted statement and calls the queue directly. Inspection tests store a
// connection and an integration first, because the route goes from the integration id to its
// connection and from there to the ERP.
class QueueViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue table has to exist before any test inserts into it.
    ASSERT_TRUE(cdc.SetupCDCTables());
    registerQueueRoutes(router, QueueRoutesDeps{
                                    .cdc = cdc, .integrations = integrations, .connections = conns, .openErp = {}});
  }

  Reply get(const std::string& target) { return livanto::testing::callRoute(router, "GET", target); }

  void exec(const std::string& sql) {
    auto l = ts.store().lease();
    l.db().exec(sql);
  }

  // `n` rows whose updated_at grows with their id, in groups of status and entity.
  void seedQueue(int n) {
    // One transaction for all the rows, so that SQLite does not commit each insert separately. The
    // statement is declared after it and is therefore destroyed first.
    auto tx = ts.store().begin();
    SQLite::Statement q(tx->db(),
                        "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, checksum, "
                        "status, updated_at) VALUES (?, ?, ?, 'UPDATE', '{}', 'c', ?, ?)");
    for (int i = 1; i <= n; ++i) {
      // The remainders make the groups overlap in a predictable way: id 15 is i1, customers and
      // error, while id 14 is i2, products and completed. The expected counts in the tests follow
      // from these rules.
      q.bind(1, i % 2 ? "i1" : "i2");
      q.bind(2, i % 3 ? "products" : "customers");
      q.bind(3, std::to_string(i));
      q.bind(4, i % 5 ? "completed" : "error");
      // Times rise by one second per id, so id 600 gets 10:10:00. The order by time equals the
      // order by id up to 3599, after which the minutes wrap.
      q.bind(5, fmt::format("2026-03-01 10:{:02}:{:02}", i / 60 % 60, i % 60));
      q.exec();
      // SQLite refuses new bindings on a statement that has run until it is reset.
      q.reset();
    }
    ASSERT_TRUE(tx->commit());
  }

  // Declaration order matters: the managers below are constructed from the store, the logger and
  // the cipher, so those must come first and be destroyed last.
  testsupport::TempStore ts;
  CDCEngine cdc{ts.store(), ts.logger()};
  Cipher cipher = *Cipher::New("0123456789abcdef0123456789abcdef");
  ConnectionManager conns{ts.store(), ts.logger(), cipher};
  IntegrationManager integrations{ts.store(), ts.logger()};
  http::Router router;
};

TEST_F(QueueViews, LimitRule) {
  // More rows than the highest accepted limit, so each size below comes from the limit rule and
  // not from a lack of data.
  seedQueue(600);
  struct Case {
    std::string limit;
    std::size_t rows;
  };
  // A value outside 1 to 500 is not clamped but replaced by the default: 501 gives 200 rows, not
  // 500. The whole text must be a number, so 12a is not read as 12.
  for (const auto& c : std::vector<Case>{{"", 200},
                                         {"0", 200},
                                         {"-5", 200},
                                         {"501", 200},
                                         {"abc", 200},
                                         {"12a", 200},
                                         {"500", 500},
                                         {"%20300%20", 300},  // surrounding blanks are trimmed
                                         {"1", 1}}) {
    auto r = get("/api/v1/inbound-sync" + (c.limit.empty() ? "" : "?limit=" + c.limit));
    ASSERT_EQ(r.status, 200) << c.limit;
    EXPECT_EQ(r.parsed()["data"].size(), c.rows) << c.limit;
    EXPECT_EQ(r.parsed()["total"], c.rows) << c.limit;  // the rows returned, not the rows matching
  }
  // The most recently changed row comes first.
  EXPECT_EQ(get("/api/v1/inbound-sync?limit=1").parsed()["data"][0]["external_id"], "600");
}

TEST_F(QueueViews, FiltersNarrowTheRowsAndEachCountKeepsItsOwnScope) {
  // Of the 60 rows, i1 has the 30 odd ids. Among these, 10 are multiples of three (customers) and
  // 6 are multiples of five (error).
  seedQueue(60);
  // i1: the odd ids (30 rows); customers every third id; error every fifth.
  auto r = get("/api/v1/inbound-sync?integration_id=%20i1%20&status=error&limit=500").parsed();
  // The loop would pass on an empty list; the total checked after it rules that out.
  for (const auto& row : r["data"]) {
    EXPECT_EQ(row["status"], "error");
    EXPECT_EQ(row["integration_id"], "i1");
  }
  EXPECT_EQ(r["total"], 6);  // 5, 15, ..., 55
  // The status filter does not narrow the status counts.
  EXPECT_EQ(r["stats"]["by_status"], json({{"completed", 24}, {"error", 6}}));
  // All 30 rows of i1 are counted although the request asked for errors only: the entity counts
  // follow the integration filter and ignore the status.
  EXPECT_EQ(r["stats"]["by_entity_type"], json({{"customers", 10}, {"products", 20}}));

  r = get("/api/v1/inbound-sync?integration_id=i1&entity_type=customers").parsed();
  EXPECT_EQ(r["total"], 10);
  // The status counts do follow the entity filter. The odd multiples of three number 10, and only
  // 15 and 45 among them are errors.
  EXPECT_EQ(r["stats"]["by_status"], json({{"completed", 8}, {"error", 2}}));
  // The entity filter does not narrow the entity counts.
  EXPECT_EQ(r["stats"]["by_entity_type"], json({{"customers", 10}, {"products", 20}}));

  // A filter is a value, never SQL.
  r = get("/api/v1/inbound-sync?entity_type=x%27%20OR%20%271%27%3D%271").parsed();
  // Decoded, the filter reads x' OR '1'='1, which would match every row if it were pasted into the
  // statement. As a bound value it matches none, and the reply holds an empty array, not null.
  EXPECT_EQ(r["data"], json::array());
  EXPECT_EQ(r["total"], 0);
  EXPECT_EQ(r["stats"]["by_status"], json::object());
  // The entity counts ignore the entity filter, so all 40 products of the 60 rows are still
  // counted.
  EXPECT_EQ(r["stats"]["by_entity_type"]["products"], 40);
}

// The listing merges the groups of rows alike in integration, entity type and
// status: under every combination of filters it lists what one statement sorting
// all matching rows lists, rows without an integration (NULL or empty) and equal
// times (then the higher id first) included.
TEST_F(QueueViews, EveryFilterCombinationListsWhatOneSortedStatementWould) {
  {
    // The block closes the statement and the transaction before the listings below take their own
    // leases.
    auto tx = ts.store().begin();
    SQLite::Statement q(tx->db(),
                        "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, checksum, "
                        "status, updated_at) VALUES (?, ?, ?, 'UPDATE', '{}', 'c', ?, ?)");
    const char* integrations[] = {"i1", "i2", nullptr, ""};
    const char* entities[] = {"products", "customers", "orders"};
    const char* statuses[] = {"completed", "pending", "error"};
    for (int i = 1; i <= 400; ++i) {
      q.reset();
      // Bindings survive a reset, so the NULL must be bound explicitly; otherwise the row would
      // take over the integration of the one before it.
      if (const char* integ = integrations[i * 7 % 4]) q.bind(1, integ);
      else q.bind(1);
      q.bind(2, entities[i * 5 % 3]);
      q.bind(3, std::to_string(i));
      // The error test comes first: id 21 is a multiple of both seven and three and becomes an
      // error, not pending.
      q.bind(4, statuses[i % 7 == 0 ? 2 : i % 3 == 0 ? 1 : 0]);
      // Few distinct times, so that many rows tie and the id decides.
      q.bind(5, fmt::format("2026-03-01 10:00:{:02}", i * 13 % 17));
      q.exec();
    }
    ASSERT_TRUE(tx->commit());
  }
  struct Filter {
    std::string integration, entity, status;
  };
  std::vector<Filter> filters;
  // Eight combinations of set and unset filters. An empty field means no filter, both in the
  // statement built below and in the call under test.
  for (const std::string integ : {"", "i2"})
    for (const std::string entity : {"", "customers"})
      for (const std::string status : {"", "pending"}) filters.push_back({integ, entity, status});
  // A filter that matches nothing must give an empty list, not a failure.
  filters.push_back({"nobody", "", ""});
  for (const Filter& f : filters) {
    // One row, a few rows, and more than some filters can match: i2 has 100 of the 400 rows, so a
    // limit of 300 must return them all and stop.
    for (const int limit : {1, 7, 300}) {
      SCOPED_TRACE(fmt::format("integration={} entity={} status={} limit={}", f.integration, f.entity, f.status, limit));
      std::string sql = "SELECT id FROM sync_queue WHERE 1=1";
      if (!f.integration.empty()) sql += " AND integration_id = '" + f.integration + "'";
      if (!f.entity.empty()) sql += " AND entity_type = '" + f.entity + "'";
      if (!f.status.empty()) sql += " AND status = '" + f.status + "'";
      // The reference order: latest time first, and the higher id first among equal times.
      sql += fmt::format(" ORDER BY updated_at DESC, id DESC LIMIT {}", limit);
      std::vector<std::int64_t> expected;
      {
        // The block gives the lease back before the listing is asked for.
        auto l = ts.store().lease();
        SQLite::Statement q(l.db(), sql);
        while (q.executeStep()) expected.push_back(q.getColumn(0).getInt64());
      }
      auto rows = cdc.queue().ListQueueRows(QueueFilter{f.integration, f.entity, f.status}, limit);
      ASSERT_TRUE(rows) << rows.error().message;
      std::vector<std::int64_t> got;
      for (const auto& r : *rows) got.push_back(r.ID);
      // Compares the ids in order, so a wrong tie-break fails even when the set of rows is right.
      EXPECT_EQ(got, expected);
    }
  }
}

TEST_F(QueueViews, RowShapeAndStoredTimes) {
  // Row 1 leaves the optional columns and the times to the table's defaults, row 2 fills every
  // column, and row 3 has a creation time that cannot be parsed.
  exec("INSERT INTO sync_queue (id, entity_type, external_id, change_type, data) VALUES (1, 'products', 'p1', "
       "'INSERT', '{\"a\":1}')");
  exec("INSERT INTO sync_queue (id, integration_id, entity_type, external_id, change_type, data, checksum, status, "
       "error_msg, retry_count, created_at, updated_at) VALUES (2, 'i1', 'customers', 'c1', 'DELETE', '{}', 'abc', "
       "'error', 'HTTP 500', 2, '2026-03-01 14:05:09.120000000-03:00', '2026-03-01 18:05:09.5')");
  exec("INSERT INTO sync_queue (id, entity_type, external_id, change_type, data, created_at, updated_at) VALUES (3, "
       "'products', 'p3', 'UPDATE', '{}', 'ontem', '1999-01-01 00:00:00')");
  auto r = get("/api/v1/inbound-sync");
  ASSERT_EQ(r.status, 200);
  auto data = r.parsed()["data"];
  ASSERT_EQ(data.size(), 3u);
  // Keys in their fixed order; NULL columns are null.
  const std::string row2 = R"({"id":2,"integration_id":"i1","entity_type":"customers","external_id":"c1",)"
                           R"("change_type":"DELETE","status":"error","checksum":"abc","error_msg":"HTTP 500",)"
                           R"("retry_count":2,"created_at":"2026-03-01T14:05:09.12-03:00",)"
                           R"("updated_at":"2026-03-01T18:05:09.5Z"})";
  EXPECT_NE(r.body.find(row2), std::string::npos) << r.body;
  // Row 1 was changed at the current time and row 2 at a fixed one, so which comes first depends
  // on the clock. Row 3, dated 1999, is last either way.
  json row1 = data[0]["id"] == 1 ? data[0] : data[1];
  EXPECT_TRUE(row1["integration_id"].is_null());
  EXPECT_TRUE(row1["checksum"].is_null());
  EXPECT_TRUE(row1["error_msg"].is_null());
  // The listing leaves out the payload; only the detail route returns it.
  EXPECT_FALSE(row1.contains("data"));
  EXPECT_TRUE(row1["created_at"].get<std::string>().ends_with("Z"));  // the column default is UTC
  EXPECT_EQ(data[2]["created_at"], "ontem");  // unreadable: as stored
}

TEST_F(QueueViews, Detail) {
  exec("INSERT INTO sync_queue (id, entity_type, external_id, change_type, data) VALUES (7, 'products', 'p7', "
       "'INSERT', '{\"codigo\":\"7\"}')");
  exec("INSERT INTO sync_queue (id, integration_id, entity_type, external_id, change_type, data, checksum, status, "
       "error_msg) VALUES (8, 'i1', 'products', 'p8', 'UPDATE', 'texto', 'sum', 'error', 'falhou')");
  // Anything that is not a positive number is refused before the lookup. The last one has twenty
  // digits and exceeds a 64-bit integer, so it gets 400 and not 404.
  for (const std::string id : {"0", "-1", "x", "12a", "99999999999999999999"}) {
    auto r = get("/api/v1/inbound-sync/" + id);
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.parsed(), json({{"error", "id inválido"}})) << id;
  }
  auto missing = get("/api/v1/inbound-sync/9");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.parsed(), json({{"error", "linha não encontrada"}}));

  auto r = get("/api/v1/inbound-sync/7").parsed();
  EXPECT_EQ(r["id"], 7);
  EXPECT_EQ(r["data"], "{\"codigo\":\"7\"}");  // the stored text, not embedded JSON
  // Unlike the listing, which sends null, the detail leaves out the keys of NULL columns.
  EXPECT_FALSE(r.contains("integration_id"));
  EXPECT_FALSE(r.contains("checksum"));
  EXPECT_FALSE(r.contains("error_msg"));
  // The insert named neither status nor retry count, so these are the column defaults.
  EXPECT_EQ(r["status"], "pending");
  EXPECT_EQ(r["retry_count"], 0);

  r = get("/api/v1/inbound-sync/8").parsed();
  EXPECT_EQ(r["integration_id"], "i1");
  EXPECT_EQ(r["checksum"], "sum");
  EXPECT_EQ(r["error_msg"], "falhou");
  // The payload need not be JSON, since it is passed on as a string.
  EXPECT_EQ(r["data"], "texto");
}

TEST(StoredTimeRFC3339, KeepsTheStoredZoneAndSignificantFraction) {
  struct Case {
    std::string stored, want;
  };
  // Trailing zeros of the fraction are cut, so .100000000 becomes .1 and an all-zero fraction
  // disappears with its point. A time without a zone is taken as UTC, an offset of +00:00 is
  // written Z, and a bare date becomes midnight. Text that is not a time comes back unchanged.
  for (const auto& c : std::vector<Case>{
           {"2026-03-01 14:05:09", "2026-03-01T14:05:09Z"},
           {"2026-03-01T14:05:09Z", "2026-03-01T14:05:09Z"},
           {"2026-03-01 14:05:09.123456789-03:00", "2026-03-01T14:05:09.123456789-03:00"},
           {"2026-03-01 14:05:09.100000000+05:30", "2026-03-01T14:05:09.1+05:30"},
           {"2026-03-01 14:05:09.000000000+00:00", "2026-03-01T14:05:09Z"},
           {"2026-03-01", "2026-03-01T00:00:00Z"},
           {"", ""},
           {"amanhã", "amanhã"},
       })
    EXPECT_EQ(storedTimeRFC3339(c.stored), c.want) << c.stored;
}

// ---- the ERP inspection ----

class Inspection : public QueueViews {
 protected:
  void SetUp() override {
    // Overriding replaces the base SetUp, so it has to be called here for the routes and the queue
    // table.
    QueueViews::SetUp();
    auto erp = testsupport::MariaDBDatabase::Create("insp");
    // The next line dereferences the result, so this branch must leave SetUp when the database
    // could not be created.
    if (!erp) LIVANTO_SKIP_WITHOUT_MARIADB(erp.error().message);
    erp_ = std::move(*erp);
    ASSERT_TRUE(erp_->runSQLFile(testsupport::erpSchemaPath()));
  }

  // A stored connection to the fixture ERP and an integration naming another database.
  std::string addIntegration(Connection c) {
    // Create fills in the ID, which the integration needs below. The parameter is a copy, so the
    // caller's connection keeps its own values and can be reused.
    EXPECT_TRUE(conns.Create(c));
    Integration i;
    i.Name = "Loja";
    i.ConnectionID = c.ID;
    // Deliberately not the fixture's database: the inspection must use the one named by the
    // connection.
    i.Database = "outro_banco";
    // Built from the connection's ID, so each integration gets a different server address.
    i.ServerURL = "http://central-" + c.ID;
    EXPECT_TRUE(integrations.Create(i));
    return i.ID;
  }
  Connection fixtureConnection() { return testsupport::storedConnection(*erp_, "ERP"); }

  std::unique_ptr<testsupport::MariaDBDatabase> erp_;
};

TEST_F(Inspection, CountsTheProbesOnTheConnectionsDatabase) {
  const std::string id = addIntegration(fixtureConnection());
  auto r = get("/api/v1/inspect/tables?integration_id=" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.parsed();
  EXPECT_EQ(body["integration_id"], id);
  EXPECT_EQ(body["erp_database"], erp_->name());
  // Fatal, because the loop below indexes twenty entries.
  ASSERT_EQ(body["tables"].size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    // The reply keeps the order of the probe list.
    EXPECT_EQ(body["tables"][i]["table_name"], inspectProbes()[i].first) << i;
    EXPECT_FALSE(body["tables"][i].contains("error")) << body["tables"][i].dump();
  }
  // Checked on the raw text, because nlohmann::json sorts the keys of a parsed object and would
  // hide the order sent.
  EXPECT_TRUE(r.body.starts_with(R"({"integration_id":)")) << r.body;
  EXPECT_NE(r.body.find(R"({"table_name":"empresa","row_count":)"), std::string::npos) << r.body;

  // Fresh counts on every call: the filtered probes count only what they name.
  auto count = [&](const json& b, const std::string& label) {
    // A label that is missing gives -1, which cannot be mistaken for a count of zero.
    for (const auto& t : b["tables"])
      if (t["table_name"] == label) return t["row_count"].get<std::int64_t>();
    return std::int64_t{-1};
  };
  // Clears the fixture's own rows so that the counts are exact. The items go before the promotions
  // they refer to.
  ASSERT_TRUE(erp_->runSQL("DELETE FROM receber; DELETE FROM promocao_item; DELETE FROM promocao"));
  ASSERT_TRUE(erp_->runSQL(
      "INSERT INTO receber (id, pessoa_id, situacao) VALUES (9001, 1, 'Aberto'), (9002, 1, 'Parcial'), "
      "(9003, 1, 'Quitado');"
      "INSERT INTO promocao (id, descricao, inativo, data_inicial, data_final) VALUES "
      "(9001, 'vigente', 0, NULL, NULL), (9002, 'vencida', 0, '2000-01-01', '2000-01-31'), (9003, 'inativa', 1, "
      "NULL, NULL);"
      "INSERT INTO promocao_item (id, promocao_id, inativo) VALUES (9001, 9001, 0), (9002, 9001, 1), (9003, 9003, "
      "0)"));
  body = get("/api/v1/inspect/tables?integration_id=" + id).parsed();
  // Aberto and Parcial are counted, Quitado is not.
  EXPECT_EQ(count(body, "receber (Aberto/Parcial)"), 2);
  EXPECT_EQ(count(body, "receber (total)"), 3);
  // Only promotion 9001 is in force: 9002 ended in January 2000 and 9003 is inactive. Missing
  // dates set no bound.
  EXPECT_EQ(count(body, "promocao (vigentes)"), 1);
  EXPECT_EQ(count(body, "promocao (total)"), 3);
  // Item 9002 is inactive itself, and item 9003 is active but belongs to an inactive promotion, so
  // only 9001 remains.
  EXPECT_EQ(count(body, "promocao_item"), 1);
}

TEST_F(Inspection, AMissingTableFailsItsProbeOnly) {
  const std::string id = addIntegration(fixtureConnection());
  ASSERT_TRUE(erp_->runSQL("DROP TABLE promocao_item"));
  auto body = get("/api/v1/inspect/tables?integration_id=" + id).parsed();
  ASSERT_EQ(body["tables"].size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    const auto& t = body["tables"][i];
    // The position of promocao_item in the probe list. Adding or moving a probe ahead of it
    // changes this index.
    if (i == 9) {
      // The failed probe still carries a count of zero; the error next to it is what tells it from
      // an empty table.
      EXPECT_EQ(t["row_count"], 0);
      EXPECT_NE(t["error"].get<std::string>().find("promocao_item"), std::string::npos) << t.dump();
    } else {
      EXPECT_FALSE(t.contains("error")) << t.dump();
    }
  }
}

TEST_F(Inspection, APasswordWithUrlCharactersConnects) {
  // Users belong to the whole server, not to one database, so the process id keeps runs at the
  // same time from sharing one.
  const std::string user = "lv_insp_" + std::to_string(::getpid());
  // These characters separate the parts of a URL, so a password pasted unescaped into a connection
  // string would be cut at the wrong place.
  const std::string password = "p@ss/w?rd#1:x";
  ASSERT_TRUE(erp_->runSQL(fmt::format("DROP USER IF EXISTS '{0}'@'%'; CREATE USER '{0}'@'%' IDENTIFIED BY '{1}'; "
                                       "GRANT SELECT ON `{2}`.* TO '{0}'@'%'",
                                       user, password, erp_->name())));
  Connection c = fixtureConnection();
  c.Username = user;
  c.Password = password;
  const std::string id = addIntegration(c);
  auto r = get("/api/v1/inspect/tables?integration_id=" + id);
  // Not fatal, so that the user is still dropped at the end when the request fails.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.parsed()["tables"].size(), 20u);
  (void)erp_->runSQL(fmt::format("DROP USER IF EXISTS '{}'@'%'", user));
}

TEST_F(Inspection, Refusals) {
  EXPECT_EQ(get("/api/v1/inspect/tables").parsed(), json({{"error", "integration_id é obrigatório"}}));
  EXPECT_EQ(get("/api/v1/inspect/tables").status, 400);
  auto unknown = get("/api/v1/inspect/tables?integration_id=nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.parsed(), json({{"error", "integração não encontrada"}}));

  // An integration whose connection row is gone.
  exec("PRAGMA foreign_keys=OFF");
  // The foreign key would refuse this row while enforcement is on. SQLite keeps that setting per
  // connection, so the three statements rely on running on the same one.
  exec("INSERT INTO integrations (id, name, connection_id, server_url) VALUES ('orphan', 'x', 'gone', 'http://x')");
  exec("PRAGMA foreign_keys=ON");
  auto orphan = get("/api/v1/inspect/tables?integration_id=orphan");
  EXPECT_EQ(orphan.status, 500);
  EXPECT_EQ(orphan.parsed(), json({{"error", "conexão não encontrada: connection not found"}}));

  // The type is accepted when the connection is stored; it is refused only when the inspection
  // tries to connect.
  Connection api = fixtureConnection();
  api.Type = "api";
  auto noDriver = get("/api/v1/inspect/tables?integration_id=" + addIntegration(api));
  EXPECT_EQ(noDriver.status, 500);
  EXPECT_EQ(noDriver.parsed(), json({{"error", "falha ao conectar ao ERP: unsupported database type: api"}}));
}

// An ERP that cannot be reached (its server down: nothing listens on the port) or
// that refuses the login is told as a failure to connect, with the driver's reason
// and never the password, and nothing is counted.
TEST_F(Inspection, AnErpThatCannotBeReachedAnswersThatItCannotConnect) {
  int closedPort;
  {
    // Takes a port from a server that lives only inside this block. Once it is gone nothing
    // listens there, and connecting to that port is refused.
    livanto::testing::CentralFake gone;
    closedPort = gone.port();
  }
  Connection down = fixtureConnection();
  down.Name = "ERP parado";
  down.Port = closedPort;
  Connection refused = fixtureConnection();
  refused.Name = "ERP senha errada";
  refused.Password = "senha-errada-123";
  // Both failures go through the same checks, because the reply must have the same shape whether
  // the server or the login is the cause.
  for (const Connection& c : {down, refused}) {
    auto r = get("/api/v1/inspect/tables?integration_id=" + addIntegration(c));
    EXPECT_EQ(r.status, 500) << c.Name;
    auto body = r.parsed();
    ASSERT_TRUE(body.contains("error")) << r.body;
    const std::string error = body["error"];
    const std::string_view prefix = "falha ao conectar ao ERP: ";
    EXPECT_TRUE(error.starts_with(prefix)) << c.Name << ": " << error;
    // Something must follow the prefix: the driver's reason.
    EXPECT_GT(error.size(), prefix.size()) << c.Name;
    // This needs a password that is not empty, since searching for an empty string always finds it
    // at position 0.
    EXPECT_EQ(error.find(c.Password), std::string::npos) << error;
    // The error is the only key, so no partial table list comes with it.
    EXPECT_EQ(body.size(), 1u) << r.body;
  }
}

}  // namespace
}  // namespace livanto::admin
