/*
 * Drives the customer pusher through whole cycles with a scripted central server, the ERP database
 * and a temporary local store, and tests the adapter's matching and the text helpers on their own.
 * A cycle pulls a batch, decodes each customer, has NorvixCustomerAdapter match or insert a person
 * in pessoa, records the outcome in entity_sync_log when a recorder is attached, and posts one
 * report for the batch. A customer that fails becomes an error item in that report, whereas a
 * failed pull or a refused report fails the cycle. Tests queue the server's replies first, run the
 * cycle, then read back requests, rows and log lines.
 */
#include "inbound/customer_pusher.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "inbound/entity_sync_recorder.h"
#include "inbound/sales_puller.h"
#include "inbound/text_case.h"
#include "support/central_fake.h"
#include "support/worker_config.h"
#include "support/log_wait.h"
#include "support/manual_ticker.h"
#include "support/inbound_erp.h"
#include "support/temp_store.h"

namespace livanto::inbound {
namespace {

using livanto::testing::CentralFake;
using livanto::testing::FakeReply;
using nlohmann::json;

// Requests are looked up by this path without the query, although the pusher adds ?limit=50 to it.
constexpr const char* kPendingCustomers = "/api/workers/7/pending-customers";
constexpr const char* kStatus = "/api/workers/7/customer-status";

// The time carries a -04:00 offset so that tests can tell the sender's clock (15:30) from UTC
// (19:30). No city is given, so cidade_id stays NULL in the rows made from it.
json customer(std::int64_t id, const std::string& externalID, const std::string& name, const std::string& doc) {
  return {{"id", id},           {"account_id", 9},     {"external_id", externalID}, {"name", name},
          {"document", doc},    {"phone", "9233330000"}, {"state", "AM"},         {"created_at", "2024-05-01T15:30:00-04:00"}};
}

class CustomerPusherTest : public testsupport::InboundErpTest {
 protected:
  WorkerConfig config() { return livanto::testing::fakeWorkerConfig(fake_, logger_); }
  // The count is taken from the list, so the two agree in each reply built here.
  void offer(const json& customers, const std::string& batch = "b-1") {
    fake_.enqueue("GET", kPendingCustomers,
                  FakeReply::json(200, {{"status", "ok"},
                                        {"data", {{"batch_id", batch}, {"count", customers.size()}, {"customers", customers}}}}));
  }
  // Reads the newest report, so a cycle must have posted one before this is called.
  json lastReport() { return fake_.requests("POST", kStatus).back().json()["results"]; }
  bool logged(const std::string& part) {
    for (const auto& e : logger_.Snapshot())
      if ((e.level + " " + e.msg).find(part) != std::string::npos) return true;
    return false;
  }
  // The person written under this key, as "col|col|...", NULL as "~".
  std::string person(const std::string& key) {
    auto r = db()->queryRow(
        "SELECT razao_social, nome_fantasia, cnpj_cpf, telefone, cidade_id, uf, CAST(cliente AS UNSIGNED),"
        " CAST(registro_bloqueado AS UNSIGNED), origem, criado_em, TIME_FORMAT(criado_em_hora, '%H:%i'), criado_por,"
        " criado_por_usuario FROM pessoa WHERE codigo_geral = ?",
        {key});
    EXPECT_TRUE(r) << r.error().message;
    if (!r || !*r) return "<none>";
    std::string out;
    for (std::size_t i = 0; i < (*r)->size(); ++i) {
      if (i) out += "|";
      out += (*r)->text(i).value_or("~");
    }
    return out;
  }
  std::string recorded(const std::string& id) {
    // The lease is declared before the statement that uses its database, so the statement is
    // destroyed before the lease is given back.
    auto lease = ts_.store().lease();
    // In SQLite, joining with NULL gives NULL, so the columns that may be empty are coalesced to
    // keep the rest of the line readable. The integration id must be the one handed to
    // CustomerPusher.
    SQLite::Statement st(lease.db(),
                         "SELECT COALESCE(external_id, '~') || '|' || display_name || '|' ||"
                         " COALESCE(secondary_label, '~') || '|' || status || '|' || COALESCE(error_code, '~')"
                         " FROM entity_sync_log WHERE integration_id = 'int-1' AND entity_type = 'customer' AND"
                         " entity_id = ?");
    st.bind(1, id);
    return st.executeStep() ? st.getColumn(0).getString() : "<no row>";
  }

