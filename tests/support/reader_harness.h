#pragma once
// What a reader test needs around a reader: a fresh ERP database with the schema
// (and the installer's capture columns), a local SQLite store in a temp folder with
// the queue tables, a logger whose lines the test can read, and the queue hooks.
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "capture/cdc_engine.h"
#include "capture/reader_frame.h"
#include "host/logger.h"
#include "host/store.h"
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
  std::unique_ptr<EngineQueueHooks> hooks_;
  std::unique_ptr<ReaderEnv> env_;
  std::size_t logMark_ = 0;
};

}  // namespace livanto::testsupport
