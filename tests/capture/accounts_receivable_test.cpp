/*
 * Runs the accounts-receivable reader against a fixture ERP and compares the rows it queues, their
 * checksums and its log lines with exact texts. Records enter the queue in two ways: the initial
 * load takes open and partly paid receivables, and the change poll takes any status after a
 * cursor. Both share the queue and its checksums, so what the load has queued is held back by a
 * later poll unless it changed. The tests therefore run the load first where they count what the
 * poll adds.
 */
#include "capture/readers/accounts_receivable.h"
#include "capture/readers/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

class Receivables : public ReaderTest {
 protected:
  void SetUp() override {
    // The dates read as local times: a zone three hours behind UTC all year.
    setLocalZone("America/Sao_Paulo");
    // The base SetUp may skip the test, but a skip only returns from that function. The check
    // after it keeps the rest from using an ERP that was not created.
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
    // Registers this one reader, which both the loader lookup and runStep need.
    registerReaders(*engine_, poller(), {"accounts_receivable"});
  }
  // Compares whole lines, so a line with extra text before or after does not count as found.
  bool logged(std::string_view line) {
    auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Builds the poll's summary line. In these tests the last three counts add up to the first, as
  // in 6 = 2 + 4 + 0.
  std::string pollLine(int lines, int queued, int dedup, int noCustomer) {
    return fmt::format(
        "[PollChanges] accounts_receivable: {} linha(s) com sync_timestamp > cursor → enfileiradas={}, "
        "dedup_checksum={}, sem_cliente={}",
        lines, queued, dedup, noCustomer);
  }
};

// Compared as text, so the key order and the number form matter as well: the amount is 150 here
// but 150.00 in the checksum.
constexpr std::string_view k812 =
    R"({"amount":150,"client_external_id":"C-MARIA","document_number":"NF-812/1",)"
    R"("due_date":"2025-03-10T00:00:00-03:00","erp_id":812,"issued_at":"2025-02-10T00:00:00-03:00",)"
    R"("notes":"VENDA 812","paid_amount":0,"status":"Aberto"})";

TEST_F(Receivables, TheInitialLoadSendsOpenAndPartlyPaidReceivablesOnly) {
  ASSERT_TRUE(engine_->loaders().QueueInitialLoad("int-1", *erp_, "accounts_receivable", "receber"));
  auto rows = latest("accounts_receivable");
  // 2 and 814 are settled; 815's customer has no code.
  std::vector<std::string> ids;
  // The map is ordered by text, which for these four ids is the same as by number.
  for (const auto& [id, row] : rows) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "812", "813"}));
  EXPECT_EQ(rows.at("812").changeType, "INSERT");
  EXPECT_EQ(rows.at("812").data, k812);
  // The parts are id, status, amount, paid amount and due date, with both amounts at two decimals.
  EXPECT_EQ(rows.at("812").checksum, "812:Aberto:150.00:0.00:2025-03-10T00:00:00-03:00");
  EXPECT_EQ(rows.at("813").data,
            R"({"amount":99.99,"client_external_id":"C-JOAO","document_number":"NF-813/2",)"
            R"("due_date":"2025-04-10T00:00:00-03:00","erp_id":813,"issued_at":"2025-02-10T00:00:00-03:00",)"
            R"("notes":"","paid_amount":0,"status":"Parcial"})");
  EXPECT_EQ(rows.at("813").checksum, "813:Parcial:99.99:0.00:2025-04-10T00:00:00-03:00");
  // Of the 7 receivables 5 are open or partly paid, and 4 are queued because 815 has no customer
  // code.
  EXPECT_TRUE(logged("[accounts_receivable] Query: SELECT COUNT(*) FROM receber | Total: 7 | Aberto/Parcial: 5"));
  EXPECT_TRUE(logged("[accounts_receivable] Query: " + accountsReceivableInitialLoadQuery()));
  EXPECT_TRUE(logged("[InitialLoad] accounts_receivable: 4 registros enfileirados"));
  // Deduped: a second load queues nothing.
  ASSERT_TRUE(queueInitialLoadAccountsReceivable(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("accounts_receivable").size(), 4u);
}

TEST_F(Receivables, TheChangePollSendsEveryStatusAndEveryRealChange) {
  ASSERT_TRUE(queueInitialLoadAccountsReceivable(*env_, "int-1", *erp_));
  clearLog();
  auto n = runStep("accounts_receivable");
  ASSERT_TRUE(n) << n.error().message;
  // The poll reads six receivables. The four from the load have unchanged checksums, so only the
  // settled 2 and 814 are new.
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(logged(pollLine(6, 2, 4, 0)));
  auto rows = latest("accounts_receivable");
  // The poll marks its rows UPDATE even when the receivable was not queued before.
  EXPECT_EQ(rows.at("814").changeType, "UPDATE");
  EXPECT_EQ(rows.at("814").data,
            R"({"amount":80,"client_external_id":"C-MARIA","document_number":"NF-814/1",)"
            R"("due_date":"2025-02-05T00:00:00-03:00","erp_id":814,"issued_at":"2025-01-05T00:00:00-03:00",)"
            R"("notes":"QUITADO","paid_amount":80,"status":"Baixado"})");
  EXPECT_EQ(rows.at("814").checksum, "814:Baixado:80.00:80.00:2025-02-05T00:00:00-03:00");

  erpExec("UPDATE receber SET valor_baixado = 30, situacao = 'Parcial' WHERE id = 812");
  n = runStep("accounts_receivable");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(latest("accounts_receivable").at("812").checksum, "812:Parcial:150.00:30.00:2025-03-10T00:00:00-03:00");
  clearLog();
  // All six rows are read again, as the counts below show; it is the equal checksum that keeps
  // them out of the queue.
  n = runStep("accounts_receivable");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(logged(pollLine(6, 0, 6, 0)));
}

TEST_F(Receivables, ThePollPagesByStampThenIdFromTheCursor) {
  // All 1,001 rows share one stamp, so page boundaries fall between equal stamps and only the id
  // can carry the poll past them. seq_1_to_1001 is a MariaDB sequence table.
  erpExec("INSERT INTO receber (pessoa_id, documento, valor_documento, data_vencimento, situacao, sync_timestamp) "
          "SELECT 1, CONCAT('X', seq), seq, '2025-05-01', 'Aberto', '2030-01-01 10:00:00' FROM seq_1_to_1001");
  // A NULL stamp is not greater than any cursor in SQL, so this row must stay out of the count of
  // 1,001.
  erpExec("INSERT INTO receber (pessoa_id, documento, situacao, sync_timestamp) VALUES (1, 'SEM-CARIMBO', 'Aberto', "
          "NULL)");
  auto n = pollChangesAccountsReceivable(*env_, "int-1", *erp_, Since{"2029-12-31 00:00:00"});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1001);
  EXPECT_TRUE(logged(pollLine(1001, 1001, 0, 0)));
  auto rows = queued("accounts_receivable");
  ASSERT_EQ(rows.size(), 1001u);
  // In id order across the three pages, each once.
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // Compared as numbers, because as text "1000" would sort before "999".
    return std::stoll(a.externalId) < std::stoll(b.externalId);
  }));
  // The sort check accepts equal neighbours, so duplicates need a check of their own. Looking at
  // neighbours is enough once the order is known.
  EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end(),
                               [](const auto& a, const auto& b) { return a.externalId == b.externalId; }),
            rows.end());
}

}  // namespace
}  // namespace livanto
