#pragma once
// What a reader test needs around a reader: a fresh ERP database with the schema
// (and the installer's capture columns), a local SQLite store in a temp folder with
// the queue tables, a logger whose lines the test can read, and a reader env over
// the engine's queue and picture queue.
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <map>

#include "capture/cdc_engine.h"
#include "capture/poll_changes.h"
#include "capture/reader_frame.h"
#include "base/logger.h"
#include "store/store.h"
#include "support/mariadb_fixture.h"

namespace livanto::testsupport {

struct QueuedRow {
  std::string entityType, externalId, changeType, data, checksum, integrationId, status;
};

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Without the capture columns when `captureColumns` is false.
  void loadErpSchema(bool captureColumns = true);
  void erpExec(std::string_view sql);

  std::vector<QueuedRow> queued(std::string_view entityType = {});
  // The newest queued row of each external id of the entity.
  std::map<std::string, QueuedRow> latest(std::string_view entityType);
  // A poll tick over this test's engine and env (default checks), made on first use.
  ChangePoller& poller();
  // Runs the poll step `name` as a tick would; fails the test when it is not set.
  Result<std::int64_t> runStep(std::string_view name, const Since& since = Since::Zero());
  // Makes `tz` the process's local zone, in which the ERP's dates are read.
  static void setLocalZone(const char* tz);
  // Marks every queued row completed, as the uploader would after sending it.
  void markAllCompleted();
  // The newest queue row of each external id of the entity, and those ids in order.
  std::map<std::string, QueuedRow> latestRows(std::string_view entityType);
  std::vector<std::string> latestIds(std::string_view entityType);
  std::int64_t countLocal(std::string_view sql);
  std::vector<std::string> logLines(std::string_view level = {});
  void clearLog();

  std::unique_ptr<MariaDBDatabase> erpDb_;
  std::shared_ptr<erp::DB> erp_;
  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
  std::ostringstream out_;
  std::unique_ptr<Logger> log_;
  std::unique_ptr<CDCEngine> engine_;
  std::unique_ptr<ReaderEnv> env_;
  std::unique_ptr<ChangePoller> poller_;
  std::size_t logMark_ = 0;
};

}  // namespace livanto::testsupport
