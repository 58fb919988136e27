// Text written to the ERP is what its column can hold: the fitting rules on
// their own, then the three writers against columns of utf8mb4, utf8mb3 and
// latin1 on the real server (strict mode, where a character the column cannot
// store fails the statement).
#include "inbound/column_text.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "inbound/channel_pusher.h"
#include "inbound/customer_pusher.h"
#include "inbound/norvix_erp_adapter.h"
#include "inbound/order_model.h"
#include "support/central_fake.h"
#include "support/inbound_erp.h"
#include "support/worker_config.h"

namespace livanto::inbound {
namespace {

using nlohmann::json;
using namespace std::string_literals;

const std::string kEmoji = "\xF0\x9F\x98\x80";       // U+1F600
const std::string kAcute = "\xCC\x81";               // U+0301, combining
const std::string kMacron = "\xCC\x84";              // U+0304, combining
const std::string kRLM = "\xE2\x80\x8F";             // U+200F, right-to-left mark
const std::string kEAcute = "\xC3\xA9";              // é
const std::string kEuro = "\xE2\x82\xAC";            // €, which the server's latin1 holds
const std::string kOmega = "\xCE\xA9";               // Ω

TEST(ColumnText, FitsEachTextToItsCharacterSet) {
  struct Case {
    std::string name, text;
    // What a column of utf8mb4, utf8mb3 and latin1 gets, and whether a
    // character became "?" in each.
    std::string mb4, mb3, latin1;
    bool mb3Replaced, latin1Replaced;
  };
  const std::vector<Case> cases = {
      {"emoji", "Ana " + kEmoji + " Souza", "Ana " + kEmoji + " Souza", "Ana ? Souza", "Ana ? Souza", true, true},
      {"accent as a combining mark", "Jose" + kAcute, "Jose" + kAcute, "Jose" + kAcute, "Jos" + kEAcute, false, false},
      {"combining mark with no composed form", "x" + kMacron, "x" + kMacron, "x" + kMacron, "x?", false, true},
      {"right-to-left mark", kRLM + "Salim", kRLM + "Salim", kRLM + "Salim", "?Salim", false, true},
      {"euro sign and a Greek letter", "10 " + kEuro + " " + kOmega, "10 " + kEuro + " " + kOmega,
       "10 " + kEuro + " " + kOmega, "10 " + kEuro + " ?", false, true},
      {"tab and line ends", "A\tB\r\nC", "A\tB\r\nC", "A\tB\r\nC", "A\tB\r\nC", false, false},
  };
  const auto mb4 = CharsetRoom::Of("utf8mb4");
  const auto mb3 = CharsetRoom::Of("utf8mb3");
  const auto utf8 = CharsetRoom::Of("utf8");
  const auto latin1 = CharsetRoom::Of("latin1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FittedText a = fitText(c.text, mb4.get()), b = fitText(c.text, mb3.get()), l = fitText(c.text, latin1.get());
    EXPECT_EQ(a.text, c.mb4);
    EXPECT_FALSE(a.changed());
    EXPECT_EQ(b.text, c.mb3);
    EXPECT_EQ(b.replaced, c.mb3Replaced);
    EXPECT_EQ(fitText(c.text, utf8.get()).text, c.mb3);
    EXPECT_EQ(l.text, c.latin1);
    EXPECT_EQ(l.replaced, c.latin1Replaced);
    EXPECT_FALSE(l.removedControls);
  }
  // NUL and the other C0 controls go from every column.
  for (const CharsetRoom* room : std::vector<const CharsetRoom*>{mb4.get(), mb3.get(), latin1.get(), nullptr}) {
    const FittedText f = fitText("Ana\0Ma\x01ria\x1F"s, room);
    EXPECT_EQ(f.text, "AnaMaria");
    EXPECT_TRUE(f.removedControls);
    EXPECT_FALSE(f.replaced);
  }
  // A character set ICU knows by the server's name is asked of its converter.
  EXPECT_EQ(fitText("Z" + kEAcute + "\xC5\x82" + kEmoji, CharsetRoom::Of("latin2").get()).text, "Z" + kEAcute + "\xC5\x82?");
}

class ColumnTextWriters : public testsupport::InboundErpTest {
 protected:
  // The texts the writers put in these columns, of `charset`. The cases go
  // from the narrowest set to the widest, so that the rows an earlier case
  // wrote fit the columns of the next.
  void columnsOf(const std::string& charset) {
    sql(fmt::format(
        "ALTER TABLE pessoa MODIFY razao_social VARCHAR(150) CHARACTER SET {0}, MODIFY nome_fantasia VARCHAR(150)"
        " CHARACTER SET {0}, MODIFY logradouro VARCHAR(150) CHARACTER SET {0};"
        "ALTER TABLE orcamento MODIFY cliente_nome VARCHAR(150) CHARACTER SET {0};"
        "ALTER TABLE orcamento_item MODIFY descricao VARCHAR(200) CHARACTER SET {0}",
        charset));
  }
};

struct CharsetCase {
  std::string charset;
  std::string name;     // the person's razao_social for "ana 😀 jose´ ‏salim" + NUL + "x"
  std::string street;   // "Rua" + U+0001 + " Um" + emoji
  std::string warning;  // of the customer
};

std::vector<CharsetCase> charsetCases() {
  const std::string both = "caracteres que a coluna não guarda trocados por \"?\" e caracteres de controle removidos";
  return {
      {"latin1", "ANA ? JOS\xC3\x89 ?SALIMX", "Rua Um?", "pessoa.razao_social, pessoa.logradouro: " + both},
      {"utf8mb3", "ANA ? JOS\xC3\x89 " + kRLM + "SALIMX", "Rua Um?", "pessoa.razao_social, pessoa.logradouro: " + both},
      {"utf8mb4", "ANA " + kEmoji + " JOSE" + kAcute + " " + kRLM + "SALIMX", "Rua Um" + kEmoji,
       "pessoa.razao_social, pessoa.logradouro: caracteres de controle removidos"},
  };
}

TEST_F(ColumnTextWriters, ACustomerIsWrittenWithTheTextItsColumnsHold) {
  for (const CharsetCase& c : charsetCases()) {
    SCOPED_TRACE(c.charset);
    columnsOf(c.charset);
    NorvixCustomerAdapter adapter(db());
    Customer cu;
    cu.ID = 1;
    cu.ExternalID = "uuid-" + c.charset;
    cu.Name = "ana " + kEmoji + " jose" + kAcute + " " + kRLM + "salim" + "\0x"s;
    cu.Street = "Rua\x01 Um" + kEmoji;
    auto r = adapter.InsertCustomer(cu);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Status, "success");
    EXPECT_EQ(r->TextAdjusted, c.warning);
    EXPECT_EQ(one("SELECT razao_social FROM pessoa WHERE codigo_geral = ?", {cu.ExternalID}), c.name);
    EXPECT_EQ(one("SELECT nome_fantasia FROM pessoa WHERE codigo_geral = ?", {cu.ExternalID}), c.name);
    EXPECT_EQ(one("SELECT logradouro FROM pessoa WHERE codigo_geral = ?", {cu.ExternalID}), c.street);
    // What the fitting spares an item: the same name sent as it came is
    // refused by a column that cannot hold it.
    auto raw = db()->exec("INSERT INTO pessoa (codigo_geral, razao_social) VALUES (?, ?)",
                          {"raw-" + c.charset, "ana " + kEmoji});
    EXPECT_EQ(!raw && raw.error().message.find("Error 1366") != std::string::npos, c.charset != "utf8mb4")
        << (raw ? "written" : raw.error().message);
  }
}

TEST_F(ColumnTextWriters, AnOrderIsWrittenWithTheTextItsColumnsHold) {
  for (const std::string charset : {"latin1", "utf8mb3", "utf8mb4"}) {
    SCOPED_TRACE(charset);
    columnsOf(charset);
    NorvixErpAdapter::Options noWaits;
    noWaits.wait = [](std::chrono::milliseconds) -> Result<> { return {}; };
    NorvixErpAdapter adapter(db(), noWaits);
    json j = testsupport::validOrderJSON(1, "sync-" + charset);
    j["client"]["name"] = "Zo\xC3\xAB " + kEmoji;
    j["items"][0]["product_name"] = "\xC3\x81gua " + kRLM + "\0"s;
    auto order = decodeOrder(j);
    ASSERT_TRUE(order) << order.error().message;
    auto r = adapter.InsertOrder(*order);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->Status, "processando") << r->ErrorMsg;
    const std::string id = std::to_string(r->ErpOrderID);
    const bool wide = charset == "utf8mb4";
    EXPECT_EQ(one("SELECT cliente_nome FROM orcamento WHERE id = " + id), wide ? "Zo\xC3\xAB " + kEmoji : "Zo\xC3\xAB ?");
    EXPECT_EQ(one("SELECT descricao FROM orcamento_item WHERE orcamento_id = " + id + " AND sequencia = 1"),
              charset == "latin1" ? "\xC3\x81gua ?" : "\xC3\x81gua " + kRLM);
    EXPECT_NE(r->TextAdjusted.find("orcamento_item.descricao"), std::string::npos) << r->TextAdjusted;
    EXPECT_EQ(r->TextAdjusted.find("orcamento.cliente_nome") != std::string::npos, !wide) << r->TextAdjusted;
  }
}

