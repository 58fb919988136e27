// The customers and external-employees readers against the fixture ERP.
#include "capture/readers/customers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/readers/external_employees.h"
#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::QueuedRow;
using testsupport::ReaderTest;

class People : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // The base class may skip the test, and its return does not end this method, so the schema is
    // loaded only when the test will run.
    if (IsSkipped()) return;
    loadErpSchema();
  }
  // Keeps one row per external id. Later queue rows overwrite earlier ones, so a person queued
  // twice shows the newest version; the map's size counts people, while queued() counts versions.
  std::map<std::string, QueuedRow> latest(std::string_view entity) {
    std::map<std::string, QueuedRow> out;
    for (auto& r : queued(entity)) out[r.externalId] = r;
    return out;
  }
  static nlohmann::json record(const QueuedRow& r) { return nlohmann::json::parse(r.data); }
  // Searches all lines of the level, because the wanted one need not be the last, and matches the
  // full text rather than a part of it.
  bool logged(std::string_view level, std::string_view line) {
    auto lines = logLines(level);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(People, CustomersInitialLoadWritesEveryPersonWithItsRoles) {
  ASSERT_TRUE(queueInitialLoadCustomers(*env_, "int-1", *erp_));
  auto rows = latest("customers");
  ASSERT_EQ(rows.size(), 5u);  // the person without a code is skipped
  const auto& c1 = rows.at("C1");
  EXPECT_EQ(c1.changeType, "INSERT");
  EXPECT_EQ(c1.data,
            R"({"active":false,"city":"São Paulo","city_external_id":"2","city_id":2,"credit_balance":1300.5,)"
            R"("credit_limit":1500.5,"document":"11.111.111/0001-11","email":"c1@example.com","erp_id":"51",)"
            R"("external_id":"C1","id":"C1","image_guid":"img-c1","in_default":true,"is_customer":true,)"
            R"("is_employee":false,"is_supplier":true,"name":"CLIENTE UM LTDA","neighborhood":"Sé","number":"300",)"
            R"("phone":"11988887777","price_table_external_id":"TP-VAREJO","state":"SP","street":"Rua C",)"
            R"("trade_name":"CLIENTE UM","uf":"SP","used_credit":200,"zip_code":"01001-000"})");
  // Credit amounts have two decimals here, 1500.50, though the JSON writes 1500.5. The three flags
  // after the price table are customer, employee and supplier: 1:0:1 for C1, 0:1:0 for the
  // employee E1.
  EXPECT_EQ(c1.checksum, "C1:CLIENTE UM LTDA:c1@example.com:1:51:img-c1:TP-VAREJO:1:0:1:1500.50:200.00:1300.50");
  // An employee only: a customers record all the same, flagged as such.
  auto e1 = record(rows.at("E1"));
  EXPECT_EQ(e1["is_customer"], false);
  EXPECT_EQ(e1["is_employee"], true);
  EXPECT_EQ(e1["active"], false);  // inativo is the byte 0x01
  // On a non-const json, operator[] yields null for a missing key, and null equals neither 0 nor
  // an empty text, so these lines also prove that the fields are written.
  EXPECT_EQ(e1["city_id"], 0);
  EXPECT_EQ(e1["city"], "");
  EXPECT_EQ(e1["phone"], "");
  EXPECT_EQ(e1["in_default"], false);  // NULL
  // A missing image and price table leave empty places between the colons, so the later fields
  // keep their positions.
  EXPECT_EQ(rows.at("E1").checksum, "E1:EDUARDO VENDEDOR:e1@example.com:0:52:::0:1:0:0.00:0.00:0.00");
  // Loading customers also fills image_uploads with guids found on people, under the entity name
  // pessoa.
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM image_uploads WHERE entity = 'pessoa' AND guid IN ('img-c1', "
                       "'img-pes-1')"),
            2);
  EXPECT_TRUE(logged("warn", "[QueueInitialLoad] Skipping customer without codigo_geral: id=4"));
  EXPECT_EQ(logLines("info").back(), "[InitialLoad] customers: 5 registros enfileirados");

  // A second load queues only what changed: one version of a person is queued once.
  erpExec("UPDATE pessoa SET razao_social = 'EDUARDO MUDOU' WHERE codigo_geral = 'E1'");
  ASSERT_TRUE(queueInitialLoadCustomers(*env_, "int-1", *erp_));
  // 5 rows from the first load plus the renamed E1. The name is part of the checksum; the other
  // four people match theirs and are left out.
  EXPECT_EQ(queued("customers").size(), 6u);
  EXPECT_EQ(queued("customers").back().externalId, "E1");
}

