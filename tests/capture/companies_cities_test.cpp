// The companies and cities readers (whole-table reads) against the fixture ERP.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/readers/cities.h"
#include "capture/readers/companies.h"
#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::QueuedRow;
using testsupport::ReaderTest;

// Runs both readers on the fixture schema. The tests call the load functions directly, without the
// engine's loader registry, and read back the queue, the image uploads and the log.
class Places : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // A skip in the base SetUp does not end this function, so the schema is not loaded without a
    // database.
    if (IsSkipped()) return;
    loadErpSchema();
  }
  // Keeps one row for each external id. A later row replaces an earlier one, which matters once a
  // changed record has been queued a second time.
  std::map<std::string, QueuedRow> latest(std::string_view entity) {
    std::map<std::string, QueuedRow> out;
    for (auto& r : queued(entity)) out[r.externalId] = r;
    return out;
  }
  static nlohmann::json record(const QueuedRow& r) { return nlohmann::json::parse(r.data); }
};

// A company is inactive exactly when CAST(empresa.inativo AS UNSIGNED) is neither
// NULL nor 0, whatever type the ERP gave the column: a text counts by its leading
// digits after leading blanks, so 'S' and 'true' are active and ' 1' and '1x' are
// not; a negative number casts to a value above 2^63 and is still set.
TEST_F(Places, TheCompanyFlagReadsAsItsUnsignedCastForEveryColumnType) {
  struct Value {
    const char* sql;
    bool active;
  };
  // The cast reads '01' as 1 and '2' as 2, both set, while 'x1' has no leading digits and gives 0.
  // '-1' wraps to 18446744073709551615, which is not 0 either.
  const std::vector<Value> texts = {
      {"'S'", true},   {"'s'", true},   {"'true'", true}, {"'N'", true},   {"''", true},     {"'0'", true},
      {"' 0'", true},  {"'x1'", true},  {"NULL", true},   {"'1'", false},  {"' 1'", false},  {"'1x'", false},
      {"'01'", false}, {"'2'", false},  {"'-1'", false},
  };
  const std::pair<const char*, std::vector<Value>> columns[] = {
      {"BIT(1)", {{"b'1'", false}, {"b'0'", true}, {"NULL", true}}},
      {"INT", {{"1", false}, {"0", true}, {"2", false}, {"-1", false}, {"NULL", true}}},
      {"CHAR(5)", texts},
      {"VARCHAR(5)", texts},
  };
  for (const auto& [type, values] : columns) {
    // The table is emptied before the column changes type, so no old value has to be converted to
    // the new one.
    erpExec("DELETE FROM empresa");
    erpExec(fmt::format("ALTER TABLE empresa MODIFY inativo {} NULL", type));
    std::string rows;
    // The index ties a row to its value: i = 1 gives id 2, code E1 and name EMPRESA 1. The checks
    // below find it again by that code.
    for (std::size_t i = 0; i < values.size(); ++i)
      rows += fmt::format("{}({}, 'E{}', 'EMPRESA {}', {})", i ? ", " : "", i + 1, i, i, values[i].sql);
    erpExec("INSERT INTO empresa (id, codigo_geral, razao_social, inativo) VALUES " + rows);
    { auto l = store_->lease(); l.db().exec("DELETE FROM sync_queue"); }
    // The queue was emptied because the codes repeat for each column type. CHAR and VARCHAR use
    // the same values, so the VARCHAR companies would have equal checksums and be held back.
    auto r = queueInitialLoadCompanies(*env_, "int-1", *erp_);
    ASSERT_TRUE(r) << type << ": " << r.error().message;
    auto queuedRows = latest("companies");
    // Stops here if a company is missing, before at() below would throw for its code.
    ASSERT_EQ(queuedRows.size(), values.size()) << type;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto& row = queuedRows.at(fmt::format("E{}", i));
      EXPECT_EQ(record(row)["active"], values[i].active) << type << " " << values[i].sql;
      // The flag is also part of the checksum, so a company that only changes between active and
      // inactive is queued again.
      EXPECT_NE(row.checksum.find(values[i].active ? ":true:" : ":false:"), std::string::npos) << row.checksum;
    }
  }
}

