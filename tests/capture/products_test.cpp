#include "capture/readers/products.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::QueuedRow;
using testsupport::ReaderTest;

TEST(ParseNorvixEnum, NamesTrimmedExactlyThenIntegers) {
  struct Case {
    std::optional<std::string> in;
    const EnumCodes* codes;
    std::int64_t code;
    bool found;
  };
  const Case cases[] = {
      {"MargemValorAgregado", &bcStModalityCodes, 5, true},
      {"  MargemValorAgregado \t", &bcStModalityCodes, 5, true},
      {"\u00a0MargemValorAgregado\u00a0", &bcStModalityCodes, 5, true},
      {"\u2003Pauta\u3000", &bcStModalityCodes, 6, true},
      {"\u30004\u2003", &bcStModalityCodes, 4, true},
      {"\u00a0\u3000", &bcStModalityCodes, 0, false},
      {"Margem\u00a0ValorAgregado", &bcStModalityCodes, 0, false},
      {"margemvaloragregado", &bcStModalityCodes, 0, false},
      {"4", &bcStModalityCodes, 4, true},
      {"+4", &bcStModalityCodes, 4, true},
      {"-3", &bcStModalityCodes, -3, true},
      {"+-3", &bcStModalityCodes, 0, false},
      {"4a", &bcStModalityCodes, 0, false},
      {"", &bcStModalityCodes, 0, false},
      {"   ", &bcStModalityCodes, 0, false},
      {std::nullopt, &bcStModalityCodes, 0, false},
      {"NacionalBemCamex", &productOriginCodes, 9, true},
      {"Nacional", &productOriginCodes, 1, true},
      {"Outro", &merchandiseTypeCodes, 12, true},
      {"Servico", &merchandiseTypeCodes, 10, true},
      {"Revenda", &productOriginCodes, 0, false},
  };
  for (const auto& c : cases) {
    auto [code, found] = parseNorvixEnum(c.in.value_or(""), c.in.has_value(), *c.codes);
    EXPECT_EQ(code, c.code) << c.in.value_or("NULL");
    EXPECT_EQ(found, c.found) << c.in.value_or("NULL");
  }
}

class Products : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
  }
  std::map<std::string, QueuedRow> latestByExternalId() {
    std::map<std::string, QueuedRow> out;
    for (auto& r : queued("products")) out[r.externalId] = r;
    return out;
  }
  nlohmann::json record(const QueuedRow& r) { return nlohmann::json::parse(r.data); }
};

TEST_F(Products, InitialLoadWritesTheFullRecordAndChecksum) {
  ASSERT_TRUE(queueInitialLoadProducts(*env_, "int-1", *erp_));
  auto rows = latestByExternalId();
  ASSERT_EQ(rows.size(), 3u);
  const auto& agua = rows.at("P-AGUA");
  EXPECT_EQ(agua.changeType, "INSERT");
  EXPECT_EQ(agua.integrationId, "int-1");
  EXPECT_EQ(agua.data,
            R"({"active":true,"barcode":"7890000000011","bc_st_modality":5,"cash_commission_percent":1,)"
            R"("cest":"0300100","code":"REF1","cost_price":0.8,"cst_cofins_out":"01","cst_pis_out":"01",)"
            R"("description":"AGUA MINERAL 500ML","disallow_discount":false,"erp_id":"1","external_id":"P-AGUA",)"
            R"("hide_in_mobile":false,"id":"P-AGUA","image_guid":"img-prod-1","installment_commission_percent":2,)"
            R"("manufacturer":"FABRICANTE A","max_discount":10,"merchandise_type":1,"min_wholesale_quantity":12,)"
            R"("mva_percent":35.5,"name":"AGUA MINERAL 500ML","ncm":"22011000","not_sellable":false,"price":2.5,)"
            R"("product_group_external_id":"1","product_origin":1,"reserved_stock":0,"stock":15.5,)"
            R"("tax_rule_external_id":"TRIB-17","unit":"UN","wholesale_price":2.2})");
  EXPECT_EQ(agua.checksum,
            "P-AGUA:AGUA MINERAL 500ML:7890000000011:img-prod-1:false:10:false:1:0.0000:TRIB-17:5:35.5000:1:"
            "22011000:0300100:1:1.0000:2.0000:false");
  // "2" as origin reads as the integer 2; NULL enumerations are null in the record, 0 in the checksum.
  auto sabao = record(rows.at("P-SABAO"));
  EXPECT_EQ(sabao["product_origin"], 2);
  EXPECT_TRUE(sabao["bc_st_modality"].is_null());
  EXPECT_EQ(sabao["not_sellable"], true);
  EXPECT_EQ(sabao["disallow_discount"], true);
  EXPECT_EQ(sabao["active"], true);  // inativo '0'
  EXPECT_EQ(rows.at("P-SABAO").checksum,
            "P-SABAO:SABAO EM PO 1KG:::false:0:true:2:1.0000::0:0.0000:2:34022000::0:0.0000:0.0000:true");
  auto velho = record(rows.at("P-VELHO"));
  EXPECT_EQ(velho["active"], false);  // inativo 'S'
  EXPECT_EQ(velho["hide_in_mobile"], true);
  EXPECT_EQ(velho["stock"], 0);  // its one stock row is NULL
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM image_uploads WHERE guid = 'img-prod-1' AND entity = 'produto'"), 1);
  EXPECT_EQ(logLines("info").back(), "[InitialLoad] products: 3 registros enfileirados");
}

