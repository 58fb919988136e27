#include "capture/readers/promotions.h"

#include <gtest/gtest.h>

#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

// Promotions judged by the ERP server's clock: the rows are written relative to
// CURDATE(), CURTIME() and DAYOFWEEK() so the test holds on any day.
//   A   Periodo since 2024, open all day, priority 1      read; items read
//   B   Periodo that ended yesterday                      not read
//   C   DiasFixos on every weekday, priority 2            read; items read
//   13  no code, priority NULL                            read as "13"
//   14  empty code                                        read as "14"; items skipped
//   E   inactive                                          not read
//   F   an unknown period type                            not read
//   H   Periodo whose hours start in an hour              read; items not read
//   T   DiasFixos listing today, inativo NULL             read; items read (not in the count)
//   N   DiasFixos listing only tomorrow                   read; items not read
//   A2  Periodo, priority 1 like A                        read
class Promotions : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
    erpExec(R"(
      DELETE FROM promocao; DELETE FROM promocao_item;
      INSERT INTO produto (id, codigo_geral, descricao) VALUES (50, 'X', 'PRODUTO X'), (51, 'Y', 'PRODUTO Y'),
        (52, 'Z', 'PRODUTO Z');
      INSERT INTO promocao (id, codigo_geral, descricao, tipo_periodo, data_inicial, data_final, hora_inicial,
        hora_final, dias_promocao, prioridade, inativo) VALUES
        (10, 'A', 'PROMO A', 'Periodo', '2024-01-01', NULL, '00:00:00', '23:59:59', NULL, 1, b'0'),
        (11, 'B', 'VENCIDA', 'Periodo', '2020-01-01', CURDATE() - INTERVAL 1 DAY, NULL, NULL, NULL, 1, b'0'),
        (12, 'C', 'TODO DIA', 'DiasFixos', NULL, NULL, NULL, NULL, '1234567', 2, b'0'),
        (13, NULL, 'SEM CODIGO', 'Periodo', NULL, NULL, NULL, NULL, NULL, NULL, b'0'),
        (14, '', 'CODIGO VAZIO', 'Periodo', NULL, NULL, NULL, NULL, NULL, 0, b'0'),
        (15, 'E', 'INATIVA', 'Periodo', NULL, NULL, NULL, NULL, NULL, 1, b'1'),
        (16, 'F', 'OUTRO TIPO', 'Semanal', NULL, NULL, NULL, NULL, '1', 1, b'0'),
        (17, 'H', 'MAIS TARDE', 'Periodo', NULL, NULL, ADDTIME(CURTIME(), '01:00:00'), NULL, NULL, 1, b'0'),
        (18, 'T', 'HOJE', 'DiasFixos', NULL, NULL, NULL, NULL, CAST(DAYOFWEEK(CURDATE()) AS CHAR), 3, NULL),
        (19, 'N', 'AMANHA', 'DiasFixos', NULL, NULL, NULL, NULL, CAST(DAYOFWEEK(CURDATE()) % 7 + 1 AS CHAR), 3,
         b'0'),
        (20, 'A2', 'PROMO A2', 'Periodo', NULL, NULL, NULL, NULL, NULL, 1, b'0');
      INSERT INTO promocao_item (id, promocao_id, produto_id, valor_venda, inativo) VALUES
        (100, 10, 50, 5.5, b'0'),
        (101, 12, 50, 4, b'0'),
        (102, 13, 51, 0, b'0'),
        (103, 10, 51, 3.25, b'0'),
        (104, 13, 52, 7, b'0'),
        (105, 10, 999, 1.5, b'0'),
        (106, 14, 1, 2, b'0'),
        (107, 11, 2, 1, b'0'),
        (108, 17, 3, 1, b'0'),
        (109, 18, 2, 6, NULL),
        (110, 19, 3, 6, b'0'),
        (111, 10, 52, 9, b'1'),
        (112, 10, 1, 2, b'0'),
        (113, 20, 1, 1, b'0'))");
  }
};

