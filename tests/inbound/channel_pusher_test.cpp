/*
 * Runs whole channel cycles against a scripted central server and the ERP database, and calls the
 * adapter directly where a single matching rule is at stake. A cycle GETs the pending channels,
 * lets NorvixChannelAdapter find or insert an employee row in pessoa for each, and POSTs the
 * outcomes in the order offered. The adapter looks for the external key first, then for the
 * signature (name plus flags and origin), and inserts when neither finds anyone. The fake server
 * and the logger are shared by the fixture's helpers, so replies have to be queued before cycle()
 * is called.
 */
#include "inbound/channel_pusher.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "inbound/sales_puller.h"
#include "support/central_fake.h"
#include "support/worker_config.h"
#include "support/log_wait.h"
#include "support/manual_ticker.h"
#include "support/inbound_erp.h"

namespace livanto::inbound {
namespace {

using livanto::testing::CentralFake;
using livanto::testing::FakeReply;
using nlohmann::json;

// The 7 in both paths has to agree with the worker id that fakeWorkerConfig puts in the
// configuration, or the queued replies are not the ones the pusher asks for.
constexpr const char* kPending = "/api/workers/7/pending-channels";
constexpr const char* kResult = "/api/workers/7/channels-result";

class ChannelPusherTest : public testsupport::InboundErpTest {
 protected:
  WorkerConfig config() { return livanto::testing::fakeWorkerConfig(fake_, logger_); }
  // Queues one reply to the pull, so a test calls it once for each cycle that is to see channels.
  void offer(const json& channels) {
    fake_.enqueue("GET", kPending,
                  FakeReply::json(200, {{"status", "ok"}, {"data", {{"account_id", 9}, {"channels", channels}}}}));
  }
  // Needs at least one report already posted, since it takes the last one recorded.
  json lastReport() { return fake_.requests("POST", kResult).back().json()["results"]; }
  bool logged(const std::string& part) {
    for (const auto& e : logger_.Snapshot())
      if ((e.level + " " + e.msg).find(part) != std::string::npos) return true;
    return false;
  }
  // CONCAT_WS skips NULL arguments, so a NULL column would shift the later ones; the code is the
  // one coalesced to "~" to keep its place. The casts make the flags print as 0 or 1.
  std::string personOf(const std::string& id) {
    return one(
        "SELECT CONCAT_WS('|', COALESCE(codigo_geral, '~'), razao_social, nome_fantasia, CAST(funcionario AS UNSIGNED),"
        " CAST(registro_bloqueado AS UNSIGNED), origem, criado_em, TIME_FORMAT(criado_em_hora, '%H:%i'))"
        " FROM pessoa WHERE id = ?",
        {std::stoll(id)});
  }

