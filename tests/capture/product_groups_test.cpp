/*
 * Checks how product groups are queued by the initial load and by the change poll, which pulls the
 * whole table. The two build the same record but different checksums: the load's is code:name, the
 * poll's adds the active flag. A version queued by one must still be recognised by the other. Each
 * integration has its own history, so int-2 serves where a poll must find nothing queued.
 */
#include "capture/readers/product_groups.h"
#include "capture/readers/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

class ProductGroups : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
    // Groups 1 and 2 of the seed carry the installer's codes "1" and "2".
    erpExec("INSERT INTO produto_grupo (id, codigo_geral, descricao, inativo) VALUES (10, 'G1', 'Bebidas', NULL)");
    registerReaders(*engine_, poller(), {"product_groups"});
  }
  // Matches a whole line at any place in the log, so a summary is found even when other lines
  // follow it.
  bool logged(std::string_view line) {
    auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(ProductGroups, InitialLoadAndPollGiveTheRecordWithTheirOwnChecksums) {
  ASSERT_TRUE(engine_->loaders().QueueInitialLoad("int-1", *erp_, "product_groups", "produto_grupo"));
  auto rows = latest("product_groups");
  ASSERT_EQ(rows.size(), 3u);
  const auto& g1 = rows.at("G1");
  EXPECT_EQ(g1.changeType, "INSERT");
  // The row's id 10 goes out as erp_id, while id and external_id both carry the code. The one
  // column descricao fills name and description, and a NULL inativo means active.
  EXPECT_EQ(g1.data, R"({"active":true,"description":"Bebidas","erp_id":"10","external_id":"G1","id":"G1","name":"Bebidas"})");
  EXPECT_EQ(g1.checksum, "G1:Bebidas");
  EXPECT_EQ(rows.at("2").checksum, "2:LIMPEZA");
  EXPECT_TRUE(logged("[InitialLoad] product_groups: 3 registros enfileirados"));

  // The poll builds the same record under its own checksum: the same version, not
  // queued again (duplicate rule 1).
  clearLog();
  auto n = runStep("product_groups");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(logged("[PollChanges] product_groups: 3 linha(s) lida(s) (full-pull) → enfileiradas=0, "
                     "dedup_checksum=3, sem_codigo_geral=0, sem_descricao=0"));

  // An integration that never loaded gets the poll's record and checksum, once.
  clearLog();
  auto other = pollChangesProductGroups(*env_, "int-2", *erp_, Since::Zero());
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(*other, 3);
  // The newest row for G1 is now int-2's, so the checksum and change type are the poll's.
  EXPECT_EQ(latest("product_groups").at("G1").checksum, "G1:Bebidas:true");
  EXPECT_EQ(latest("product_groups").at("G1").changeType, "UPDATE");
  EXPECT_EQ(latest("product_groups").at("G1").data, g1.data);
  EXPECT_TRUE(logged("[PollChanges] product_groups: 3 linha(s) lida(s) (full-pull) → enfileiradas=3, "
                     "dedup_checksum=0, sem_codigo_geral=0, sem_descricao=0"));
  ASSERT_EQ(*pollChangesProductGroups(*env_, "int-2", *erp_, Since::Zero()), 0);

  // A second load finds every version queued.
  ASSERT_TRUE(queueInitialLoadProductGroups(*env_, "int-1", *erp_));
  // Three rows come from int-1's load and three from int-2's poll; the repeated poll and load
  // added none.
  EXPECT_EQ(queued("product_groups").size(), 6u);
}

TEST_F(ProductGroups, ThePollQueuesOneRowPerRealChange) {
  ASSERT_TRUE(runStep("product_groups"));
  struct Case {
    const char* change;
    std::int64_t queued;
    const char* checksum;
  };
  // The cases build on each other, so their order matters. Setting inativo back to NULL gives a
  // checksum that was queued before, yet it counts as a change because the comparison is with the
  // newest row. Going from NULL to '0' changes the column but not the flag, so nothing is queued.
  const Case cases[] = {
      {"UPDATE produto_grupo SET inativo = '1' WHERE id = 10", 1, "G1:Bebidas:false"},
      {"UPDATE produto_grupo SET inativo = NULL WHERE id = 10", 1, "G1:Bebidas:true"},
      {"UPDATE produto_grupo SET inativo = '0' WHERE id = 10", 0, "G1:Bebidas:true"},
      {"UPDATE produto_grupo SET descricao = 'Bebidas frias' WHERE id = 10", 1, "G1:Bebidas frias:true"},
  };
  for (const auto& c : cases) {
    erpExec(c.change);
    auto n = runStep("product_groups");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.queued) << c.change;
    EXPECT_EQ(latest("product_groups").at("G1").checksum, c.checksum) << c.change;
  }
  EXPECT_EQ(latest("product_groups").at("G1").data,
            R"({"active":true,"description":"Bebidas frias","erp_id":"10","external_id":"G1","id":"G1",)"
            R"("name":"Bebidas frias"})");
}

TEST_F(ProductGroups, GroupsWithoutCodeOrNameAreNeverQueued) {
  erpExec("INSERT INTO produto_grupo (id, codigo_geral, descricao) VALUES (11, NULL, 'SEM CODIGO'), (12, 'G-X', '')");
  ASSERT_TRUE(queueInitialLoadProductGroups(*env_, "int-1", *erp_));
  auto warns = logLines("warn");
  EXPECT_EQ(warns, (std::vector<std::string>{"[QueueInitialLoad] Skipping product group without codigo_geral: id=11",
                                             "[QueueInitialLoad] Skipping product group with empty name: external_id=G-X"}));
  // The load warns once per skipped group, while the poll just counts them in its summary.
  // Clearing the log keeps the load's two warnings out of the check below.
  clearLog();
  auto n = runStep("product_groups");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);  // the three with both were queued by the load
  EXPECT_TRUE(logLines("warn").empty());
  EXPECT_TRUE(logged("[PollChanges] product_groups: 5 linha(s) lida(s) (full-pull) → enfileiradas=0, "
                     "dedup_checksum=3, sem_codigo_geral=1, sem_descricao=1"));
  EXPECT_EQ(latest("product_groups").count("G-X"), 0u);
}

TEST_F(ProductGroups, AtMostAThousandGroupsAreRead) {
  // With the three groups of the fixture this makes 1001, one more than is read. Each has a code
  // and a name, so the one left out is due to the limit.
  erpExec("INSERT INTO produto_grupo (codigo_geral, descricao) SELECT CONCAT('GX', seq), 'X' FROM seq_1_to_998");
  ASSERT_TRUE(queueInitialLoadProductGroups(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("product_groups").size(), 1000u);
  auto n = pollChangesProductGroups(*env_, "int-2", *erp_, Since::Zero());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1000);
}

}  // namespace
}  // namespace livanto
