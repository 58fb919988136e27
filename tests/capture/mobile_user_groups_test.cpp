/*
 * Runs the initial loads of mobile user groups and of their permissions against an ERP filled with
 * edge-case groups, then reads what they left in the local sync queue. The fixture adds its groups
 * to the seeded ones, and the tests compare payload, checksum and log text exactly. Each load is
 * run again on unchanged data to show that equal checksums hold a record back, then after one ERP
 * change to show that the changed group alone is queued. A wrapper around the ERP connection makes
 * chosen results fail after their last row, which must leave the queue empty.
 */
#include "capture/readers/mobile_user_groups.h"

#include <gtest/gtest.h>

#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

// Beside the seed's GU-VENDAS and GU-GER (granted only routines that do not carry
// over): G1 with two of the six routines (one granted twice) and four grants that
// do not count, G2 without a name, G3 inactive ("S") with one routine, a group
// without code and G4 with a NULL name.
class MobileGroups : public ReaderTest {
 protected:
  // A skip raised in the base SetUp returns from that function only, so it has to be checked here
  // before the ERP is touched.
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
    // The four grants of G1 that do not count fail for one reason each: liberar is 0, tipo is
    // Formulario, objeto is in lower case, liberar is NULL. Counting one of them by mistake would
    // lengthen G1's expected list. G2 and the group without code hold a valid grant, so their
    // absence from the results is due to the missing name or code alone.
    erpExec(R"(
      INSERT INTO grupo_usuario (id, codigo_geral, descricao, inativo) VALUES (10, 'G1', 'GRUPO UM', NULL),
        (11, 'G2', '', NULL), (12, 'G3', 'GRUPO TRES', 'S'), (13, NULL, 'SEM CODIGO', NULL), (14, 'G4', NULL, '0');
      INSERT INTO grupo_usuario_permissao (grupo_usuario_id, objeto, tipo, liberar) VALUES
        (10, 'LIBVENSEMEST', 'Rotina', b'1'), (10, 'ALTTABPRECO', 'Rotina', b'1'), (10, 'ALTTABPRECO', 'Rotina', b'1'),
        (10, 'LIBLIMCREDEXC', 'Rotina', b'0'), (10, 'LIBVENCLIINAD', 'Formulario', b'1'),
        (10, 'altvalorprodvendadesc', 'Rotina', b'1'), (10, 'LIBVENCLIINAD', 'Rotina', NULL),
        (11, 'ALTTABPRECO', 'Rotina', b'1'), (12, 'ALTVALORPRODVENDAACRESC', 'Rotina', b'1'),
        (13, 'ALTTABPRECO', 'Rotina', b'1'))");
  }
};

TEST_F(MobileGroups, GroupsWithCodeAndNameAreSentWithTheirActiveFlag) {
  ASSERT_TRUE(queueInitialLoadMobileUserGroups(*env_, "int-1", *erp_));
  auto rows = latestRows("mobile_user_groups");
  // Seven groups are in the ERP, two seeded and five added. G2 has an empty name, G4 a NULL one
  // and another group no code, which leaves four.
  ASSERT_EQ(rows.size(), 4u);  // GU-VENDAS, GU-GER, G1, G3
  EXPECT_EQ(rows.at("G1").changeType, "INSERT");
  EXPECT_EQ(rows.at("G1").data,
            R"({"active":true,"description":"GRUPO UM","erp_id":"10","external_id":"G1","id":"G1","name":"GRUPO UM"})");
  // The checksum joins code, name and active flag, so a change in one of these makes the group
  // count as changed.
  EXPECT_EQ(rows.at("G1").checksum, "G1:GRUPO UM:true");
  EXPECT_EQ(rows.at("G3").data,
            R"({"active":false,"description":"GRUPO TRES","erp_id":"12","external_id":"G3","id":"G3",)"
            R"("name":"GRUPO TRES"})");
  EXPECT_EQ(rows.at("G3").checksum, "G3:GRUPO TRES:false");
  // Both "S" and "1" mark a group inactive, while the NULL of G1 leaves it active.
  EXPECT_EQ(rows.at("GU-GER").checksum, "GU-GER:GERENTES:false");  // inativo "1"
  auto info = logLines("info");
  ASSERT_EQ(info.size(), 3u);
  // The logged total counts the table's rows before filtering, hence 7 here and 4 in the closing
  // line.
  EXPECT_EQ(info[0], "[mobile_user_groups] Query: SELECT COUNT(*) FROM grupo_usuario | Total: 7");
  EXPECT_EQ(info[1], "[mobile_user_groups] Query: SELECT id, codigo_geral, descricao, inativo FROM grupo_usuario");
  EXPECT_EQ(info[2], "[InitialLoad] mobile_user_groups: 4 registros enfileirados");

  // Unchanged: nothing; a rename queues that group again.
  ASSERT_TRUE(queueInitialLoadMobileUserGroups(*env_, "int-1", *erp_));
  // The count covers what both runs queued, so staying at 4 means that the second run added
  // nothing.
  EXPECT_EQ(queued("mobile_user_groups").size(), 4u);
  erpExec("UPDATE grupo_usuario SET descricao = 'GRUPO 1' WHERE id = 10");
  ASSERT_TRUE(queueInitialLoadMobileUserGroups(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("mobile_user_groups").back().checksum, "G1:GRUPO 1:true");
}

TEST_F(MobileGroups, EachNamedGroupGetsOneRecordOfItsCarriedRights) {
  ASSERT_TRUE(queueInitialLoadMobilePermissions(*env_, "int-1", *erp_));
  auto rows = latestRows("mobile_permissions");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.at("G1").changeType, "INSERT");
  // The codes come out sorted and without repeats, although the grants were inserted in another
  // order and ALTTABPRECO twice. A stable list keeps the checksum from changing when the ERP
  // merely returns its rows in a different order.
  EXPECT_EQ(rows.at("G1").data,
            R"({"external_id":"G1","id":"G1","mobile_user_group_external_id":"G1",)"
            R"("permission_codes":["sales.allow_change_price_table","sales.allow_sell_without_stock"]})");
  EXPECT_EQ(rows.at("G1").checksum, "G1:sales.allow_change_price_table,sales.allow_sell_without_stock");
  EXPECT_EQ(rows.at("G3").checksum, "G3:sales.allow_price_increase");
  EXPECT_EQ(rows.at("GU-VENDAS").data,
            R"({"external_id":"GU-VENDAS","id":"GU-VENDAS","mobile_user_group_external_id":"GU-VENDAS",)"
            R"("permission_codes":[]})");
  // A group without carried rights still gets a record with an empty list, and its checksum ends
  // at the colon. Leaving the record out would not tell the receiver that the group has no rights.
  EXPECT_EQ(rows.at("GU-VENDAS").checksum, "GU-VENDAS:");
  EXPECT_EQ(rows.count("G2"), 0u);
  EXPECT_EQ(logLines("info").back(), "[InitialLoad] mobile_permissions: 4 grupos reenfileirados (total grupos: 4)");

  // Unchanged groups are held back; one more grant queues the longer list.
  ASSERT_TRUE(queueInitialLoadMobilePermissions(*env_, "int-1", *erp_));
  EXPECT_EQ(logLines("info").back(), "[InitialLoad] mobile_permissions: 0 grupos reenfileirados (total grupos: 4)");
  erpExec("INSERT INTO grupo_usuario_permissao (grupo_usuario_id, objeto, tipo, liberar) VALUES "
          "(12, 'LIBLIMCREDEXC', 'Rotina', b'1')");
  ASSERT_TRUE(queueInitialLoadMobilePermissions(*env_, "int-1", *erp_));
  auto all = queued("mobile_permissions");
  // Four records from the first run plus one for G3. The newly granted right sorts ahead of the
  // older one, so the list is not simply appended to.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().checksum, "G3:sales.allow_credit_limit_exceeded,sales.allow_price_increase");
}