TEST_F(ColumnTextWriters, AChannelsPersonIsFoundAgainByTheNameItsColumnHolds) {
  for (const std::string charset : {"latin1", "utf8mb3", "utf8mb4"}) {
    SCOPED_TRACE(charset);
    columnsOf(charset);
    NorvixChannelAdapter adapter(db());
    const std::string name = "canal " + kEmoji + " " + charset + "\x02";
    auto first = adapter.EnsureChannelEmployee(Channel{"ch-a-" + charset, "", name});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->Status, "success");
    EXPECT_NE(first->TextAdjusted.find("pessoa.razao_social"), std::string::npos) << first->TextAdjusted;
    const std::string stored = one("SELECT razao_social FROM pessoa WHERE id = " + std::to_string(first->PersonID));
    EXPECT_EQ(stored, charset == "utf8mb4" ? "CANAL " + kEmoji + " UTF8MB4" : "CANAL ? " + std::string(charset == "utf8mb3" ? "UTF8MB3" : "LATIN1"));
    // Another key of the same name finds that person instead of writing another.
    auto second = adapter.EnsureChannelEmployee(Channel{"ch-b-" + charset, "", name});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->PersonID, first->PersonID);
    EXPECT_EQ(second->TextAdjusted, "");
  }
}

// The pusher says it once per customer whose text changed, naming the fields.
TEST_F(ColumnTextWriters, ThePusherWarnsOncePerAdjustedCustomer) {
  columnsOf("latin1");
  testing::CentralFake fake;
  std::ostringstream out, err;
  Logger logger{"", 500, Logger::Options{Logger::kRotateBytes, &out, &err}};
  NorvixCustomerAdapter adapter(db());
  CustomerPusher pusher(testing::fakeWorkerConfig(fake, logger), adapter, "int-1");
  json customers = json::array({{{"id", 1}, {"external_id", "u-1"}, {"name", "Ana " + kEmoji}},
                                {{"id", 2}, {"external_id", "u-2"}, {"name", "Bruno"}}});
  fake.enqueue("GET", "/api/workers/7/pending-customers",
               testing::FakeReply::json(200, {{"data", {{"batch_id", "b"}, {"customers", customers}}}}));
  fake.always("POST", "/api/workers/7/customer-status", testing::FakeReply::json(200, {}));
  ASSERT_TRUE(pusher.cycle());
  std::vector<std::string> warnings;
  for (const auto& e : logger.Snapshot())
    if (e.level == "warn") warnings.push_back(e.msg);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[CUSTOMERPUSHER] texto ajustado ao ERP client=1: pessoa.razao_social: caracteres que a "
                          "coluna não guarda trocados por \"?\""}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM pessoa WHERE codigo_geral IN ('u-1', 'u-2')"), "2");
}

}  // namespace
}  // namespace livanto::inbound