TEST_F(Products, EdgeCasesOfEnumerationsStockAndSkips) {
  erpExec(R"(INSERT INTO produto (id, codigo_geral, descricao, modalidade_bc_st, origem, tipo_mercadoria, inativo,
      nao_vendavel, valor_venda) VALUES
    (10, 'P-E1', 'ENUM TRIM', '  MargemValorAgregado  ', 'NacionalBemCamex', 'Outro', NULL, NULL, 1500000),
    (11, 'P-E2', 'ENUM LOWER', 'margemvaloragregado', NULL, 'Servico', 'true', 1, 0.00001),
    (12, 'P-E3', 'ENUM INT', '4', '', NULL, 's', 0, 2.5),
    (13, 'P-SEMDESC', '', NULL, NULL, NULL, NULL, NULL, 1),
    (14, NULL, 'SEM CODIGO', NULL, NULL, NULL, NULL, NULL, 1),
    (15, 'P-QUOTE', 'x', NULL, NULL, NULL, NULL, NULL, 1))");
  erpExec("UPDATE produto SET descricao = CONCAT('Caneta \"azul\" <b> & ', _utf8mb4 0xE280A8) WHERE id = 15");
  erpExec("INSERT INTO produto_estoque_empresa (produto_id, empresa_id, estoque) VALUES (10, 1, 2.5), (10, 2, 3)");
  ASSERT_TRUE(queueInitialLoadProducts(*env_, "int-1", *erp_));
  auto rows = latestByExternalId();
  EXPECT_EQ(rows.count("P-SEMDESC"), 0u);
  EXPECT_EQ(rows.size(), 7u);
  auto e1 = record(rows.at("P-E1"));
  EXPECT_EQ(e1["bc_st_modality"], 5);
  EXPECT_EQ(e1["product_origin"], 9);
  EXPECT_EQ(e1["merchandise_type"], 12);
  EXPECT_EQ(e1["stock"], 5.5);
  EXPECT_NE(rows.at("P-E1").data.find(R"("price":1500000,)"), std::string::npos);
  auto e2 = record(rows.at("P-E2"));
  EXPECT_TRUE(e2["bc_st_modality"].is_null());
  EXPECT_EQ(e2["merchandise_type"], 10);
  EXPECT_EQ(e2["active"], false);
  EXPECT_EQ(e2["not_sellable"], true);
  EXPECT_EQ(rows.at("P-E2").checksum, "P-E2:ENUM LOWER:::false:0:false:11:0.0000::0:0.0000:0:::10:0.0000:0.0000:true");
  auto e3 = record(rows.at("P-E3"));
  EXPECT_EQ(e3["bc_st_modality"], 4);
  EXPECT_TRUE(e3["product_origin"].is_null());
  EXPECT_EQ(e3["active"], false);
  EXPECT_NE(rows.at("P-QUOTE").data.find(R"("name":"Caneta \"azul\" \u003cb\u003e \u0026 \u2028")"),
            std::string::npos)
      << rows.at("P-QUOTE").data;
  auto warns = logLines("warn");
  EXPECT_NE(std::find(warns.begin(), warns.end(), "[QueueInitialLoad] Skipping product without codigo_geral: id=14"),
            warns.end());
  EXPECT_NE(
      std::find(warns.begin(), warns.end(), "[QueueInitialLoad] Skipping product with empty description: external_id=P-SEMDESC"),
      warns.end());
}

