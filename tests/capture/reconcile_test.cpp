// The reconciliation snapshot's read of the ERP and the automatic loop, with a
// real MariaDB ERP and the central-service fake: a read that breaks off sends
// nothing, the settings as tables, the loop's delays and its three outcome lines.
#include "capture/reconcile.h"

#include <gtest/gtest.h>

#include "support/manual_ticker.h"
#include "support/reconcile_env.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;

TEST(ReconcileSettings, SwitchAndBufferHoursFallBackAsDocumented) {
  struct SwitchCase {
    std::optional<std::string> value;
    bool on;
  };
  for (const auto& c : std::vector<SwitchCase>{
           {std::nullopt, true}, {" OFF ", false}, {"False", false}, {"no", false}, {"0", false}, {"disabled", true}})
    EXPECT_EQ(autoReconcileEnabled(c.value), c.on) << c.value.value_or("<unset>");

  struct HoursCase {
    std::optional<std::string> value;
    std::int64_t hours;
  };
  for (const auto& c : std::vector<HoursCase>{{std::nullopt, 24},
                                              {"-1", 24},
                                              {"abc", 24},
                                              {" 12", 24},
                                              {"12 ", 24},
                                              {"", 24},
                                              {"1.5", 24},
                                              {"99999999999999999999", 24},
                                              {"0", 0},
                                              {"12", 12},
                                              {"+6", 6}})
    EXPECT_EQ(reconcileBufferHours(c.value), c.hours) << c.value.value_or("<unset>");
}

using ReconcileSnapshot = testsupport::ReconcileEnv;

// A read that fails after some rows arrived must not send the rows it has: every
// order left out would count as deleted at the central service.
TEST_F(ReconcileSnapshot, AReadThatBreaksOffMidStreamSendsNothing) {
  erpExec("DROP TABLE orcamento");
  erpExec("CREATE TABLE orcamento_src (id INT NOT NULL PRIMARY KEY, code VARCHAR(64) NOT NULL)");
  erpExec("INSERT INTO orcamento_src (id, code) SELECT seq, CONCAT('ORC-', seq) FROM seq_1_to_20000");
  // The view raises an error when it reaches the 15,000th order, after thousands
  // of rows were streamed to the agent.
  erpExec(
      "CREATE FUNCTION checked_code(i INT, c VARCHAR(64)) RETURNS VARCHAR(64) DETERMINISTIC "
      "BEGIN IF i = 15000 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'disk read failed'; END IF; RETURN c; END");
  erpExec("CREATE VIEW orcamento AS SELECT id, checked_code(id, code) AS codigo_geral FROM orcamento_src");
  central.always("POST", testsupport::kSnapshotPath, FakeReply::json(200, json::object()));

  auto r = reconciler->runReconcileSnapshot("int-1", "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 500);
  EXPECT_TRUE(r.error().message.starts_with("Falha ao ler orçamentos: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("disk read failed"), std::string::npos) << r.error().message;
  EXPECT_EQ(central.count("POST", testsupport::kSnapshotPath), 0u);
}

class AutoReconcile : public testsupport::ReconcileEnv {
 protected:
  void SetUp() override {
    ReconcileEnv::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    addOrders({"ORC-1", "ORC-2"});
    // A second active integration that is not paired, and an inactive one.
    auto l = ts.store().lease();
    l.db().exec(
        "INSERT INTO integrations (id, name, connection_id, server_url, status, created_at) VALUES "
        "('int-2', 'filial', 'conn-1', 'http://central2', 'active', datetime('now', '-1 day')), "
        "('int-3', 'velha', 'conn-1', 'http://central3', 'inactive', datetime('now', '-2 days'))");
  }
  std::unique_ptr<ReconcileDispatcher> make(std::map<std::string, std::string, std::less<>> settings = {}) {
    return std::make_unique<ReconcileDispatcher>(ReconcileDispatcherDeps{.log = ts.logger(),
                                                                         .reconciler = *reconciler,
                                                                         .settings = fixedSettings(std::move(settings)),
                                                                         .firstDelay = first_,
                                                                         .ticker = every_});
  }
  std::shared_ptr<testing::ManualTicker> first_ = std::make_shared<testing::ManualTicker>();
  std::shared_ptr<testing::ManualTicker> every_ = std::make_shared<testing::ManualTicker>();
};

TEST_F(AutoReconcile, TheFirstPassComesAfterItsDelayAndTheNextOnTheTicker) {
  central.always("POST", testsupport::kSnapshotPath, FakeReply::json(200, {{"batch_id", 1}}));
  auto d = make();
  d->Start();
  ASSERT_TRUE(first_->waitForWaits(1));
  EXPECT_TRUE(ts.logged("[auto-reconcile] ativo — intervalo=6h0m0s buffer=24h (primeira execução em 10m0s)"));
  EXPECT_EQ(central.count("POST", testsupport::kSnapshotPath), 0u);

  first_->fire();
  ASSERT_TRUE(every_->waitForWaits(1));
  auto sent = central.requests("POST", testsupport::kSnapshotPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"buffer_hours":24,"existing_external_ids":["ORC-1","ORC-2"],"type":"deleted_orders"})");
  EXPECT_TRUE(ts.logged(
      "[auto-reconcile] integration=int-1 snapshot enviado (status=200) — lote pendente aguarda aprovação de "
      "super_admin"));
  // The unpaired integration fails on its own; the inactive one is never tried.
  EXPECT_TRUE(ts.logged(
      "[auto-reconcile] integration=int-2 falhou (status=400): Worker não pareado com a API central para esta "
      "integração"));
  EXPECT_EQ(ts.logText().find("integration=int-3"), std::string::npos);

  every_->fire();
  ASSERT_TRUE(every_->waitForWaits(2));
  EXPECT_EQ(central.count("POST", testsupport::kSnapshotPath), 2u);
}

TEST_F(AutoReconcile, ARefusingAnswerIsLoggedWithTheStartOfItsBody) {
  const std::string body = "{\"e\":\"" + std::string(1000 - 8, 'z') + "\"}";
  ASSERT_EQ(body.size(), 1000u);
  central.always("POST", testsupport::kSnapshotPath, FakeReply::text(500, body, "application/json"));
  make({{"SYNC_RECONCILE_BUFFER_HOURS", "0"}})->runOnce();
  EXPECT_TRUE(ts.logged("[auto-reconcile] integration=int-1 API central respondeu 500: " + body.substr(0, 300) + "…"));
  EXPECT_EQ(central.requests("POST", testsupport::kSnapshotPath).at(0).json().at("buffer_hours"), 0);
}

TEST_F(AutoReconcile, SwitchedOffItWarnsAndNeverRuns) {
  auto d = make({{"SYNC_AUTO_RECONCILE", " OFF "}});
  d->Start();
  EXPECT_TRUE(ts.logged(
      "[auto-reconcile] DESLIGADO via SYNC_AUTO_RECONCILE — vendas cujo orçamento foi excluído no Norvix sem "
      "tombstone entregue vão continuar segurando estoque até alguém rodar a reconciliação manual no painel"));
  // Start made no thread: nothing will ever wait on the delay.
  EXPECT_FALSE(first_->waitForWaits(1, 0ms));
}

}  // namespace
}  // namespace livanto