  // Declared ahead of logger_, which is given pointers to both streams and so must be destroyed
  // before them.
  std::ostringstream out_, err_;
  Logger logger_{"", 500, Logger::Options{Logger::kRotateBytes, &out_, &err_}};
  CentralFake fake_;
  testsupport::TempStore ts_;
};

TEST_F(CustomerPusherTest, NewMatchedAndKeylessCustomersAreWrittenRecordedAndReported) {
  // One customer for each path: inserted under its own key, matched to an existing person by
  // document, and refused for want of a key.
  offer(json::array({customer(1, "uuid-new", "  joão da silva ", "987.654.321-00"),
                     customer(2, "uuid-maria", "Maria", "12345678909"),  // C-MARIA by its digits
                     customer(3, "", "Sem Chave", "")}));
  fake_.always("POST", kStatus, FakeReply::json(200, {{"status", "ok"}}));
  NorvixCustomerAdapter adapter(db());
  EntitySyncRecorder rec(ts_.store());
  CustomerPusher p(config(), adapter, "int-1");
  // The pusher is given a pointer, so the recorder is declared before it and outlives it.
  p.WithRecorder(&rec);
  auto ok = p.cycle();
  ASSERT_TRUE(ok) << ok.error().message;

  auto pulls = fake_.requests("GET", kPendingCustomers);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].target, std::string(kPendingCustomers) + "?limit=50");
  EXPECT_EQ(pulls[0].header("X-Worker-Key"), "key-secret");
  EXPECT_EQ(pulls[0].header("X-Worker-Version"), "1.0.75");
  auto reports = fake_.requests("POST", kStatus);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].header("Content-Type"), "application/json");
  // The match is reported under the person's own key, C-MARIA, and not under the uuid-maria that
  // was sent. The comparison is of text, so an empty key must be left out and not sent as "".
  EXPECT_EQ(reports[0].body,
            R"({"results":[{"client_id":1,"external_id":"uuid-new","status":"success"},)"
            R"({"client_id":2,"external_id":"C-MARIA","status":"success"},)"
            R"({"client_id":3,"status":"error","error_code":"MISSING_EXTERNAL_ID",)"
            R"("error_message":"cliente sem external_id (UUID) — não pode ser inserido no ERP"}]})");

  // The time is the sender's 15:30, with the offset dropped and no conversion made. The document
  // keeps its punctuation, and a missing city or creator shows as "~".
  EXPECT_EQ(person("uuid-new"), "JOÃO DA SILVA|JOÃO DA SILVA|987.654.321-00|9233330000|~|AM|1|0|VendaExterna|2024-05-01|15:30|~|~");
  EXPECT_EQ(one("SELECT COUNT(*) FROM pessoa"), "5");  // only the new one was added

  // The log keeps the name as it was received, with its blanks and lower case, unlike the ERP row.
  // An empty key or document is stored there as NULL, which the third line shows as "~".
  EXPECT_EQ(recorded("1"), "uuid-new|  joão da silva |987.654.321-00|success|~");
  EXPECT_EQ(recorded("2"), "C-MARIA|Maria|12345678909|success|~");
  EXPECT_EQ(recorded("3"), "~|Sem Chave|~|error|MISSING_EXTERNAL_ID");

  // The pusher's lines reach the process logger (ring and live stream), not a bare stderr.
  EXPECT_TRUE(logged("info [CUSTOMERPUSHER] batch=b-1 customers=3"));
  EXPECT_TRUE(logged("info [CUSTOMERPUSHER] ciclo concluído — 3 cliente(s) processados"));
  // The worker key travels in a request header and must not show up in a log line.
  for (const auto& e : logger_.Snapshot()) EXPECT_EQ(e.msg.find("key-secret"), std::string::npos) << e.msg;
}

TEST_F(CustomerPusherTest, ACustomerOfferedAgainIsAnsweredWithItsPersonAndWrittenOnce) {
  fake_.always("POST", kStatus, FakeReply::json(200, {}));
  NorvixCustomerAdapter adapter(db());
  CustomerPusher p(config(), adapter, "int-1");
  // No document, so only its key can find it again.
  offer(json::array({customer(5, "uuid-5", "Ana", "")}));
  ASSERT_TRUE(p.cycle());
  offer(json::array({customer(5, "uuid-5", "Ana", "")}), "b-2");
  ASSERT_TRUE(p.cycle());
  EXPECT_EQ(one("SELECT COUNT(*) FROM pessoa WHERE codigo_geral = 'uuid-5'"), "1");
  // The repeat is answered as a plain success, the same as the first time, and not as a duplicate.
  EXPECT_EQ(lastReport(), json::parse(R"([{"client_id":5,"external_id":"uuid-5","status":"success"}])"));
}