TEST_F(Promotions, OnlyPromotionsInForceAreSentWithTheirRules) {
  ASSERT_TRUE(queueInitialLoadPromotions(*env_, "int-1", *erp_));
  EXPECT_EQ(latestIds("promotions"), (std::vector<std::string>{"13", "14", "A", "A2", "C", "H", "N", "T"}));
  auto rows = latestRows("promotions");
  EXPECT_EQ(rows.at("A").changeType, "INSERT");
  EXPECT_EQ(rows.at("A").data,
            R"({"active":true,"description":"PROMO A","end_date":"","end_time":"23:59:59","erp_id":"10",)"
            R"("external_id":"A","id":"A","period_type":"Periodo","priority":1,"start_date":"2024-01-01",)"
            R"("start_time":"00:00:00","weekdays":""})");
  EXPECT_EQ(rows.at("A").checksum, "A:PROMO A:Periodo:2024-01-01::00:00:00:23:59:59::1");
  EXPECT_EQ(rows.at("C").data,
            R"({"active":true,"description":"TODO DIA","end_date":"","end_time":"","erp_id":"12",)"
            R"("external_id":"C","id":"C","period_type":"DiasFixos","priority":2,"start_date":"",)"
            R"("start_time":"","weekdays":"1234567"})");
  EXPECT_EQ(rows.at("C").checksum, "C:TODO DIA:DiasFixos:::::1234567:2");
  EXPECT_EQ(rows.at("13").checksum, "13:SEM CODIGO:Periodo::::::0");
  auto info = logLines("info");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], "[promotions] Total: 11 | Vigentes: 8");
  EXPECT_EQ(info[1], "[promotions] Query: " + promotionsQuery());
  EXPECT_EQ(info[2], "[InitialLoad] promotions: 8 registros enfileirados");
}

TEST_F(Promotions, EachProductGetsTheItemOfItsWinningPromotionInForceNow) {
  ASSERT_TRUE(queueInitialLoadPromotionItems(*env_, "int-1", *erp_));
  // X: A (priority 1) beats C (2). Y: the NULL-priority promotion sorts first but its
  // price is 0, so A takes it. Z: the promotion without code; its A item is inactive.
  // P-AGUA: the empty-code promotion is skipped, then A beats A2 at equal priority
  // by the lower item id. A missing product goes by its id.
  EXPECT_EQ(latestIds("promotion_items"),
            (std::vector<std::string>{"13:Z", "A:999", "A:P-AGUA", "A:X", "A:Y", "T:P-SABAO"}));
  auto rows = latestRows("promotion_items");
  EXPECT_EQ(rows.at("A:X").data,
            R"({"erp_id":100,"external_id":"A:X","period_type":"Periodo","priority":1,)"
            R"("product_external_id":"X","promotion_external_id":"A","promotional_price":5.5})");
  EXPECT_EQ(rows.at("A:X").checksum, "A:X:5.5000:1");
  EXPECT_EQ(rows.at("13:Z").checksum, "13:Z:7.0000:0");
  EXPECT_EQ(rows.at("A:Y").checksum, "A:Y:3.2500:1");
  EXPECT_EQ(rows.at("T:P-SABAO").checksum, "T:P-SABAO:6.0000:3");
  EXPECT_NE(rows.at("A:999").data.find(R"("product_external_id":"999")"), std::string::npos);
  EXPECT_EQ(logLines("info").back(), "[InitialLoad] promotion_items: 6 registros enfileirados");
}

TEST_F(Promotions, UnchangedReadsAreHeldBackAndAPriorityChangeQueuesAgain) {
  ASSERT_TRUE(queueInitialLoadPromotions(*env_, "int-1", *erp_));
  ASSERT_TRUE(queueInitialLoadPromotionItems(*env_, "int-1", *erp_));
  ASSERT_TRUE(queueInitialLoadPromotions(*env_, "int-1", *erp_));
  ASSERT_TRUE(queueInitialLoadPromotionItems(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("promotions").size(), 8u);
  EXPECT_EQ(queued("promotion_items").size(), 6u);
  EXPECT_EQ(logLines("info").back(), "[InitialLoad] promotion_items: 0 registros enfileirados");

  // A drops behind C for X: the item of C is queued under its own id; A's record
  // and its other items change with the priority. Nothing is retracted.
  erpExec("UPDATE promocao SET prioridade = 5 WHERE id = 10");
  ASSERT_TRUE(queueInitialLoadPromotions(*env_, "int-1", *erp_));
  ASSERT_TRUE(queueInitialLoadPromotionItems(*env_, "int-1", *erp_));
  EXPECT_EQ(queued("promotions").size(), 9u);
  EXPECT_EQ(latestRows("promotions").at("A").checksum, "A:PROMO A:Periodo:2024-01-01::00:00:00:23:59:59::5");
  auto items = latestRows("promotion_items");
  EXPECT_EQ(items.at("C:X").checksum, "C:X:4.0000:2");
  EXPECT_EQ(items.at("A2:P-AGUA").checksum, "A2:P-AGUA:1.0000:1");
  EXPECT_EQ(items.at("A:Y").checksum, "A:Y:3.2500:5");
  EXPECT_EQ(items.at("A:X").checksum, "A:X:5.5000:1");  // the old record stays as it was
}

}  // namespace
}  // namespace livanto