TEST_F(People, CustomerFlagsPhonesAndNames) {
  // Of the inativo texts tried here, only S, 1 and true make a person inactive. TRUE and SIM do
  // not match, so case matters, and N, 0 and NULL leave the person active. For the phone, telefone
  // comes first and celular stands in when it is NULL: X-TRUE gives 5, X-S gives 1.
  erpExec(R"(INSERT INTO pessoa (id, codigo_geral, razao_social, telefone, celular, inativo, cliente) VALUES
    (20, 'X-S', 'A', NULL, '1', 'S', b'1'), (21, 'X-1', 'A', '', '', '1', NULL),
    (22, 'X-TRUE', 'A', '5', '6', 'true', b'1'), (23, 'X-N', 'A', NULL, NULL, 'N', b'1'),
    (24, 'X-TRUEUP', 'A', NULL, NULL, 'TRUE', b'1'), (25, 'X-SIM', 'A', NULL, NULL, 'SIM', b'1'),
    (26, 'X-0', 'A', NULL, NULL, '0', b'1'), (27, 'X-NULL', 'A', NULL, NULL, NULL, b'1'),
    (28, 'X-BLANK', '   ', NULL, NULL, NULL, b'1'), (29, 'X-NONAME', '', NULL, NULL, NULL, b'1'))");
  ASSERT_TRUE(queueInitialLoadCustomers(*env_, "int-1", *erp_));
  auto rows = latest("customers");
  struct Case {
    const char* id;
    bool active;
    const char* phone;
  };
  const Case cases[] = {{"X-S", false, "1"},   {"X-1", false, ""},     {"X-TRUE", false, "5"},
                        {"X-N", true, ""},     {"X-TRUEUP", true, ""}, {"X-SIM", true, ""},
                        {"X-0", true, ""},     {"X-NULL", true, ""},   {"X-BLANK", true, ""}};
  for (const auto& c : cases) {
    // Stops with the id in the message; at() below would throw on a missing row without naming it.
    ASSERT_TRUE(rows.count(c.id)) << c.id;
    auto rec = record(rows.at(c.id));
    EXPECT_EQ(rec["active"], c.active) << c.id;
    EXPECT_EQ(rec["phone"], c.phone) << c.id;
  }
  EXPECT_EQ(record(rows.at("X-BLANK"))["name"], "   ");  // blanks are a name
  // Only the empty text counts as no name. The skipped person leaves a warning that carries its
  // code.
  EXPECT_EQ(rows.count("X-NONAME"), 0u);
  EXPECT_TRUE(logged("warn", "[QueueInitialLoad] Skipping customer with empty name: external_id=X-NONAME"));
  EXPECT_EQ(record(rows.at("X-1"))["is_customer"], false);  // NULL role
}

