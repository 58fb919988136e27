#include "capture/poll_changes.h"
#include "capture/readers/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "capture/entity_types.h"
#include "capture/locked_tables.h"
#include "capture/readers/products.h"
#include "store/store.h"
#include "store/store_fault_log.h"
#include "support/reader_harness.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;

// The tables a statement reads, as the tick's lock guard names them to probe and
// to refuse: every word after FROM or JOIN, never a word inside a literal.
TEST(TablesReadBy, NamesEachTableAfterFromOrJoinOnce) {
  struct Case {
    const char* sql;
    std::vector<std::string> tables;
  };
  // Names come out in order of first appearance, without schema, backticks or alias, and once
  // each: pessoa is joined twice but listed once, and a subquery in the select list puts its table
  // ahead of the outer one. STRAIGHT_JOIN must not pass for JOIN, or o.id would be taken for a
  // table; DUAL names none.
  const Case cases[] = {
      {"SELECT COUNT(*) FROM tributo", {"tributo"}},
      {"SELECT p.id FROM produto p LEFT JOIN produto_grupo grupo ON grupo.id = p.grupo_id "
       "LEFT JOIN unidade ON unidade.id = p.unidade_id",
       {"produto", "produto_grupo", "unidade"}},
      {"SELECT STRAIGHT_JOIN o.id FROM orcamento o LEFT JOIN pessoa cli ON cli.id = o.cliente_id "
       "LEFT JOIN pessoa ven ON ven.id = o.vendedor_id",
       {"orcamento", "pessoa"}},
      {"select x, (SELECT SUM(e) FROM produto_estoque_empresa pee WHERE pee.produto_id = p.id) from `produto` p",
       {"produto_estoque_empresa", "produto"}},
      {"SELECT 1 FROM erp.`titulo` t JOIN (SELECT orcamento_id FROM nota_fiscal) nf ON 1", {"titulo", "nota_fiscal"}},
      {"SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'from pessoa'", {"tables"}},
      {"SELECT STRAIGHT_JOIN tpi.id FROM tabela_preco_item tpi JOIN tabela_preco tp FORCE INDEX (PRIMARY) ON "
       "tp.id = tpi.tabela_preco_id JOIN produto p ON p.id = tpi.produto_id",
       {"tabela_preco_item", "tabela_preco", "produto"}},
      {"SELECT 'it''s' FROM DUAL", {}},
      {"SET SESSION lock_wait_timeout = 1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tablesReadBy(c.sql), c.tables) << c.sql;
}
using testsupport::ReaderTest;

class PollTick : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
    PollChecks checks;
    // Stands in for the trigger check: it counts its calls and fails on demand.
    checks.deletionTriggerHealth = [this](erp::DB&) -> Result<> {
      ++healthChecks_;
      if (failHealth_) return fail("trigger trg_x ausente");
      return {};
    };
    // The poller reads this clock, so a test moves time by adding to now_.
    poller_ = std::make_unique<ChangePoller>(*engine_, *env_, checks, [this] { return now_; });
  }
  // A step that stands in for a reader: queues `n` rows of its entity, or fails.
  PollStepFn queues(std::string entity, int n) {
    // Writes straight to the queue with ids 0 to n-1 and no duplicate check, so running it again
    // adds n more rows. It also notes the cursor it was given and its place in the run.
    return [this, entity, n](std::string_view integrationId, erp::DB&, const Since& c) -> Result<std::int64_t> {
      seenCursors_.push_back(c.text);
      order_.push_back(entity);
      auto lease = store_->lease();
      for (int i = 0; i < n; ++i) {
        SQLite::Statement q(lease.db(),
                            "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, "
                            "checksum) VALUES (?, ?, ?, 'UPDATE', '{}', 'c')");
        q.bind(1, std::string(integrationId));
        q.bind(2, entity);
        q.bind(3, std::to_string(i));
        q.exec();
      }
      return n;
    };
  }
  PollStepFn fails(std::string entity) {
    return [this, entity](std::string_view, erp::DB&, const Since&) -> Result<std::int64_t> {
      order_.push_back(entity);
      return fail("failed to query receber: Table 'receber' doesn't exist");
    };
  }
  bool logged(std::string_view line) {
    auto l = logLines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  std::unique_ptr<ChangePoller> poller_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  int healthChecks_ = 0;
  bool failHealth_ = false;
  std::vector<std::string> order_;
  std::vector<std::string> seenCursors_;
};

TEST_F(PollTick, TheTableHasTwentySevenStepsInOrder) {
  const auto& s = poller_->pollSteps();
  // 26 entity types plus the deletion drain, which comes last at index 26. A new entity type
  // changes this count.
  ASSERT_EQ(s.size(), 27u);
  // One step per entity type in tick order, then the deletion drain.
  const auto tick = entityTypeNames(EntityOrder::Tick);
  for (std::size_t i = 0; i < tick.size(); ++i) EXPECT_EQ(s[i].name, tick[i]) << "step " << i;
  const auto modeOf = [&](std::string_view name) -> std::optional<PollMode> {
    const auto it = std::find_if(s.begin(), s.end(), [&](const PollStep& x) { return x.name == name; });
    if (it == s.end()) return std::nullopt;
    return it->mode;
  };
  EXPECT_EQ(modeOf("product_groups"), PollMode::WholeTable);
  EXPECT_EQ(modeOf("orders"), PollMode::CursorDelta);
  EXPECT_EQ(s[26].name, "quarn_deletions");
  EXPECT_EQ(s[26].mode, PollMode::DeletionDrain);
  // Cursor steps are the ones whose failure holds the cursor back, so changing a step's mode
  // changes what its failure means for the tick.
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](auto& x) { return x.mode == PollMode::CursorDelta; }), 7);
  // Step names are case-sensitive, and an unknown one is refused, not added.
  EXPECT_FALSE(poller_->SetStep("Orders", queues("orders", 1)));
}