TEST_F(Places, CompaniesRecordChecksumAndPicture) {
  // Companies 2 and 4 have no usable code, one NULL and one empty, and company 5 has a code but no
  // name.
  erpExec("UPDATE empresa SET codigo_geral = NULL WHERE id = 2");
  erpExec(R"(INSERT INTO empresa (id, codigo_geral, razao_social, inativo) VALUES
    (4, '', 'CODIGO VAZIO', '1'), (5, 'E-SEMNOME', '', NULL))");
  ASSERT_TRUE(queueInitialLoadCompanies(*env_, "int-1", *erp_));
  auto rows = latest("companies");
  // Five companies less the nameless one.
  ASSERT_EQ(rows.size(), 4u);
  const auto& c3 = rows.at("3");
  EXPECT_EQ(c3.changeType, "INSERT");
  EXPECT_EQ(c3.data,
            R"({"active":false,"company_name":"LOJA FECHADA LTDA","default_price_table_external_id":"",)"
            R"("document":"12.345.678/0003-52","erp_id":"3","external_id":"3","id":"3","image_guid":"",)"
            R"("neighborhood":"","number":"","phone":"","state":"AM","state_registration":"","street":"",)"
            R"("trade_name":"Fechada","uf":"AM","zip_code":""})");
  // The empty picture, price table and last part keep their colons; company 1 below shows the same
  // places filled.
  EXPECT_EQ(c3.checksum, "3:LOJA FECHADA LTDA:12.345.678/0003-52:Fechada:false::AM::");
  EXPECT_EQ(rows.at("1").checksum,
            "1:LOJA CENTRO LTDA:12.345.678/0001-90:Loja Centro:true:img-emp-1:AM:TP-VAREJO:0412345");
  // A NULL or empty code travels under the id.
  EXPECT_EQ(record(rows.at("2"))["id"], "2");
  EXPECT_EQ(record(rows.at("2"))["active"], true);  // inativo NULL
  EXPECT_EQ(record(rows.at("4"))["external_id"], "4");
  EXPECT_EQ(record(rows.at("4"))["active"], false);
  // The picture is queued for upload along with the company, under the ERP's table name and not
  // the entity name.
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM image_uploads WHERE guid = 'img-emp-1' AND entity = 'empresa'"), 1);
  EXPECT_EQ(logLines("info").front(), "[companies] Total in empresa table: 5");
  // The counts cover the whole table: 4 queued and 1 without a name make the 5 scanned.
  EXPECT_EQ(logLines("info").back(),
            "[InitialLoad] companies: 4 registros enfileirados (scanned: 5, skip_empty_id: 0, skip_empty_name: 1, "
            "already_queued: 0)");

  // A second read holds every company back, and a held-back company queues no picture.
  erpExec("UPDATE empresa SET razao_social = 'LOJA FECHADA SA' WHERE id = 3");
  { auto l = store_->lease(); l.db().exec("DELETE FROM image_uploads"); }
  // Clears the first load's lines, so that back() below can only find the second load's summary.
  clearLog();
  ASSERT_TRUE(queueInitialLoadCompanies(*env_, "int-1", *erp_));
  // Four rows from the first load and one more for company 3, whose new name changed its checksum.
  EXPECT_EQ(queued("companies").size(), 5u);
  EXPECT_EQ(latest("companies").at("3").checksum, "3:LOJA FECHADA SA:12.345.678/0003-52:Fechada:false::AM::");
  // Company 1 is the one with the picture seen above. It is unchanged and held back, so its
  // upload, deleted above, is not queued again.
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM image_uploads"), 0);
  // One changed, three held back and one without a name add up to the 5 scanned.
  EXPECT_EQ(logLines("info").back(),
            "[InitialLoad] companies: 1 registros enfileirados (scanned: 5, skip_empty_id: 0, skip_empty_name: 1, "
            "already_queued: 3)");
}

TEST_F(Places, CitiesRecordFromTheProbedColumns) {
  ASSERT_TRUE(queueInitialLoadCities(*env_, "int-1", *erp_));
  auto rows = latest("cities");
  ASSERT_EQ(rows.size(), 2u);
  // A city with an IBGE code travels under that code with the prefix "ibge-", not under its ERP
  // id, which stays in erp_id.
  const auto& sp = rows.at("ibge-3550308");
  EXPECT_EQ(sp.changeType, "INSERT");
  EXPECT_EQ(sp.data,
            R"({"active":true,"erp_id":"2","external_id":"ibge-3550308","ibge_code":"3550308",)"
            R"("id":"ibge-3550308","name":"São Paulo","uf":"SP"})");
  EXPECT_EQ(sp.checksum, "ibge-3550308:São Paulo:SP:3550308:true");
  EXPECT_EQ(logLines("info").front(), "[cities] Total in cidade table: 2");
  EXPECT_EQ(logLines("info").back(),
            "[InitialLoad] cities: 2 registros enfileirados (scanned: 2, skip_empty_id: 0, skip_empty_name: 0)");
  // A held-back city is counted nowhere.
  clearLog();
  ASSERT_TRUE(queueInitialLoadCities(*env_, "int-1", *erp_));
  // Both cities are scanned and none is queued. Unlike the companies' line, this one has no count
  // for rows already queued.
  EXPECT_EQ(logLines("info").back(),
            "[InitialLoad] cities: 0 registros enfileirados (scanned: 2, skip_empty_id: 0, skip_empty_name: 0)");
}