TEST_F(CustomerPusherTest, TheDocumentTestComparesDigitsAgainstLightlyPunctuatedStoredDocuments) {
  // Row 20 mixes blanks and a slash into its digits, 21 ends in a letter, and 22 and 23 have no
  // usable code (NULL and empty), so their ids have to serve as the key.
  sql("INSERT INTO pessoa (id, codigo_geral, razao_social, cnpj_cpf) VALUES"
      " (20, 'P-BLANKS', 'A', '555 666 777/88'), (21, 'P-OTHER', 'B', '444.333.222-11x'),"
      " (22, NULL, 'C', '222.111.000-99'), (23, '', 'D', '33322211100')");
  struct Case {
    std::string document;
    std::string wantKey;  // empty: a new person is inserted under the customer's key
  };
  const std::vector<Case> cases = {
      {"555.666.777-88", "P-BLANKS"},
      {"44433322211", ""},  // the stored text holds a letter: no match
      {"22211100099", "22"},  // no code: the id stands in
      {"333.222.111-00", "23"},
      {"sem documento", ""},  // no digits: no test, inserted as received
  };
  NorvixCustomerAdapter adapter(db());
  int n = 0;
  for (const auto& c : cases) {
    Customer cu;
    cu.ID = ++n;
    // A new key for each case, so a person inserted by an earlier one cannot be found by key and
    // the document alone decides.
    cu.ExternalID = "uuid-doc-" + std::to_string(n);
    cu.Name = "X";
    cu.Document = c.document;
    auto r = adapter.InsertCustomer(cu);
    ASSERT_TRUE(r) << c.document << ": " << r.error().message;
    EXPECT_EQ(r->Status, "success") << c.document;
    EXPECT_EQ(r->ExternalID, c.wantKey.empty() ? cu.ExternalID : c.wantKey) << c.document;
    EXPECT_EQ(one("SELECT COALESCE(MAX(cnpj_cpf), '<none>') FROM pessoa WHERE codigo_geral = ?", {cu.ExternalID}),
              c.wantKey.empty() ? c.document : "<none>")
        << c.document;
  }
}

TEST_F(CustomerPusherTest, WrittenValuesFollowTheSendersClockCityAndNames) {
  // This Manaus is filed under SP, so the last case, which asks for it in RJ, must not pick it up
  // by name alone.
  sql("INSERT INTO cidade (id, nome, uf, codigo_geral) VALUES (7, 'Manaus', 'SP', 'CID-7')");
  // The fixed clock stands in where a customer has no created_at, as in the last two cases.
  NorvixCustomerAdapter adapter(db(), [] { return SysTime(std::chrono::seconds(1714577400)); });
  struct Case {
    std::string name;
    json fields;
    std::string want;
  };
  // A time is written as its text reads: 19:30Z stays 19:30, and 23:59:59 without a zone stays
  // 23:59. A blank trade name falls back to the name, and a city code that is found wins over the
  // city name, giving 7 and not 2.
  const std::vector<Case> cases = {
      {"UTC text", {{"created_at", "2024-05-01T19:30:00Z"}, {"trade_name", "   "}},
       "CLIENTE|CLIENTE|~|~|~|~|1|0|VendaExterna|2024-05-01|19:30|~|~"},
      {"no zone, city by code beats the name",
       {{"created_at", "2024-05-01 23:59:59"}, {"city_external_id", "CID-7"}, {"city", "São Paulo"}},
       "CLIENTE|CLIENTE|~|~|7|~|1|0|VendaExterna|2024-05-01|23:59|~|~"},
      {"city by name in any state when the state is empty",
       {{"city", " são paulo "}, {"state", ""}, {"trade_name", "ótica"}, {"creator_pessoa_id", 3},
        {"creator_employee_name", " carlos "}},
       "CLIENTE|ÓTICA|~|~|2|~|1|0|VendaExterna|" + formatLocalDate(SysTime(std::chrono::seconds(1714577400))) + "|" +
           formatLocalClock(SysTime(std::chrono::seconds(1714577400))) + "|3|CARLOS"},
      {"an unknown city code and a name of another state find nothing",
       {{"city_external_id", "CID-X"}, {"city", "Manaus"}, {"state", "RJ"}, {"creator_pessoa_id", 0}},
       "CLIENTE|CLIENTE|~|~|~|RJ|1|0|VendaExterna|"},
  };
  int n = 0;
  for (const auto& c : cases) {
    json j = {{"id", ++n}, {"external_id", "uuid-v-" + std::to_string(n)}, {"name", "cliente"}};
    // The case's fields are laid over the minimal customer, so what a case leaves out is absent
    // from the JSON and not empty.
    j.update(c.fields);
    auto cu = decodeCustomer(j);
    ASSERT_TRUE(cu) << c.name << ": " << cu.error().message;
    auto r = adapter.InsertCustomer(*cu);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    // Compared over the length of want, so a case may stop early: the last one ends after the
    // origin and leaves the date and creator open.
    EXPECT_EQ(person(cu->ExternalID).substr(0, c.want.size()), c.want) << c.name;
  }
}

