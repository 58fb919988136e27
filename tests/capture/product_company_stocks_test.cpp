/*
 * Checks how the stock of a product in a company reaches the queue, through the initial load and
 * through the change poll. Both name a row product::company, and its checksum, which holds the
 * stock, decides whether it is queued or held back. The tests of changes queue a first state,
 * alter the ERP with SQL, run the poll step again and compare the returned count, the log summary
 * and the newest queued row.
 */
#include "capture/readers/product_company_stocks.h"
#include "capture/readers/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

class Stocks : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so without this check the
    // SQL below would still run.
    if (IsSkipped()) return;
    loadErpSchema();
    // The seed's stock rows read as P-AGUA::1 (12.5), P-AGUA::E2 (3), P-SABAO::1 (7)
    // and P-VELHO::1 (NULL); P10 has 12.5 in company E2.
    erpExec("UPDATE empresa SET codigo_geral = 'E2' WHERE id = 2");
    erpExec("INSERT INTO produto (id, codigo_geral, descricao) VALUES (10, 'P10', 'CAFE 500G')");
    // The fallback test later updates this row by its fixed id 10. Company 2 already carries the
    // code E2 here, hence P10::E2.
    erpExec("INSERT INTO produto_estoque_empresa (id, produto_id, empresa_id, estoque) VALUES (10, 10, 2, 12.5)");
    registerReaders(*engine_, poller(), {"product_company_stocks"});
  }
  std::vector<std::string> deltaLines() {
    std::vector<std::string> out;
    for (auto& l : logLines())
      if (l.starts_with("[product_company_stocks/delta]")) out.push_back(l);
    return out;
  }
};

TEST_F(Stocks, InitialLoadGivesOneRecordPerProductAndCompany) {
  ASSERT_TRUE(engine_->loaders().QueueInitialLoad("int-1", *erp_, "product_company_stocks", "produto_estoque_empresa"));
  auto rows = latest("product_company_stocks");
  ASSERT_EQ(rows.size(), 5u);
  const auto& p10 = rows.at("P10::E2");
  EXPECT_EQ(p10.changeType, "INSERT");
  EXPECT_EQ(p10.data, R"({"company_external_id":"E2","product_external_id":"P10","stock":12.5})");
  // The record keeps 12.5 while the checksum prints six decimals. A NULL stock counts as 0 in
  // both, as P-VELHO::1 shows below.
  EXPECT_EQ(p10.checksum, "P10::E2:12.500000");
  EXPECT_EQ(rows.at("P-VELHO::1").data, R"({"company_external_id":"1","product_external_id":"P-VELHO","stock":0})");
  EXPECT_EQ(rows.at("P-VELHO::1").checksum, "P-VELHO::1:0.000000");
  EXPECT_EQ(logLines("info").back(), "[InitialLoad] product_company_stocks: 5 registros enfileirados");
  // Deduped: a second load over the same table queues nothing.
  ASSERT_TRUE(queueInitialLoadProductCompanyStocks(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("product_company_stocks").size(), 5u);
}

TEST_F(Stocks, TheChangePollQueuesChangedStocksAsInsertRows) {
  ASSERT_TRUE(queueInitialLoadProductCompanyStocks(*env_, "int-1", *erp_));
  clearLog();
  auto n = runStep("product_company_stocks");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(deltaLines(), (std::vector<std::string>{
                              "[product_company_stocks/delta] scanned=5 enfileirados=0 dedup=5 sem_codigo_geral=0"}));

  erpExec("UPDATE produto_estoque_empresa SET estoque = 4.25 WHERE id = 2");
  erpExec("UPDATE produto SET codigo_geral = '' WHERE id = 3");
  erpExec("UPDATE produto SET codigo_geral = NULL WHERE id = 2");
  clearLog();
  // Of the five rows the NULL code drops one, leaving scanned=4: P-AGUA::E2 is queued, P-AGUA::1
  // and P10::E2 are unchanged (dedup=2), and the empty code accounts for the last.
  n = runStep("product_company_stocks");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // P-SABAO's row (NULL code) is not read at all; P-VELHO's (empty code) is read and passed over.
  EXPECT_EQ(deltaLines(), (std::vector<std::string>{
                              "[product_company_stocks/delta] scanned=4 enfileirados=1 dedup=2 sem_codigo_geral=1"}));
  auto rows = queued("product_company_stocks");
  EXPECT_EQ(rows.back().externalId, "P-AGUA::E2");
  EXPECT_EQ(rows.back().changeType, "INSERT");
  EXPECT_EQ(rows.back().checksum, "P-AGUA::E2:4.250000");
}

TEST_F(Stocks, APollThatReadsNothingWritesNoSummary) {
  // Calling the poll directly lets the test choose the starting stamp, here one that no row
  // reaches.
  auto n = pollChangesProductCompanyStocks(poller(), "int-1", *erp_, Since{"2999-01-01 00:00:00"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(deltaLines().empty());
}

TEST_F(Stocks, ThePollPagesThroughTheStampAndId) {
  // The 600 rows share one stamp and one external id, with stocks 1 to 600. When a page ends
  // inside the stamp, the row id tells where to go on; by the stamp alone the rest would be
  // skipped or read again.
  erpExec("INSERT INTO produto_estoque_empresa (produto_id, empresa_id, estoque, sync_timestamp) "
          "SELECT 10, 2, seq, '2030-01-01 00:00:00' FROM seq_1_to_600");
  auto n = pollChangesProductCompanyStocks(poller(), "int-1", *erp_, Since{"2029-12-31 00:00:00"});
  ASSERT_TRUE(n) << n.error().message;
  // Every row of one external id with a new stock is a change against the newest row.
  EXPECT_EQ(*n, 600);
  EXPECT_EQ(deltaLines(), (std::vector<std::string>{
                              "[product_company_stocks/delta] scanned=600 enfileirados=600 dedup=0 sem_codigo_geral=0"}));
  EXPECT_EQ(queued("product_company_stocks").back().checksum, "P10::E2:600.000000");
}

TEST_F(Stocks, WithoutTheStampColumnThePollFallsBackToTheFullPull) {
  erpExec("ALTER TABLE produto_estoque_empresa DROP COLUMN sync_timestamp");
  const std::string warning =
      "[product_company_stocks] coluna sync_timestamp não existe — usando fallback para full-load";
  auto n = runStep("product_company_stocks");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(logLines("warn"), std::vector<std::string>{warning});
  // Held back while rows of the entity are pending, and warned again at every tick.
  clearLog();
  n = runStep("product_company_stocks");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(logLines("warn"), std::vector<std::string>{warning});
  // Completing the rows lifts the hold, but they still serve as the versions to compare with: the
  // full pull queues stock 13 and holds back the four unchanged rows.
  markAllCompleted();
  erpExec("UPDATE produto_estoque_empresa SET estoque = 13 WHERE id = 10");
  n = runStep("product_company_stocks");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(latest("product_company_stocks").at("P10::E2").checksum, "P10::E2:13.000000");
}

}  // namespace
}  // namespace livanto