TEST_F(Places, CitiesTrimTheirTextsAndFallBackWithoutColumns) {
  // Widens the column so that it can hold the padded '  am ' below.
  erpExec("ALTER TABLE cidade MODIFY uf VARCHAR(10) NULL");
  // City 3 has only a codigo_geral, city 4 has neither code, and city 5 has a code but a name of
  // blanks.
  erpExec(R"(INSERT INTO cidade (id, nome, uf, codigo_ibge, cidade_estado_id, inativo, codigo_geral) VALUES
    (3, '  Parintins ', '  am ', NULL, 1, 'S', 'CID-PIN'), (4, 'Sem Codigo', 'AM', '', NULL, NULL, ''),
    (5, '   ', 'AM', '1300000', NULL, NULL, NULL))");
  ASSERT_TRUE(queueInitialLoadCities(*env_, "int-1", *erp_));
  auto rows = latest("cities");
  auto pin = record(rows.at("CID-PIN"));
  EXPECT_EQ(pin["name"], "Parintins");
  // The record's state is trimmed and put in capitals, while the checksum below keeps the stored '
  // am '.
  EXPECT_EQ(pin["uf"], "AM");
  EXPECT_EQ(pin["ibge_code"], "");
  // The city flag takes 'S' as inactive, whereas the company flag reads 'S' as active. The two
  // readers do not share one rule.
  EXPECT_EQ(pin["active"], false);
  EXPECT_EQ(rows.at("CID-PIN").checksum, "CID-PIN:Parintins:  am ::false");
  EXPECT_EQ(record(rows.at("4"))["erp_id"], "4");  // empty code: the id
  EXPECT_EQ(rows.count("ibge-1300000"), 0u);        // a name of blanks
  // Two fixture cities and three new ones are scanned, and the one with a blank name is left out.
  EXPECT_EQ(logLines("info").back(),
            "[InitialLoad] cities: 4 registros enfileirados (scanned: 5, skip_empty_id: 0, skip_empty_name: 1)");

  // Without uf the state comes from `estado`; without either it is empty; without the
  // code columns the id is the external id.
  struct Variant {
    const char* drop;
    const char* externalId;
    const char* uf;
  };
  // The drops add up, so the order matters: the second variant has lost uf as well, and the third
  // has none of the columns named here.
  const Variant variants[] = {
      {"ALTER TABLE cidade DROP COLUMN uf", "ibge-1302603", "AM"},
      {"ALTER TABLE cidade DROP COLUMN cidade_estado_id", "ibge-1302603", ""},
      {"ALTER TABLE cidade DROP COLUMN codigo_ibge, DROP COLUMN codigo_geral, DROP COLUMN inativo", "1", ""},
  };
  for (const auto& v : variants) {
    erpExec(v.drop);
    { auto l = store_->lease(); l.db().exec("DELETE FROM sync_queue"); }
    // The queue was emptied so that the row found below comes from this load. The first variant
    // gives the same state as before, so its checksum could match an older row and hold the city
    // back.
    ASSERT_TRUE(queueInitialLoadCities(*env_, "int-1", *erp_)) << v.drop;
    auto manaus = latest("cities");
    // Stops before at() below would throw, and names the ALTER that lost the city.
    ASSERT_TRUE(manaus.count(v.externalId)) << v.drop;
    EXPECT_EQ(record(manaus.at(v.externalId))["uf"], v.uf) << v.drop;
    EXPECT_EQ(record(manaus.at(v.externalId))["active"], true) << v.drop;
  }
}