TEST_F(CustomerPusherTest, RefusalsBecomeOutcomesAndNeverStopTheBatch) {
  // With e-mail made unique, the first customer passes the key and document lookups and is refused
  // by the insert itself.
  sql("CREATE UNIQUE INDEX idx_pessoa_email ON pessoa (email)");
  json dup = customer(1, "uuid-dup", "Dup", "");
  dup["email"] = "maria@example.com";  // C-MARIA's
  json tooLong = customer(2, "uuid-long", "Longo", "");
  tooLong["state"] = "AMAZONAS";  // uf is CHAR(2)
  json badDate = customer(3, "uuid-date", "Data", "");
  // Day-first text is not a format the decoder takes, so this customer fails before the adapter is
  // reached.
  badDate["created_at"] = "01/05/2024";
  // The good customer comes last, so its success shows that the three failures before it did not
  // end the batch.
  offer(json::array({dup, tooLong, badDate, customer(4, "uuid-ok", "Certo", "")}));
  fake_.always("POST", kStatus, FakeReply::json(200, {}));
  NorvixCustomerAdapter adapter(db());
  EntitySyncRecorder rec(ts_.store());
  CustomerPusher p(config(), adapter, "int-1");
  p.WithRecorder(&rec);
  ASSERT_TRUE(p.cycle());

  json results = lastReport();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["error_code"], "DUPLICATE");
  EXPECT_NE(results[0]["error_message"].get<std::string>().find("Duplicate entry"), std::string::npos);
  EXPECT_EQ(results[1]["error_code"], "ADAPTER_ERROR");
  EXPECT_EQ(results[1]["error_message"].get<std::string>().rfind("insert pessoa: Error 1406", 0), 0u)
      << results[1]["error_message"];
  // The id and the name survive a failed decode, so the error can still be tied to its customer
  // here and in the sync log.
  EXPECT_EQ(results[2], json({{"client_id", 3},
                              {"status", "error"},
                              {"error_code", "ADAPTER_ERROR"},
                              {"error_message", "FlexibleTime: formato não reconhecido: \"01/05/2024\""}}));
  EXPECT_EQ(results[3]["status"], "success");
  EXPECT_EQ(one("SELECT GROUP_CONCAT(codigo_geral) FROM pessoa WHERE codigo_geral LIKE 'uuid-%'"), "uuid-ok");
  // The key column is NULL for a failed customer even though one was sent.
  EXPECT_EQ(recorded("2"), "~|Longo|~|error|ADAPTER_ERROR");
  EXPECT_EQ(recorded("3"), "~|Data|~|error|ADAPTER_ERROR");
  EXPECT_TRUE(logged("error [CUSTOMERPUSHER] erp err client=2: insert pessoa: Error 1406"));
}