TEST_F(PollTick, StepsRunInTableOrderAndTheSummaryListsThePositiveOnes) {
  // The order of these calls has no effect: customers runs first and orders last, as in the table.
  // cities runs but queues 0, so the summary leaves it out, and 3 + 0 + 1 gives the total 4.
  poller_->SetStep("orders", queues("orders", 1));
  poller_->SetStep("customers", queues("customers", 3));
  poller_->SetStep("cities", queues("cities", 0));
  auto out = poller_->PollChanges("int-1", *erp_, Since{"2026-03-01 10:00:00"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->total, 4);
  EXPECT_EQ(order_, (std::vector<std::string>{"customers", "cities", "orders"}));
  EXPECT_EQ(seenCursors_[0], "2026-03-01 10:00:00");
  EXPECT_TRUE(logged("[PollChanges] int-1: tick iniciado, cursor=2026-03-01 10:00:00"));
  EXPECT_TRUE(logged("[PollChanges] int-1: 4 mudança(s) enfileirada(s) — customers=3, orders=1"));
}

TEST_F(PollTick, NothingQueuedAndTheZeroCursor) {
  auto out = poller_->PollChanges("int-1", *erp_, Since::Zero());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->total, 0);
  EXPECT_TRUE(logged("[PollChanges] int-1: tick iniciado, cursor=(zero — primeira passada)"));
  EXPECT_TRUE(logged("[PollChanges] int-1: nenhuma mudança nesta passada"));
}

TEST_F(PollTick, AFailingStepIsLoggedAndTheOthersStillRun) {
  poller_->SetStep("customers", queues("customers", 2));
  poller_->SetStep("accounts_receivable", fails("accounts_receivable"));
  poller_->SetStep("orders", queues("orders", 1));
  auto out = poller_->PollChanges("int-1", *erp_, Since::Zero());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->total, 3);
  // False tells the caller not to move the cursor: changes the failed step did not read would
  // otherwise fall behind it.
  EXPECT_FALSE(out->cursorStepsSucceeded);
  EXPECT_EQ(out->failedSteps, (std::vector<std::string>{"accounts_receivable"}));
  EXPECT_TRUE(logged(
      "[PollChanges] int-1: erro ao pollar accounts_receivable: failed to query receber: Table 'receber' doesn't "
      "exist"));
}