  // The streams come before logger_, which is given their addresses, so they are built first and
  // destroyed last.
  std::ostringstream out_, err_;
  Logger logger_{"", 500, Logger::Options{Logger::kRotateBytes, &out_, &err_}};
  CentralFake fake_;
};

TEST_F(ChannelPusherTest, ChannelsFindOrGetTheirEmployeeAndAreReportedAsReceived) {
  offer(json::array({{{"external_id", "ch-1"}, {"owner_kind", "seller"}, {"name", " Loja Centro "}},
                     {{"external_id", "ch-2"}, {"name", "loja centro"}},        // same signature: same person
                     {{"external_id", "C-MARIA"}, {"name", "Outra coisa"}},    // a key some person carries
                     {{"external_id", ""}, {"name", "Sem chave"}}}));
  fake_.always("POST", kResult, FakeReply::json(200, {{"status", "ok"}}));
  // A fixed instant, 2024-05-01 15:30 UTC. The expected date and time below go through the local
  // formatters, so the test holds in whatever zone the machine runs.
  const SysTime now = SysTime(std::chrono::seconds(1714577400));
  NorvixChannelAdapter adapter(db(), [now] { return now; });
  ChannelPusher p(config(), adapter);
  auto ok = p.cycle();
  ASSERT_TRUE(ok) << ok.error().message;

  const std::string newID = one("SELECT id FROM pessoa WHERE codigo_geral = 'ch-1'");
  auto pulls = fake_.requests("GET", kPending);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].target, kPending);
  EXPECT_EQ(pulls[0].header("X-Worker-Key"), "key-secret");
  EXPECT_EQ(pulls[0].header("X-Worker-Version"), "1.0.75");
  auto reports = fake_.requests("POST", kResult);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].header("Content-Type"), "application/json");
  // Compared as text, so key order and omitted fields count: the refused channel has no person_id
  // at all. Names go back as they were offered, blanks included, although the ERP row holds them
  // trimmed and upper-cased.
  EXPECT_EQ(reports[0].body,
            R"({"results":[{"external_id":"ch-1","person_id":)" + newID +
                R"(,"name":" Loja Centro ","status":"success"},)"
                R"({"external_id":"ch-2","person_id":)" + newID + R"(,"name":"loja centro","status":"success"},)"
                R"({"external_id":"C-MARIA","person_id":1,"name":"Outra coisa","status":"success"},)"
                R"({"external_id":"","name":"Sem chave","status":"error","error_code":"MISSING_EXTERNAL_ID",)"
                R"("error_message":"canal sem external_id (UUID) — não pode ser inserido no ERP"}]})");
  EXPECT_EQ(personOf(newID), "ch-1|LOJA CENTRO|LOJA CENTRO|1|1|VendaExterna|" + formatLocalDate(now) + "|" +
                                 formatLocalClock(now));
  // Four people were there before; ch-1 adds the fifth, while ch-2 and C-MARIA reuse rows and the
  // keyless channel writes none.
  EXPECT_EQ(one("SELECT COUNT(*) FROM pessoa"), "5");
  EXPECT_TRUE(logged("info [CHANNELPUSHER] 4 canal(is) pendente(s)"));
  EXPECT_TRUE(logged("info [CHANNELPUSHER] ciclo concluído — 4 canal(is) processado(s)"));

  // Offered again: ch-1 by its key (whatever its name now), ch-2 by its name; nothing is written.
  offer(json::array({{{"external_id", "ch-1"}, {"name", "renamed"}}, {{"external_id", "ch-2"}, {"name", "LOJA CENTRO"}}}));
  ASSERT_TRUE(p.cycle());
  EXPECT_EQ(one("SELECT COUNT(*) FROM pessoa"), "5");
  EXPECT_EQ(lastReport()[0]["person_id"].dump(), newID);
  EXPECT_EQ(lastReport()[1]["person_id"].dump(), newID);  // ch-2 has no key of its own: found by its name again
}

TEST_F(ChannelPusherTest, TheSignatureMatchesOnlyBlockedExternalSaleEmployeesLowestFirst) {
  // Rows 30, 31 and 32 each miss one condition: not blocked, not an employee, another origin. Row
  // 41 is listed before 40, so the answer 40 shows that the lowest id decides and not the order of
  // insertion.
  sql("INSERT INTO pessoa (id, razao_social, funcionario, registro_bloqueado, origem) VALUES"
      " (30, 'VENDAS', 1, 0, 'VendaExterna'), (31, 'VENDAS', 0, 1, 'VendaExterna'), (32, 'VENDAS', 1, 1, 'Balcao'),"
      " (41, ' vendas ', 1, 1, 'VendaExterna'), (40, 'VENDAS', 1, 1, 'VendaExterna')");
  NorvixChannelAdapter adapter(db());
  auto r = adapter.EnsureChannelEmployee(Channel{"ch-v", "", "Vendas"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->PersonID, 40);
  EXPECT_EQ(one("SELECT codigo_geral IS NULL FROM pessoa WHERE id = 40"), "1");  // the found person keeps its code

  // No match at all: a new person; blank names share "CANAL INTEGRACAO".
  auto a = adapter.EnsureChannelEmployee(Channel{"ch-a", "", "   "});
  auto b = adapter.EnsureChannelEmployee(Channel{"ch-b", "", ""});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->PersonID, b->PersonID);
  EXPECT_EQ(one("SELECT razao_social FROM pessoa WHERE id = ?", {a->PersonID}), "CANAL INTEGRACAO");
  // The second blank name finds the person made for ch-a, so the key ch-b is stored nowhere.
  EXPECT_EQ(one("SELECT COUNT(*) FROM pessoa WHERE codigo_geral = 'ch-b'"), "0");
}

// The signature name takes the full upper-case mapping, so a channel named with a
// letter that grows finds the person written for its upper-case spelling.
TEST_F(ChannelPusherTest, SignatureNamesUseFullUnicodeUpperCase) {
  NorvixChannelAdapter adapter(db());
  struct Case {
    std::string name, written;
  };
  // "ß" and the ligature "ﬁ" each become two letters, the digraph "ǆ" stays one character, and
  // "ilha" must get a plain I.
  for (const auto& c : std::vector<Case>{{"straße", "STRASSE"}, {"ﬁlial", "FILIAL"}, {"ǆ", "Ǆ"}, {"ilha", "ILHA"}}) {
    auto made = adapter.EnsureChannelEmployee(Channel{"ch-" + c.written, "", c.name});
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(one("SELECT razao_social FROM pessoa WHERE id = ?", {made->PersonID}), c.written) << c.name;
    // A key not seen before leaves the name as the one way to reach the person just made.
    auto again = adapter.EnsureChannelEmployee(Channel{"ch-other-" + c.written, "", c.written});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->PersonID, made->PersonID) << c.name;
  }
}