TEST_F(Products, APollAfterALoadQueuesOnlyRealChanges) {
  // The change columns were installed a minute before the load.
  erpExec("UPDATE produto SET sync_timestamp = NOW() - INTERVAL 60 SECOND");
  ASSERT_TRUE(queueInitialLoadProducts(*env_, "int-1", *erp_));
  ASSERT_TRUE(queueInitialLoadProducts(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("products").size(), 3u);  // the second load found every version queued

  // The poll reads the same versions the load read, in its own shape: nothing new.
  auto n = pollChangesProducts(*env_, "int-1", *erp_, Since::Zero());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(logLines("info").back(),
            "[PollChanges] products: 3 linha(s) com sync_timestamp > cursor → enfileiradas=0, dedup_checksum=3, "
            "sem_codigo_geral=0, sem_descricao=0");

  // An integration that never loaded gets the poll's own record and checksum.
  n = pollChangesProducts(*env_, "int-2", *erp_, Since::Zero());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 3);
  auto rows = latestByExternalId();
  const auto& agua = rows.at("P-AGUA");
  EXPECT_EQ(agua.changeType, "UPDATE");
  EXPECT_EQ(agua.checksum,
            "P-AGUA:AGUA MINERAL 500ML:7890000000011:2.5:2.2:15.5:true:img-prod-1:false:10:false:1:0.0000:1.0000:"
            "2.0000:false");
  EXPECT_EQ(record(agua).size(), 24u);
  EXPECT_FALSE(record(agua).contains("ncm"));
  EXPECT_EQ(logLines("info").back(),
            "[PollChanges] products: 3 linha(s) com sync_timestamp > cursor → enfileiradas=3, dedup_checksum=0, "
            "sem_codigo_geral=0, sem_descricao=0");

  auto again = pollChangesProducts(*env_, "int-2", *erp_, Since::Zero());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);

  // A price change is queued; a change of ncm alone, which the poll's record
  // does not carry, is held back.
  erpExec("UPDATE produto SET valor_venda = 3.75 WHERE id = 1");
  erpExec("UPDATE produto SET ncm = '99999999' WHERE id = 2");
  erpExec("INSERT INTO produto (id, codigo_geral, descricao) VALUES (20, 'P-SEMDESC', '')");
  clearLog();
  auto changed = pollChangesProducts(*env_, "int-2", *erp_, Since::Zero());
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(record(latestByExternalId().at("P-AGUA"))["price"], 3.75);
  auto warns = logLines("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "[PollChanges] products: pulando produto sem descricao — id=20 external_id=P-SEMDESC");
  EXPECT_EQ(logLines("info").back(),
            "[PollChanges] products: 4 linha(s) com sync_timestamp > cursor → enfileiradas=1, dedup_checksum=2, "
            "sem_codigo_geral=0, sem_descricao=1");
}

// A writer stamps its rows when it writes and commits later: a load that reads
// meanwhile sees the old version, so its read time must not cover the new one.
TEST_F(Products, AChangeCommittedAfterTheLoadReadIsNeverTakenForTheVersionItRead) {
  erpExec("UPDATE produto SET sync_timestamp = NOW() - INTERVAL 60 SECOND");
  auto writer = erp_->begin();
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE((*writer)->exec("UPDATE produto SET valor_venda = 7.5 WHERE id = 1"));
  // The ERP clock moves well past the writer's stamp before the load reads.
  waitUntilReadTimeCovers(*erp_);
  auto readAt = takeReadTime(*erp_);
  ASSERT_TRUE(readAt) << readAt.error().message;
  ASSERT_TRUE(queueInitialLoadProducts(*env_, "int-1", *erp_));
  ASSERT_TRUE((*writer)->commit());

  EXPECT_EQ(record(latestByExternalId().at("P-AGUA"))["price"], 2.5);  // the load saw the old price
  auto n = pollChangesProducts(*env_, "int-1", *erp_, Since::Zero());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(record(latestByExternalId().at("P-AGUA"))["price"], 7.5);
}

// The read time a session holding a transaction open says it must not pass:
// one second before the clock as the transaction wrote its first row.
std::string oneSecondBefore(erp::Querier& session) {
  return session.queryRow("SELECT NOW() - INTERVAL 1 SECOND").value()->text(0).value().substr(0, 19);
}

TEST(ReadTime, IsTwoSecondsBeforeTheClockOrJustBeforeTheOldestOpenTransaction) {
  auto d = testsupport::MariaDBDatabase::Create("rt");
  if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
  auto erp = (*d)->db();
  ASSERT_TRUE((*d)->runSQL("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB"));
  auto clock = [&] { return erp->queryRow("SELECT NOW() - INTERVAL 2 SECOND").value()->text(0).value(); };
  auto quiet = takeReadTime(*erp);
  ASSERT_TRUE(quiet) << quiet.error().message;
  EXPECT_LE(*quiet, clock());
  EXPECT_EQ(quiet->size(), 19u);

  auto open = erp->begin();
  ASSERT_TRUE(open);
  // At most two seconds before the transaction's own (one for the whole seconds
  // of its stamps, one for the monitor's clock lagging behind NOW()).
  const std::string before = (*open)->queryRow("SELECT NOW() - INTERVAL 2 SECOND").value()->text(0).value();
  ASSERT_TRUE((*open)->exec("INSERT INTO t VALUES (1)"));
  const std::string after = oneSecondBefore(**open);
  waitUntilReadTimeCovers(*erp);
  // The transaction's start as listed. Other suites on the same server may hold
  // an older transaction open a while, half a minute and more under the
  // sanitizers (the read time is then before it): readings until it is gone.
  std::string held;
  bool fromTheList = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (int i = 0; !fromTheList && std::chrono::steady_clock::now() < deadline; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t = takeReadTime(*erp);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_LE(*t, after) << "the read time covers a transaction still open";
    held = *t;
    fromTheList = held >= before;
  }
  EXPECT_TRUE(fromTheList) << "never the open transaction's start: " << held << " before " << before;
  (*open)->rollback();
}