// A full disk fails every step that writes, at every tick: one line a minute
// says so, with the rows the readers counted, never a line per step.
TEST_F(PollTick, AFullStoreIsToldOnceAMinuteNotOnceAStep) {
  int rows = 0;
  auto full = [&](std::string entity) -> PollStepFn {
    return [&, entity](std::string_view, erp::DB&, const Since&) -> Result<std::int64_t> {
      order_.push_back(entity);
      poller_->storeFaults().addRows(250);  // as the reader frame counts the rows its rollback took back
      rows += 250;
      // kErrStoreUnavailable marks the failure as the store's and not the step's, which is what
      // takes it to the once-a-minute line instead of a line per step.
      return fail(wrap("failed to commit tx", Error("database or disk is full", std::string(kErrStoreUnavailable))));
    };
  };
  poller_->SetStep("customers", queues("customers", 2));
  poller_->SetStep("products", full("products"));
  poller_->SetStep("accounts_receivable", full("accounts_receivable"));
  // Two failures a tick make 8 in all. The first line tells 1, the line at 60 s tells 4, and the
  // last 3, one at 60 s and two at 90 s, are still untold when the loop ends.
  for (int tick = 0; tick < 4; ++tick) {  // at 0, 30, 60 and 90 s
    auto out = poller_->PollChanges("int-1", *erp_, Since::Zero());
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->cursorStepsSucceeded);
    EXPECT_EQ(out->failedSteps, (std::vector<std::string>{"products", "accounts_receivable"}));
    now_ += 30s;
  }
  const auto lines = logLines("error");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "[CDC] falha do armazenamento local: int-1: products: failed to commit tx: database or disk is full — 1 "
            "falha(s), 250 linha(s) atingida(s); o trabalho recomeça sozinho quando o armazenamento voltar a gravar");
  // At 60 s: the failures since the first line (the first tick's second step, both
  // of 30 s, and this one) with their rows; the rest wait for the next line.
  EXPECT_EQ(lines[1],
            "[CDC] falha do armazenamento local continua: int-1: products: failed to commit tx: database or disk is "
            "full — 4 falha(s), 1000 linha(s) atingida(s) desde a última mensagem");
  EXPECT_EQ(rows, 8 * 250);
  // The customers step keeps working beside the failing ones: 2 rows in each of 4 ticks.
  EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'customers'"), 8);
}

TEST_F(PollTick, AFailedFullReReadKeepsTheCursorMovable) {
  // A whole-table step reads everything again at a later tick, so nothing is lost if the cursor
  // moves on after this failure. Compare accounts_receivable above, which reads by cursor.
  poller_->SetStep("promotions", fails("promotions"));
  auto out = poller_->PollChanges("int-1", *erp_, Since::Zero());
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->cursorStepsSucceeded);
}

TEST_F(PollTick, EmptyIdAndUnmetPrerequisiteStopBeforeAnyStep) {
  poller_->SetStep("customers", queues("customers", 1));
  auto empty = poller_->PollChanges("", *erp_, Since::Zero());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "PollChanges: integrationID é obrigatório");
  EXPECT_TRUE(logLines().empty());

  // An empty stock table aborts the tick as a missing one does, with a different message. The
  // counters show that neither the health check nor a step runs after it.
  erpExec("DELETE FROM produto_estoque_empresa");
  auto r = poller_->PollChanges("int-1", *erp_, Since::Zero());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("PRE_REQ_FALHOU: `produto_estoque_empresa` está vazia."));
  EXPECT_TRUE(logged("[PollChanges] int-1: pré-requisito violado — tick abortado: " + r.error().message));
  EXPECT_EQ(healthChecks_, 0);
  EXPECT_TRUE(order_.empty());

  erpExec("DROP TABLE produto_estoque_empresa");
  r = poller_->PollChanges("int-1", *erp_, Since::Zero());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("PRE_REQ_FALHOU: tabela `produto_estoque_empresa` não existe"));
}

