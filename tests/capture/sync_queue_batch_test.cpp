/*
 * Checks that marking a batch of queue rows is one unit of work, using three pending rows in a
 * temporary store. A processed batch changes its rows and the control row in the same transaction,
 * so a refused control write must leave the rows pending. Error marks touch the rows alone, and
 * the caller decides whether the failure uses up a try.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "capture/cdc_engine.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

class QueueBatchMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cdc.SetupCDCTables());
    Lease l = fx.store().lease();
    // The rows start with one try already counted, so a mark that leaves the count alone is told
    // apart from one that resets it.
    for (int i = 1; i <= 3; ++i)
      l.db().exec(fmt::format("INSERT INTO sync_queue (entity_type, external_id, change_type, data, checksum, "
                              "integration_id, retry_count) VALUES ('products', 'P{}', 'INSERT', '{{}}', 'c', "
                              "'int-1', 1)",
                              i));
  }
  long long count(const std::string& where) {
    Lease l = fx.store().lease();
    return l.db().execAndGet("SELECT COUNT(*) FROM sync_queue WHERE " + where).getInt64();
  }

  testsupport::TempStore fx;
  CDCEngine cdc{fx.store(), fx.logger()};
  // The ids SQLite gives the three rows inserted into the new table.
  const std::vector<std::int64_t> ids{1, 2, 3};
};

TEST_F(QueueBatchMarks, ProcessedMarksAndControlCommitTogether) {
  auto control = cdc.queue().GetOrCreateSyncControl("int-1", "products");
  ASSERT_TRUE(control);
  control->InitialLoadDone = true;
  control->LastSyncID = 3;
  control->RecordCount = 3;
  ASSERT_TRUE(cdc.queue().MarkItemsAsProcessed(ids, *control));
  EXPECT_EQ(count("status = 'completed'"), 3);
  EXPECT_TRUE(control->LastSyncAt.has_value());
  auto again = cdc.queue().GetOrCreateSyncControl("int-1", "products");
  EXPECT_TRUE(again->InitialLoadDone);
  EXPECT_EQ(again->LastSyncID, 3);
  EXPECT_EQ(again->RecordCount, 3);
  EXPECT_TRUE(again->LastSyncAt.has_value());
}

TEST_F(QueueBatchMarks, AFailedControlWriteLeavesEveryRowAsItWas) {
  auto control = cdc.queue().GetOrCreateSyncControl("int-1", "products");
  ASSERT_TRUE(control);
  {
    Lease l = fx.store().lease();
    // The trigger makes the control row's UPDATE fail inside the marking transaction, which must
    // then undo the row marks too.
    l.db().exec("CREATE TRIGGER refuse BEFORE UPDATE ON sync_control BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto r = cdc.queue().MarkItemsAsProcessed(ids, *control);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("refused"), std::string::npos);
  EXPECT_EQ(count("status = 'pending'"), 3);
}

TEST_F(QueueBatchMarks, ErrorMarksCountATryOnlyWhenAsked) {
  ASSERT_TRUE(cdc.queue().MarkItemsAsError(ids, "server error: HTTP 503", /*countTry=*/false));
  EXPECT_EQ(count("status = 'error' AND retry_count = 1 AND error_msg = 'server error: HTTP 503'"), 3);
  // Only the first id is passed, so one row goes from 1 try to 2 while the other two stay at 1.
  ASSERT_TRUE(cdc.queue().MarkItemsAsError({ids.data(), 1}, "central API returned client error: 422", true));
  EXPECT_EQ(count("retry_count = 2"), 1);
}

}  // namespace
}  // namespace livanto