// The monitor dates its list by the server's coarse clock, which lags NOW() by up
// to a few milliseconds: a reading taken just after a second began sees the clock
// in the new second and the ages still counted to the old one. The read time must
// stay before the second in which the open transaction began all the same.
TEST(ReadTime, AReadingJustAfterASecondBeganStaysBeforeTheOpenTransaction) {
  auto d = testsupport::MariaDBDatabase::Create("rtb");
  if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
  auto erp = (*d)->db();
  ASSERT_TRUE((*d)->runSQL("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB"));
  // The server's clock; a wait polls it until it reaches a point, within 5 s.
  struct ServerClock {
    long seconds, micros;
  };
  auto clock = [&] {
    auto row = erp->queryRow("SELECT UNIX_TIMESTAMP(NOW(6)), MICROSECOND(NOW(6))").value();
    return ServerClock{std::stol(row->text(0).value()), std::stol(row->text(1).value())};
  };
  auto waitForClock = [&](const std::function<bool(const ServerClock&)>& reached) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!reached(clock()) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  // The writer begins in the middle of a second, so the readings below, each at
  // the start of a later second, find its age counted in whole seconds short.
  waitForClock([](const ServerClock& c) { return c.micros >= 500000 && c.micros < 700000; });
  auto open = erp->begin();
  ASSERT_TRUE(open);
  ASSERT_TRUE((*open)->exec("INSERT INTO t VALUES (1)"));
  const std::string began = oneSecondBefore(**open);  // the writer's second, minus one
  for (int i = 0; i < 6; ++i) {
    const long second = clock().seconds;
    waitForClock([&](const ServerClock& c) { return c.seconds > second; });
    auto t = takeReadTime(*erp);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_LE(*t, began) << "reading " << i << " covers the second in which the open transaction began";
  }
  (*open)->rollback();
}

// InnoDB refills information_schema.innodb_trx only after 100 ms without
// readers: a session that reads it all the time keeps a list from before the
// transaction began, and a read time taken from it would cover the rows that
// transaction commits later.
TEST(ReadTime, AListOfOpenTransactionsKeptStaleByAnotherReaderIsNotTaken) {
  auto d = testsupport::MariaDBDatabase::Create("rts");
  if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
  auto erp = (*d)->db();
  ASSERT_TRUE((*d)->runSQL("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB"));
  // Idle past InnoDB's 100 ms refill rule (a time the server keys on, so no
  // event to wait for), that the monitor's first reading refills the list: it
  // holds no transaction of an earlier test.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::atomic<int> readings{0};
  std::jthread monitor([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      (void)erp->queryRow("SELECT COUNT(*) FROM information_schema.innodb_trx");
      ++readings;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The monitor reads the list over and over before the writer begins.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       readings.load() < 5 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(readings.load(), 5);

  auto open = erp->begin();
  ASSERT_TRUE(open);
  ASSERT_TRUE((*open)->exec("INSERT INTO t VALUES (1)"));
  const std::string after = oneSecondBefore(**open);
  waitUntilReadTimeCovers(*erp);
  auto listed = erp->queryRow("SELECT COUNT(*) FROM information_schema.innodb_trx");
  ASSERT_TRUE(listed && *listed);
  auto held = takeReadTime(*erp);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_LE(*held, after) << "open transactions listed meanwhile: " << (*listed)->text(0).value_or("?");
  monitor.request_stop();
  (*open)->rollback();
}

TEST_F(Products, OneChangePollQueuesTwelveHundredProductsWithTheSameStamp) {
  erpExec("UPDATE produto SET sync_timestamp = '2020-01-01 00:00:00'");
  std::string sql = "INSERT INTO produto (id, codigo_geral, descricao, valor_venda, sync_timestamp) VALUES ";
  for (int i = 0; i < 1200; ++i)
    sql += fmt::format("{}({}, 'B-{}', 'BULK {}', {}, '2026-03-01 10:00:00')", i ? "," : "", 1000 + i, i, i, i);
  erpExec(sql);
  auto n = pollChangesProducts(*env_, "int-1", *erp_, Since{"2026-03-01 09:59:00"});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1200);
  EXPECT_EQ(countLocal("SELECT COUNT(DISTINCT external_id) FROM sync_queue WHERE external_id LIKE 'B-%'"), 1200);
}

}  // namespace
}  // namespace livanto