TEST_F(People, CustomersChangePollDedupesAndCountsItsSkips) {
  ASSERT_TRUE(queueInitialLoadCustomers(*env_, "int-1", *erp_));
  // The same record and checksum as the load: nothing new.
  auto n = pollChangesCustomers(*env_, "int-1", *erp_, Since::Zero());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 0);
  // The four tallies add up to the rows read: 0 + 5 + 1 + 0 = 6. The person without a code is read
  // and counted but leaves no queue row.
  EXPECT_EQ(logLines("info").back(),
            "[PollChanges] customers: 6 linha(s) com sync_timestamp > cursor → enfileiradas=0, dedup_checksum=5, "
            "sem_codigo_geral=1, sem_nome=0");

  // Person 51 is C1, whose used credit is part of the checksum, so this edit makes a new version.
  erpExec("UPDATE pessoa SET limite_credito_utilizado = 300 WHERE id = 51");
  erpExec("INSERT INTO pessoa (id, codigo_geral, razao_social) VALUES (30, 'X-NONAME', '')");
  clearLog();
  n = pollChangesCustomers(*env_, "int-1", *erp_, Since::Zero());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  const auto c1 = latest("customers").at("C1");
  // A poll marks its rows UPDATE where the initial load writes INSERT.
  EXPECT_EQ(c1.changeType, "UPDATE");
  // Used credit goes from 200 to 300 while the balance stays 1300.50: it is not recomputed as
  // limit less used, which would give 1200.50.
  EXPECT_EQ(c1.checksum, "C1:CLIENTE UM LTDA:c1@example.com:1:51:img-c1:TP-VAREJO:1:0:1:1500.50:300.00:1300.50");
  EXPECT_TRUE(logged("warn", "[PollChanges] customers: pulando pessoa sem razao_social — id=30 external_id=X-NONAME"));
  // Of the 7 rows read now, C1 is queued, four people match their old checksum, one has no code
  // and one has no name.
  EXPECT_EQ(logLines("info").back(),
            "[PollChanges] customers: 7 linha(s) com sync_timestamp > cursor → enfileiradas=1, dedup_checksum=4, "
            "sem_codigo_geral=1, sem_nome=1");

  // A cursor after every stamp: the line is still written, with zeros.
  clearLog();
  n = pollChangesCustomers(*env_, "int-1", *erp_, Since{"2999-01-01 00:00:00"});
  ASSERT_TRUE(n);
  EXPECT_EQ(logLines("info").back(),
            "[PollChanges] customers: 0 linha(s) com sync_timestamp > cursor → enfileiradas=0, dedup_checksum=0, "
            "sem_codigo_geral=0, sem_nome=0");
}

TEST_F(People, CustomersPollReadsEqualStampsAcrossPagesOnce) {
  // Moves the people already there before the cursor, so the count below is the bulk rows alone.
  erpExec("UPDATE pessoa SET sync_timestamp = '2020-01-01 00:00:00'");
  std::string sql = "INSERT INTO pessoa (id, codigo_geral, razao_social, sync_timestamp) VALUES ";
  // All 1001 rows share one stamp, with ids 1000 to 2000. Paging on the stamp alone would either
  // lose the rest of such a group at a page end or read part of it twice.
  for (int i = 0; i < 1001; ++i)
    sql += fmt::format("{}({}, 'B-{}', 'BULK {}', '2026-03-01 10:00:00')", i ? "," : "", 1000 + i, i, i);
  erpExec(sql);
  auto n = pollChangesCustomers(*env_, "int-1", *erp_, Since{"2026-03-01 09:00:00"});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1001);
  // The returned count alone could hide one row lost and another doubled; counting distinct codes
  // rules that out.
  EXPECT_EQ(countLocal("SELECT COUNT(DISTINCT external_id) FROM sync_queue WHERE external_id LIKE 'B-%'"), 1001);
}