// Lets one query's result break off after its rows, as a dropped connection does;
// everything else reaches the real ERP.
class BreakResultOf : public erp::Querier {
 public:
  // The search text is copied, but the real connection is held by reference and must outlive this
  // wrapper.
  BreakResultOf(erp::Querier& real, std::string_view needle) : real_(real), needle_(needle) {}
  Result<std::unique_ptr<erp::Rows>> query(std::string_view sql, const erp::Args& args) override {
    // The real query runs first, and its own failure is passed on unchanged. Only a successful
    // result whose SQL contains the search text gets wrapped.
    auto rows = real_.query(sql, args);
    if (!rows || sql.find(needle_) == std::string_view::npos) return rows;
    return std::unique_ptr<erp::Rows>(std::make_unique<Broken>(std::move(*rows)));
  }
  Result<std::optional<erp::Row>> queryRow(std::string_view sql, const erp::Args& args) override {
    return real_.queryRow(sql, args);
  }
  Result<erp::ExecResult> exec(std::string_view sql, const erp::Args& args) override { return real_.exec(sql, args); }

 private:
  // Rows and columns pass through untouched and next() ends normally; the failure shows only in
  // err(). A reader that stops at the end of the loop without asking err() would take the broken
  // result for a complete one.
  struct Broken : erp::Rows {
    explicit Broken(std::unique_ptr<erp::Rows> r) : inner(std::move(r)) {}
    bool next() override { return inner->next(); }
    const erp::Row& row() const override { return inner->row(); }
    const std::vector<erp::Column>& columns() const override { return inner->columns(); }
    Result<> err() const override { return fail("Lost connection to server during query"); }
    std::unique_ptr<erp::Rows> inner;
  };
  erp::Querier& real_;
  std::string needle_;
};

TEST_F(MobileGroups, ABrokenReadOfEitherResultSendsNoPartialRights) {
  // The two texts break the list of groups and the list of grants in turn. If a cut-off grant list
  // were accepted, groups would be sent with fewer rights than they hold.
  for (std::string_view needle : {"SELECT codigo_geral FROM grupo_usuario", "FROM grupo_usuario_permissao"}) {
    BreakResultOf erp(*erp_, needle);
    auto r = queueInitialLoadMobilePermissions(*env_, "int-1", erp);
    ASSERT_FALSE(r) << needle;
    EXPECT_EQ(r.error().message, "Lost connection to server during query");
    // The queue must be empty, not just short: records built from rows read before the break may
    // not be left behind.
    EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 0) << needle;
  }
  // The load of the groups themselves keeps the same rule.
  BreakResultOf erp(*erp_, "FROM grupo_usuario");
  auto r = queueInitialLoadMobileUserGroups(*env_, "int-1", erp);
  ASSERT_FALSE(r);
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue"), 0);
}

}  // namespace
}  // namespace livanto
