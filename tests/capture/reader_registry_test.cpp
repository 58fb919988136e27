// The readers wired into the engine and the poll tick: one tick over the fixture
// ERP runs every registered step, and QueueInitialLoad reaches every loader.
#include "capture/readers/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "capture/entity_types.h"
#include "capture/poll_changes.h"
#include "support/reader_harness.h"

namespace livanto {
namespace {

using testsupport::ReaderTest;

class Registry : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    if (IsSkipped()) return;
    loadErpSchema();
    ASSERT_TRUE(engine_->ensureDeletionLogTable(*erp_));
    poller_ = std::make_unique<ChangePoller>(*engine_, *env_, PollChecks{});
    registerReaders(*engine_, *poller_);
  }
  std::unique_ptr<ChangePoller> poller_;
};

TEST_F(Registry, OneTickRunsTheRegisteredStepsInTableOrder) {
  erpExec("INSERT INTO _quarn_deletion_log (source_table, external_id) VALUES ('produto', 'P-OLD')");
  auto out = poller_->PollChanges("int-1", *erp_, Since::Zero());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->failedSteps.empty());
  std::vector<std::string> ran;
  for (const auto& [name, n] : out->counts) ran.push_back(name);
  // Every step of the table is registered, and a tick runs them in the table's
  // order: the entity types in tick order, then the deletion drain.
  const auto tick = entityTypeNames(EntityOrder::Tick);
  std::vector<std::string> expected(tick.begin(), tick.end());
  expected.push_back("quarn_deletions");
  EXPECT_EQ(ran, expected);
  auto count = [&](std::string_view name) {
    auto it = std::find_if(out->counts.begin(), out->counts.end(), [&](auto& c) { return c.first == name; });
    return it->second;
  };
  EXPECT_EQ(count("customers"), 5);
  EXPECT_EQ(count("external_employees"), 2);
  EXPECT_EQ(count("companies"), 3);  // a full pull reports the queue's growth
  EXPECT_EQ(count("cities"), 2);
  EXPECT_EQ(count("orders"), 2);
  EXPECT_EQ(count("quarn_deletions"), 1);
}

TEST_F(Registry, QueueInitialLoadReachesEveryRegisteredLoader) {
  for (const char* entity : {"customers", "products", "external_employees", "companies", "cities", "orders"}) {
    auto r = engine_->loaders().QueueInitialLoad("int-1", *erp_, entity, "");
    EXPECT_TRUE(r) << entity << ": " << r.error().message;
    EXPECT_GT(countLocal(("SELECT COUNT(*) FROM sync_queue WHERE entity_type = '" + std::string(entity) + "'").c_str()),
              0)
        << entity;
  }
}

// A load that is rolled back (here its integration is removed while it reads, so
// its commit is refused) has queued nothing: no reader may report rows as queued
// for it. The same load for a live integration reports them once.
TEST_F(Registry, ARolledBackLoadReportsNoRowsQueued) {
  auto summaries = [&] {
    std::vector<std::string> out;
    for (auto& line : logLines("info"))
      if (line.find("enfileirad") != std::string::npos) out.push_back(line);
    return out;
  };
  for (std::string_view e : allEntityTypes()) {
    const std::string entity(e);
    clearLog();
    auto gone = engine_->loaders().QueueInitialLoad("int-gone", *erp_, entity, "");
    ASSERT_FALSE(gone) << entity << ": the fixture has rows for every entity";
    EXPECT_NE(gone.error().message.find("integração int-gone não existe mais"), std::string::npos)
        << entity << ": " << gone.error().message;
    EXPECT_EQ(summaries(), std::vector<std::string>{}) << entity;
    EXPECT_EQ(countLocal("SELECT COUNT(*) FROM sync_queue WHERE integration_id = 'int-gone'"), 0) << entity;

    clearLog();
    auto live = engine_->loaders().QueueInitialLoad("int-1", *erp_, entity, "");
    ASSERT_TRUE(live) << entity << ": " << live.error().message;
    EXPECT_EQ(summaries().size(), 1u) << entity;
  }
}

}  // namespace
}  // namespace livanto