// The no-break space, the em space and the ideographic space around a code or a
// name are white space like the ASCII blanks.
TEST_F(Places, CitiesTrimUnicodeWhiteSpaceAroundCodesAndNames) {
  // Widens the column, since the padded state below is four characters long.
  erpExec("ALTER TABLE cidade MODIFY uf VARCHAR(10) NULL");
  erpExec(
      "INSERT INTO cidade (id, nome, uf, codigo_ibge, codigo_geral) VALUES"
      " (3, '\u00a0Belém\u00a0', '\u3000pa\u2003', '\u20031501402\u00a0', 'CID-BEL'),"
      " (4, '\u3000Ananindeua\u2003', 'PA', '\u00a0\u3000', 'CID-ANA'),"
      " (5, '\u00a0\u2003\u3000', 'PA', '1500107', 'CID-VAZIA')");
  // City 3 has padding around its code, name and state; city 4 has a code made only of white
  // space, and city 5 such a name.
  ASSERT_TRUE(queueInitialLoadCities(*env_, "int-1", *erp_));
  auto rows = latest("cities");
  ASSERT_TRUE(rows.count("ibge-1501402"));
  const auto& belem = rows.at("ibge-1501402");
  EXPECT_EQ(belem.data,
            R"({"active":true,"erp_id":"3","external_id":"ibge-1501402","ibge_code":"1501402",)"
            R"("id":"ibge-1501402","name":"Belém","uf":"PA"})");
  // The checksum keeps the uf as stored.
  EXPECT_EQ(belem.checksum, "ibge-1501402:Belém:\u3000pa\u2003:1501402:true");
  // A code of white space only is no code: the city travels under its codigo_geral.
  ASSERT_TRUE(rows.count("CID-ANA"));
  // The name is trimmed at both ends even though the two sides hold different kinds of space.
  EXPECT_EQ(record(rows.at("CID-ANA"))["name"], "Ananindeua");
  EXPECT_EQ(record(rows.at("CID-ANA"))["ibge_code"], "");
  EXPECT_EQ(rows.count("ibge-1500107"), 0u);  // a name of white space only
  EXPECT_EQ(logLines("info").back(),
            "[InitialLoad] cities: 4 registros enfileirados (scanned: 5, skip_empty_id: 0, skip_empty_name: 1)");
}

TEST_F(Places, CitiesSharingAnExternalIdAreQueuedOnceForTheLowestId) {
  // Both new cities end up with Manaus's external id: 7 by the same IBGE code once its trailing
  // blank is trimmed, and 8 because its codigo_geral already reads "ibge-1302603".
  erpExec(R"(INSERT INTO cidade (id, nome, uf, codigo_ibge, codigo_geral) VALUES
    (7, 'Manaus Repetida', 'AM', '1302603 ', 'CID-7'), (8, 'Codigo Igual', 'AM', NULL, 'ibge-1302603'))");
  ASSERT_TRUE(queueInitialLoadCities(*env_, "int-1", *erp_));
  auto rows = queued("cities");
  // Four cities in the table but two external ids, Manaus and São Paulo.
  ASSERT_EQ(rows.size(), 2u);
  auto manaus = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.externalId == "ibge-1302603"; });
  ASSERT_NE(manaus, rows.end());
  EXPECT_EQ(record(*manaus)["erp_id"], "1");
  auto warns = logLines("warn");
  // One warning covers the whole group and names the city kept and those ignored.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "[cities] external_id ibge-1302603 repetido: enfileirada a cidade id=1, ignoradas ids=7,8");
  // The next full pull holds the one queued row back instead of queuing the others.
  ASSERT_TRUE(queueInitialLoadCities(*env_, "int-1", *erp_));
  // The lowest id wins again with the same checksum. If another city of the group could win, its
  // different name would queue a new row at each load.
  EXPECT_EQ(queued("cities").size(), 2u);
}

TEST_F(Places, WithoutACityTableEveryCallWarnsAndSucceeds) {
  erpExec("DROP TABLE cidade");
  // Two calls, to show that the missing table is reported again each time and does not turn into
  // an error.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(queueInitialLoadCities(*env_, "int-1", *erp_));
  auto warns = logLines("warn");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[1], "[cities] tabela `cidade` não existe no Norvix — sync de cidades desabilitada");
  // No entity is named here, so the check covers the whole queue.
  EXPECT_TRUE(queued().empty());
  // The companies query also needs the price table. Dropping it makes the query fail, and this
  // reader returns the failure, where the cities reader warns and succeeds.
  erpExec("DROP TABLE tabela_preco");
  auto c = queueInitialLoadCompanies(*env_, "int-1", *erp_);
  ASSERT_FALSE(c);
  // Only the prefix is compared, since the rest of the message comes from the failed query.
  EXPECT_TRUE(c.error().message.starts_with("failed to query empresa: ")) << c.error().message;
}

}  // namespace
}  // namespace livanto