TEST_F(CustomerPusherTest, CentralFailuresFailTheCycleWithTheirText) {
  NorvixCustomerAdapter adapter(db());
  CustomerPusher p(config(), adapter, "int-1");

  offer(json::array());
  ASSERT_TRUE(p.cycle());
  // The single request is the pull: an empty batch is not reported back.
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_TRUE(logger_.Snapshot().empty());

  struct Case {
    FakeReply reply;
    std::string want;
  };
  // Each reply breaks the pull at a later point: the status, the JSON syntax, the top-level type,
  // then the type of one field. The wanted texts are prefixes, which leaves the parser's own
  // wording after "pull: json: " open.
  const std::vector<Case> cases = {
      {FakeReply::text(500, std::string(300, 'x')), "pull: http 500: " + std::string(300, 'x')},
      {FakeReply::text(200, "<html>"), "pull: json: "},
      {FakeReply::json(200, json::array()), "pull: json: cannot unmarshal array into pendingCustomersResponse"},
      {FakeReply::json(200, {{"data", {{"customers", {{"id", 1}}}}}}),
       "pull: json: cannot unmarshal object into field pendingCustomersResponse.data.customers of type array"},
      {FakeReply::json(200, {{"data", {{"batch_id", 5}}}}),
       "pull: json: cannot unmarshal number 5 into field pendingCustomersResponse.data.batch_id of type string"},
  };
  for (const auto& c : cases) {
    fake_.enqueue("GET", kPendingCustomers, c.reply);
    auto r = p.cycle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << r.error().message << "\nwanted: " << c.want;
  }
  // None of the failed pulls may lead to a status report, as there is no batch to answer for.
  EXPECT_EQ(fake_.count("POST", kStatus), 0u);

  // The report refused: the person stays written, the cycle fails with the answer.
  offer(json::array({customer(9, "uuid-9", "Nove", "")}));
  fake_.enqueue("POST", kStatus, FakeReply::text(400, "lote inválido"));
  auto r = p.cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "customer-status: http 400: lote inválido");
  // The ERP write comes before the report and is not undone, so a customer offered again has to be
  // found by its key.
  EXPECT_EQ(one("SELECT COUNT(*) FROM pessoa WHERE codigo_geral = 'uuid-9'"), "1");
}

// Names reach the ERP upper-cased with the full mapping, whatever the machine's
// locale: letters that grow ("ß"), ligatures, digraphs, and no Turkish dotted I.
TEST_F(CustomerPusherTest, NamesAreWrittenWithFullUnicodeUpperCase) {
  struct Case {
    std::string name, written;
  };
  // Besides the letters that grow, "ǆ" must become the full capital "Ǆ" and not the title-case
  // form, and the Greek final sigma "ς" the same "Σ" as the others.
  const std::vector<Case> cases = {
      {"straße", "STRASSE"},         {"ǆemal", "ǄEMAL"},      {"ﬁlial", "FILIAL"},
      {"ilha", "ILHA"},              {"ὀδυσσεύς", "ὈΔΥΣΣΕΎΣ"},  {"joão çé", "JOÃO ÇÉ"},
  };
  fake_.always("POST", kStatus, FakeReply::json(200, {{"status", "ok"}}));
  json batch = json::array();
  // Keys are numbered by position, so each row can be read back for its case after one shared
  // cycle.
  for (std::size_t i = 0; i < cases.size(); ++i)
    batch.push_back(customer(static_cast<std::int64_t>(100 + i), "uuid-case-" + std::to_string(i), cases[i].name, ""));
  offer(batch);
  NorvixCustomerAdapter adapter(db());
  CustomerPusher p(config(), adapter, "int-1");
  ASSERT_TRUE(p.cycle());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(one("SELECT razao_social FROM pessoa WHERE codigo_geral = 'uuid-case-" + std::to_string(i) + "'"),
              cases[i].written)
        << cases[i].name;
}

TEST(TextCase, NamesAreTrimmedAndUpperCasedInEveryScript) {
  EXPECT_EQ(upperTrim("  joão çé ñ  "), "JOÃO ÇÉ Ñ");
  // Trimming covers Unicode blanks too, here a no-break space in front and an ideographic space
  // behind.
  EXPECT_EQ(upperTrim("\u00a0ótica\u3000"), "ÓTICA");
  EXPECT_EQ(upperTrim("привет, ελλάδα"), "ПРИВЕТ, ΕΛΛΆΔΑ");
  EXPECT_EQ(upperTrim(" \t\n"), "");
  // The literal is split because d, e and f are hex digits and would otherwise be read as part of
  // the \xff escape.
  EXPECT_EQ(toUpper("abc\xff" "def"), "ABC\xff" "DEF");  // invalid bytes kept
  // The lone \xc3 is followed by another lead byte, so it is kept and the "ß" after it still
  // becomes "SS". The two bytes at the end begin a three-byte character and stay as they are.
  EXPECT_EQ(toUpper("stra\xc3" "ße\xe2\x82"), "STRA\xc3" "SSE\xe2\x82");  // cut sequences too
  EXPECT_EQ(toUpper(""), "");
  // Only ASCII digits count: the Arabic-Indic three between the slash and the 6 is dropped with
  // the punctuation.
  EXPECT_EQ(stripNonDigits("12.3a4-5/٣6"), "123456");
}

}  // namespace
}  // namespace livanto::inbound
