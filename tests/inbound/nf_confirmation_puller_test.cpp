/*
 * Runs the puller against a MySQL ERP, a local store of watched orders and a fake central server
 * that records what is posted to it. Each test starts from the orders and invoices that SetUp
 * seeds and then runs a cycle, a refill or a clean-up. The outcome is read from three places: the
 * body the fake received, the watch list with its attempt counts, and the log. The fixture's SetUp
 * has to fill both databases before a puller is built, because the puller works on their current
 * rows.
 */
#include "inbound/nf_confirmation_puller.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "support/central_fake.h"
#include "support/worker_config.h"
#include "support/inbound_erp.h"
#include "support/manual_ticker.h"
#include "support/scratch_dir.h"

namespace livanto::inbound {
namespace {

using livanto::testing::CentralFake;
using livanto::testing::FakeReply;
using nlohmann::json;

// The worker number in this path has to match the one in the fake configuration. Otherwise the
// prepared replies and the request counts would apply to a path the puller does not post to.
constexpr const char* kSalesStatus = "/api/workers/7/sales-status";

class NFConfirmationTest : public testsupport::InboundErpTest {
 protected:
  void SetUp() override {
    InboundErpTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the ERP
    // statements below would still run.
    if (IsSkipped()) return;
    auto s = InitDatabase(tmp_.file("merivo.db"), logger_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    watch_ = std::make_unique<PendingInvoiceStore>(*store_);
    // Five orders written by the agent (ids 10..14), one keyed in at the ERP (15).
    sql("INSERT INTO orcamento (id, codigo_geral, situacao, origem, data_emissao) VALUES"
        " (10, 'S10', 'Confirmado', 'VendaExterna', CURDATE()), (11, 'S11', 'Confirmado', 'VendaExterna', CURDATE()),"
        " (12, 'S12', 'Cancelado', 'VendaExterna', CURDATE()), (13, 'S13', 'Faturado', 'VendaExterna', CURDATE()),"
        " (14, 'S14', 'Confirmado', 'VendaExterna', CURDATE()), (15, 'S15', 'Confirmado', 'Balcao', CURDATE())");
    // Order 11 has an authorisation and a later cancellation with the same number, so the
    // cancellation must win. Orders 12 and 13 have no invoice and are judged by their own
    // situacao. Order 14 has only an outgoing invoice numbered 0 and an incoming one, and neither
    // may count.
    sql("INSERT INTO nota_fiscal (orcamento_id, tipo, numero, chave_acesso, serie_nfe, modelo, situacao, protocolo,"
        " protocolo_dh, cstat, data_emissao, justificativa_cancelamento, valor_nota) VALUES"
        " (10, 'Saida', 1234, 'KEY10', '1', '55', 'Autorizado', 'P10', '2024-05-02 10:00:00', 100, '2024-05-02', NULL,"
        " 150.5),"
        " (11, 'Saida', 1235, 'KEY11', '1', '55', 'Autorizado', 'P11', NULL, 100, '2024-05-02', NULL, 20),"
        " (11, 'Saida', 1235, 'KEY11', '1', '55', 'Cancelado', 'P11C', NULL, 135, '2024-05-03', 'erro de digitação',"
        " 20),"
        " (14, 'Saida', 0, NULL, NULL, NULL, 'Autorizado', NULL, NULL, NULL, NULL, NULL, NULL),"
        " (14, 'Entrada', 99, 'KEYIN', '1', '55', 'Autorizado', NULL, NULL, 100, NULL, NULL, 5)");
    for (int id = 10; id <= 14; ++id) ASSERT_TRUE(watch_->Add(id, "S" + std::to_string(id), 9, "int-1"));
  }

  WorkerConfig config() { return livanto::testing::fakeWorkerConfig(fake_, logger_, "k"); }
  // Gives the int-1 list as "id:attempts" pairs in id order, such as "12:0,13:0". The aggregate
  // over no rows is NULL, which becomes an empty string.
  std::string watched() {
    auto lease = store_->lease();
    SQLite::Statement st(lease.db(), "SELECT group_concat(orcamento_id || ':' || attempts, ',') FROM (SELECT * FROM"
                                     " pending_invoices WHERE integration_id = 'int-1' ORDER BY orcamento_id)");
    st.executeStep();
    return st.getColumn(0).isNull() ? "" : st.getColumn(0).getString();
  }
  // Level and message are joined with a blank before the search, so an expected text beginning
  // with "info " or "warn " checks the level too.
  bool logged(const std::string& part) {
    for (const auto& e : logger_.Snapshot())
      if ((e.level + " " + e.msg).find(part) != std::string::npos) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the watch list goes before the store it refers to,
  // the store before its directory, and the logger before the streams it writes to.
  livanto::testing::ScratchDir tmp_;
  std::ostringstream out_, err_;
  Logger logger_{"", 500, Logger::Options{Logger::kRotateBytes, &out_, &err_}};
  CentralFake fake_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<PendingInvoiceStore> watch_;
};

TEST_F(NFConfirmationTest, ReportsInvoicedAndCancelledOrdersAndTakesThemOffTheList) {
  fake_.always("POST", kSalesStatus, FakeReply::json(200, {{"status", "ok"}}));
  NFConfirmationPuller p(db(), *watch_, config(), "int-1");
  auto ok = p.cycle();
  ASSERT_TRUE(ok) << ok.error().message;

  auto reports = fake_.requests("POST", kSalesStatus);
  ASSERT_EQ(reports.size(), 1u);
  // The whole text is compared, so field order and left-out fields count as well. Order 11's
  // cancellation has no protocol time and therefore no nf_protocol_dt, and orders without an
  // invoice carry only their status.
  EXPECT_EQ(reports[0].body,
            R"({"results":[)"
            R"({"sync_id":"S10","status":"faturado","nf_number":"1234","nf_key":"KEY10","nf_series":"1",)"
            R"("nf_model":"55","nf_protocol":"P10","nf_protocol_dt":"2024-05-02 10:00:00","nf_issued_at":"2024-05-02",)"
            R"("nf_status":"Autorizado","nf_cstat":100,"nf_total_amount":150.5},)"
            R"({"sync_id":"S11","status":"cancelado","nf_number":"1235","nf_key":"KEY11","nf_series":"1",)"
            R"("nf_model":"55","nf_protocol":"P11C","nf_issued_at":"2024-05-03","nf_status":"Cancelado",)"
            R"("nf_cstat":135,"nf_cancel_reason":"erro de digitação","nf_total_amount":20},)"
            R"({"sync_id":"S12","status":"cancelado","nf_status":"Cancelado"},)"
            R"({"sync_id":"S13","status":"faturado","nf_status":"Faturado"}]})");
  // Order 14 (an authorised invoice without a number) stays, one attempt counted.
  EXPECT_EQ(watched(), "14:1");
  EXPECT_TRUE(logged("info [NF-PULLER] 4 NF-e propagadas (watchlist=5 → restante=1)"));
  EXPECT_TRUE(logged("nf-status POST /api/workers/7/sales-status status=200"));
  EXPECT_TRUE(logged("results=4 source=nf"));

  // Nothing left to report: no request.
  ASSERT_TRUE(p.cycle());
  EXPECT_EQ(fake_.count("POST", kSalesStatus), 1u);
  // The attempt is counted even though this cycle sent nothing.
  EXPECT_EQ(watched(), "14:2");
}

TEST_F(NFConfirmationTest, ARefusedReportKeepsEveryOrderForTheNextCycle) {
  // The queued reply is used up first, so the first cycle gets the 500 and later ones the standing
  // 200.
  fake_.enqueue("POST", kSalesStatus, FakeReply::text(500, "fora do ar"));
  fake_.always("POST", kSalesStatus, FakeReply::json(200, {}));
  NFConfirmationPuller p(db(), *watch_, config(), "int-1");
  auto r = p.cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sales-status: http 500: fora do ar");
  // A failed report removes nothing, yet it counts as one attempt for all five orders.
  EXPECT_EQ(watched(), "10:1,11:1,12:1,13:1,14:1");
  ASSERT_TRUE(p.cycle());
  EXPECT_EQ(fake_.requests("POST", kSalesStatus)[1].body, fake_.requests("POST", kSalesStatus)[0].body);
  EXPECT_EQ(watched(), "14:2");
}

TEST_F(NFConfirmationTest, OrdersWhoseRowVanishedAreSkippedAndOtherIntegrationsUntouched) {
  fake_.always("POST", kSalesStatus, FakeReply::json(200, {}));
  // The same order number is watched for a second integration, to show that removing it from int-1
  // leaves this row alone.
  ASSERT_TRUE(watch_->Add(10, "OTHER", 1, "int-2"));
  // A watch list whose rows disappear between listing and resolving (the clean-up).
  struct Vanishing : PendingInvoiceStore {
    using PendingInvoiceStore::PendingInvoiceStore;
    Result<std::map<std::int64_t, InvoiceMeta>> Resolve(const std::string& i,
                                                        const std::vector<std::int64_t>& ids) override {
      (void)Remove(i, {10});
      return PendingInvoiceStore::Resolve(i, ids);
    }
  } vanishing(*store_);
  NFConfirmationPuller p(db(), vanishing, config(), "int-1");
  ASSERT_TRUE(p.cycle());
  EXPECT_TRUE(logged("warn [NF-PULLER] aviso: orcamento 10 sem sync_id na watchlist — pulando"));
  json results = fake_.requests("POST", kSalesStatus)[0].json()["results"];
  // Of the five listed orders, 10 has lost its row and 14 has no usable invoice, which leaves 11,
  // 12 and 13.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["sync_id"], "S11");
  auto other = watch_->Resolve("int-2", {10});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->at(10).SyncID, "OTHER");
}

TEST_F(NFConfirmationTest, RefillTakesRecentAgentOrdersWithoutAQualifyingInvoice) {
  {
    auto lease = store_->lease();
    lease.db().exec("DELETE FROM pending_invoices");
  }
  // The refill window is 168 hours, or 7 days, so an order issued 30 days ago falls well outside
  // it.
  sql("INSERT INTO orcamento (id, codigo_geral, situacao, origem, data_emissao) VALUES"
      " (16, 'S16', 'Confirmado', 'VendaExterna', DATE_SUB(CURDATE(), INTERVAL 30 DAY)),"
      " (17, '', 'Confirmado', 'VendaExterna', CURDATE())");
  NFConfirmationPuller p(db(), *watch_, config(), "int-1");
  ASSERT_TRUE(p.repopulateWatchlist());
  // Seed order 1 and orders 10/11 have qualifying invoices; 15 is not the agent's;
  // 16 is too old; 17 has no sync code.
  EXPECT_EQ(watched(), "12:0,13:0,14:0");
  EXPECT_TRUE(logged("info [NF-PULLER] repop: 3 orçamentos adicionados à watchlist (janela 168h0m0s)"));
  auto meta = watch_->Resolve("int-1", {12});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->at(12).AccountID, 0);
}

TEST_F(NFConfirmationTest, DailyCleanUpDropsOldRowsOfItsIntegration) {
  {
    auto lease = store_->lease();
    // The age limit is 720 hours, or 30 days. Only these two rows are moved past it, and the other
    // three keep the time they were added.
    lease.db().exec("UPDATE pending_invoices SET inserted_at = '2000-01-01 00:00:00' WHERE orcamento_id IN (10, 11)");
  }
  NFConfirmationPuller p(db(), *watch_, config(), "int-1");
  p.gcTick();
  EXPECT_EQ(watched(), "12:0,13:0,14:0");
  EXPECT_TRUE(logged("info [NF-PULLER] GC: 2 zumbis removidos (idade > 720h0m0s)"));
}

}  // namespace
}  // namespace livanto::inbound