TEST_F(PollTick, TheDeletionTriggerHealthCheckRunsHourly) {
  // The failure is logged and no more; the tick goes on and succeeds.
  failHealth_ = true;
  ASSERT_TRUE(poller_->PollChanges("int-1", *erp_, Since::Zero()));
  EXPECT_EQ(healthChecks_, 1);
  EXPECT_TRUE(logged("[PollChanges] int-1: trigger health check falhou: trigger trg_x ausente"));
  // A failed check uses up the hour as well, so at 59 minutes there is no retry. At exactly 60
  // minutes it is due again: int-1 is checked at 0 and 60, int-2 at 59, which makes 3.
  now_ += 59min;
  ASSERT_TRUE(poller_->PollChanges("int-1", *erp_, Since::Zero()));
  EXPECT_EQ(healthChecks_, 1);
  ASSERT_TRUE(poller_->PollChanges("int-2", *erp_, Since::Zero()));  // another integration has its own hour
  EXPECT_EQ(healthChecks_, 2);
  now_ += 1min;
  ASSERT_TRUE(poller_->PollChanges("int-1", *erp_, Since::Zero()));
  EXPECT_EQ(healthChecks_, 3);
}

TEST_F(PollTick, FullReReadWaitsForPendingRowsOfTheSameIntegration) {
  int loads = 0;
  // The insert leaves the status to the column's default, which the held-back pull below shows to
  // be pending.
  InitialLoader loader = [&](erp::DB&, const std::string& integrationId, const QueueContext&) -> Result<> {
    ++loads;
    auto lease = store_->lease();
    SQLite::Statement q(lease.db(),
                        "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data) "
                        "VALUES (?, 'promotions', 'PR1', 'INSERT', '{}')");
    q.bind(1, integrationId);
    q.exec();
    return {};
  };
  // The count of a full re-read is how much the queue grew, after minus before, since the loader
  // returns no number: here 1 - 0 = 1.
  ASSERT_TRUE(poller_->SetFullReRead("promotions", loader));
  auto first = poller_->PollChanges("int-1", *erp_, Since::Zero());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->total, 1);
  EXPECT_TRUE(logged("[PollChanges] promotions: full-pull executado, fila=1 (antes=0, depois=1), delta=1"));

  // One pending row holds the re-read back; another integration is not held back.
  auto held = poller_->pollFullEntity("int-1", *erp_, "promotions", loader);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, 0);
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(logged("[PollChanges] promotions: full-pull pulado (fila tem 1 item(ns) pending — aguardando esvaziar)"));
  ASSERT_TRUE(poller_->pollFullEntity("int-2", *erp_, "promotions", loader));
  EXPECT_EQ(loads, 2);

  // Rows in "error" do not hold it back; a shrinking queue reports 0, never negative.
  {
    // The lease ends with the braces, before the next pull, whose loader takes its own.
    auto lease = store_->lease();
    lease.db().exec("UPDATE sync_queue SET status = 'error'");
  }
  InitialLoader purging = [&](erp::DB&, const std::string&, const QueueContext&) -> Result<> {
    auto lease = store_->lease();
    lease.db().exec("DELETE FROM sync_queue WHERE entity_type = 'promotions' AND integration_id = 'int-1'");
    return {};
  };
  // The row in error still counts in antes=1 although it does not hold the pull back; after the
  // purge, 0 - 1 is reported as 0.
  auto shrunk = poller_->pollFullEntity("int-1", *erp_, "promotions", purging);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(*shrunk, 0);
  EXPECT_TRUE(logged("[PollChanges] promotions: full-pull executado, fila=0 (antes=1, depois=0), delta=0"));
}

TEST_F(PollTick, TheProductsStepReadsTheErp) {
  // Gives this fixture's poller the real products step and the engine its initial load, so both
  // routes can be used below.
  registerReaders(*engine_, *poller_, {"products"});
  auto out = poller_->PollChanges("int-1", *erp_, Since::Zero());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->total, 3);
  EXPECT_TRUE(logged("[PollChanges] int-1: 3 mudança(s) enfileirada(s) — products=3"));
  ASSERT_TRUE(engine_->loaders().QueueInitialLoad("int-1", *erp_, "products", "produto"));
  // The poll's 3 rows are still in the queue and the load adds 3 more.
  EXPECT_EQ(queued("products").size(), 6u);
}

}  // namespace
}  // namespace livanto