TEST_F(ChannelPusherTest, RefusedInsertsAreErrorsNamingTheStep) {
  NorvixChannelAdapter adapter(db());
  // A duplicate that is not the channel's key: the second lookup finds nobody.
  sql("CREATE UNIQUE INDEX idx_pessoa_razao_u ON pessoa (razao_social)");
  // Person 60 has the name but is not an employee, so the signature passes it by. The insert of
  // "NOME" then hits the unique index, and as nobody carries ch-r the error is returned.
  sql("INSERT INTO pessoa (id, razao_social, funcionario, registro_bloqueado) VALUES (60, 'NOME', 0, 0)");
  auto dup = adapter.EnsureChannelEmployee(Channel{"ch-r", "", "Nome"});
  ASSERT_FALSE(dup);
  // rfind from position 0 tests for a prefix, leaving the rest of the server's message open.
  EXPECT_EQ(dup.error().message.rfind("insert pessoa funcionario de canal: Error 1062", 0), 0u)
      << dup.error().message;

  // "VendaExterna" has 12 characters and no longer fits, so this insert fails on length (1406) and
  // not on a duplicate.
  sql("ALTER TABLE pessoa MODIFY origem VARCHAR(5)");
  auto bad = adapter.EnsureChannelEmployee(Channel{"ch-long", "", "Outro Nome"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("insert pessoa funcionario de canal: Error 1406", 0), 0u) << bad.error().message;
  EXPECT_EQ(one("SELECT COUNT(*) FROM pessoa WHERE codigo_geral IN ('ch-r', 'ch-long')"), "0");
}

TEST_F(ChannelPusherTest, FailuresAreReportedPerChannelOrFailTheCycle) {
  NorvixChannelAdapter adapter(db());
  ChannelPusher p(config(), adapter);
  offer(json::array());
  ASSERT_TRUE(p.cycle());
  // An empty list ends the cycle after the pull: nothing is posted and nothing logged.
  EXPECT_EQ(fake_.count("POST", kResult), 0u);
  EXPECT_TRUE(logger_.Snapshot().empty());

  // A channel of the wrong shape is reported alone; the others go on.
  offer(json::array({{{"external_id", "ch-bad"}, {"name", 5}}, {{"external_id", "ch-ok"}, {"name", "Ok"}}}));
  fake_.enqueue("POST", kResult, FakeReply::json(200, {}));
  ASSERT_TRUE(p.cycle());
  json results = lastReport();
  ASSERT_EQ(results.size(), 2u);
  // Compared as JSON, so key order does not matter here. The unreadable name is left out of the
  // item, while the key that could be read still identifies the channel.
  EXPECT_EQ(results[0], json({{"external_id", "ch-bad"},
                              {"status", "error"},
                              {"error_code", "ADAPTER_ERROR"},
                              {"error_message", "json: cannot unmarshal number 5 into field Channel.name of type string"}}));
  EXPECT_EQ(results[1]["status"], "success");
  EXPECT_TRUE(logged("error [CHANNELPUSHER] decode: 1 de 2 canais ilegíveis: canal=ch-bad err=json: cannot unmarshal "
                     "number 5"));

  // A failed pull fails the cycle itself, and the "pull:" prefix tells it apart from a refused
  // report.
  fake_.enqueue("GET", kPending, FakeReply::text(502, "gateway"));
  auto r = p.cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pull: http 502: gateway");
  fake_.enqueue("GET", kPending, FakeReply::json(200, {{"data", {{"channels", "x"}}}}));
  r = p.cycle();
  ASSERT_FALSE(r);
  // The reply that could not be read is shown with its length and its start.
  EXPECT_EQ(r.error().message,
            "pull: json: cannot unmarshal string into field pendingChannelsResponse.data.channels of type array"
            R"( (reply of 25 bytes: "{\"data\":{\"channels\":\"x\"}}"))");

  offer(json::array({{{"external_id", "ch-ok"}, {"name", "Ok"}}}));
  // ch-ok already has its person from the earlier cycle, so the refused report is what makes this
  // one fail.
  fake_.enqueue("POST", kResult, FakeReply::text(500, "down"));
  r = p.cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "channels-result: http 500: down");
}

}  // namespace
}  // namespace livanto::inbound