TEST_F(People, EmployeesInitialLoadReadsOnlyEmployeesAndDedupes) {
  ASSERT_TRUE(queueInitialLoadExternalEmployees(*env_, "int-1", *erp_));
  auto rows = latest("external_employees");
  ASSERT_EQ(rows.size(), 2u);  // F-CARLOS and E1; nobody with funcionario 0
  const auto& e1 = rows.at("E1");
  EXPECT_EQ(e1.changeType, "INSERT");
  EXPECT_EQ(e1.data,
            R"({"active":false,"cash_commission_percent":5.5,"cash_discount_limit":0,"email":"e1@example.com",)"
            R"("external_id":"E1","id":"E1","installment_commission_percent":0,"installment_discount_limit":0,)"
            R"("login":"eduardo","name":"EDUARDO VENDEDOR","person_id":"52","user_group_external_id":"GU-VENDAS"})");
  // Limits and commissions have four decimals in the checksum, and the cash commission is the
  // third of the four, 5.5000. Active is spelled true or false, where the flags in the customers
  // checksum are 1 and 0.
  EXPECT_EQ(e1.checksum, "E1:EDUARDO VENDEDOR:52:eduardo:e1@example.com:false:0.0000:0.0000:5.5000:0.0000");
  EXPECT_EQ(rows.at("F-CARLOS").checksum,
            "F-CARLOS:CARLOS VENDEDOR:3:carlos:carlos@example.com:true:5.0000:3.0000:2.5000:1.5000");
  auto info = logLines("info");
  ASSERT_GE(info.size(), 3u);
  EXPECT_EQ(info[0], "[external_employees] Query: SELECT COUNT(*) FROM pessoa WHERE funcionario = 1 | Total: 2");
  // The expected text is built from the reader's own query function, so this checks that the query
  // is logged, not how it is worded.
  EXPECT_EQ(info[1], "[external_employees] Query: " + externalEmployeesInitialLoadQuery());
  EXPECT_EQ(info.back(), "[InitialLoad] external_employees: 2 registros enfileirados");

  clearLog();
  // Nothing changed since the first load, so both employees match their checksums: the queue stays
  // at 2 rows and the log says 0.
  ASSERT_TRUE(queueInitialLoadExternalEmployees(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("external_employees").size(), 2u);
  EXPECT_EQ(logLines("info").back(), "[InitialLoad] external_employees: 0 registros enfileirados");
}

TEST_F(People, EmployeesChangePollSkipsSilentlyAndKeepsAGroupThatPointsNowhere) {
  // Three new employees: one whose group 99 points nowhere, one without a name and one without a
  // code. Only the first can be queued.
  erpExec(R"(INSERT INTO pessoa (id, codigo_geral, razao_social, funcionario, grupo_usuario_id) VALUES
    (40, 'E-ORFAO', 'SEM GRUPO', b'1', 99), (41, 'E-NONAME', '', b'1', 1), (42, NULL, 'SEM CODIGO', b'1', 1))");
  auto n = pollChangesExternalEmployees(*env_, "int-1", *erp_, Since::Zero());
  ASSERT_TRUE(n) << n.error().message;
  // No load ran before this poll, so E1 and F-CARLOS are new to the queue as well: 2 + E-ORFAO =
  // 3.
  EXPECT_EQ(*n, 3);
  auto rows = latest("external_employees");
  EXPECT_EQ(rows.at("E-ORFAO").changeType, "UPDATE");
  // The unknown group empties this field instead of dropping the employee, as an inner join on the
  // group would.
  EXPECT_EQ(record(rows.at("E-ORFAO"))["user_group_external_id"], "");
  EXPECT_EQ(record(rows.at("E-ORFAO"))["active"], true);
  // Skipped employees show only as counts in the summary line, 3 + 0 + 1 + 1 = 5, whereas the
  // customers poll also warns about a missing name.
  EXPECT_TRUE(logLines("warn").empty());
  EXPECT_EQ(logLines("info").back(),
            "[PollChanges] external_employees: 5 linha(s) com sync_timestamp > cursor → enfileiradas=3, "
            "dedup_checksum=0, sem_codigo_geral=1, sem_nome=1");
  // The three queued employees now match their checksums, and the two skipped ones still add
  // nothing.
  n = pollChangesExternalEmployees(*env_, "int-1", *erp_, Since::Zero());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace livanto
