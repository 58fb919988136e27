#include "support/reader_harness.h"

#include <random>

#include <fmt/format.h>

namespace livanto::testsupport {

bool SqlQueueHooks::alreadyQueued(Transaction& tx, std::string_view integrationId, std::string_view entityType,
                                  std::string_view externalId, std::string_view checksum) {
  try {
    SQLite::Statement q(tx.db(),
                        "SELECT checksum FROM sync_queue WHERE entity_type = ? AND external_id = ? AND "
                        "integration_id = ? AND status IN ('pending', 'completed') ORDER BY id DESC LIMIT 1");
    q.bind(1, std::string(entityType));
    q.bind(2, std::string(externalId));
    q.bind(3, std::string(integrationId));
    if (!q.executeStep() || q.getColumn(0).isNull()) return false;
    return q.getColumn(0).getString() == checksum;
  } catch (...) {
    return false;
  }
}

void SqlQueueHooks::queueImageUpload(Transaction& tx, std::string_view integrationId, std::string_view table,
                                     std::string_view guid) {
  if (guid.empty() || table.empty() || integrationId.empty()) return;
  SQLite::Statement q(tx.db(),
                      "INSERT INTO image_uploads (guid, entity, integration_id, status, created_at, updated_at) "
                      "VALUES (?, ?, ?, 'pending', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) ON CONFLICT(guid) DO NOTHING");
  q.bind(1, std::string(guid));
  q.bind(2, std::string(table));
  q.bind(3, std::string(integrationId));
  q.exec();
}

Result<> createLocalQueueTables(Store& store) {
  auto l = store.lease();
  return sqliteTry([&] {
    l.db().exec(R"(CREATE TABLE IF NOT EXISTS sync_queue (
      id INTEGER PRIMARY KEY AUTOINCREMENT, entity_type TEXT NOT NULL, external_id TEXT NOT NULL,
      change_type TEXT NOT NULL, data TEXT NOT NULL, checksum TEXT, integration_id TEXT,
      status TEXT DEFAULT 'pending', error_msg TEXT, retry_count INTEGER DEFAULT 0,
      created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP))");
    l.db().exec("CREATE INDEX IF NOT EXISTS idx_sync_queue_latest ON sync_queue(entity_type, external_id, id)");
    l.db().exec(R"(CREATE TABLE IF NOT EXISTS image_uploads (
      guid TEXT PRIMARY KEY, entity TEXT NOT NULL, integration_id TEXT NOT NULL, status TEXT DEFAULT 'pending',
      retry_count INTEGER DEFAULT 0, next_retry_at TIMESTAMP, last_error TEXT,
      created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP))");
  });
}

void ReaderTest::SetUp() {
  auto d = MariaDBDatabase::Create("rd");
  if (!d) GTEST_SKIP() << d.error().message;
  erpDb_ = std::move(*d);
  erp_ = erpDb_->db();
  ASSERT_TRUE(erp_);
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() / fmt::format("lv_reader_{:08x}", rd());
  std::filesystem::create_directories(dir_);
  auto s = Store::Open((dir_ / "merivo.db").string());
  ASSERT_TRUE(s) << s.error().message;
  store_ = std::move(*s);
  ASSERT_TRUE(createLocalQueueTables(*store_));
  log_ = std::make_unique<Logger>("", 1000000, Logger::Options{.out = &out_, .err = &out_});
  env_ = std::make_unique<ReaderEnv>(ReaderEnv{*store_, *log_, hooks_});
}

void ReaderTest::TearDown() {
  env_.reset();
  store_.reset();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  erp_.reset();
  erpDb_.reset();
}

void ReaderTest::loadErpSchema(bool captureColumns) {
  auto r = erpDb_->runSQLFile(erpSchemaPath());
  ASSERT_TRUE(r) << r.error().message;
  if (captureColumns) {
    r = erpDb_->runSQLFile(std::string(LIVANTO_SOURCE_DIR) + "/tests/support/erp_capture_columns.sql");
    ASSERT_TRUE(r) << r.error().message;
  }
}

void ReaderTest::erpExec(std::string_view sql) {
  auto r = erpDb_->runSQL(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

std::vector<QueuedRow> ReaderTest::queued(std::string_view entityType) {
  std::vector<QueuedRow> out;
  auto l = store_->lease();
  SQLite::Statement q(l.db(),
                      "SELECT entity_type, external_id, change_type, data, checksum, integration_id, status "
                      "FROM sync_queue WHERE ? = '' OR entity_type = ? ORDER BY id");
  q.bind(1, std::string(entityType));
  q.bind(2, std::string(entityType));
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                   q.getColumn(3).getString(), q.getColumn(4).getString(), q.getColumn(5).getString(),
                   q.getColumn(6).getString()});
  }
  return out;
}

std::int64_t ReaderTest::countLocal(std::string_view sql) {
  auto l = store_->lease();
  SQLite::Statement q(l.db(), std::string(sql));
  q.executeStep();
  return q.getColumn(0).getInt64();
}

std::vector<std::string> ReaderTest::logLines(std::string_view level) {
  std::vector<std::string> out;
  auto snap = log_->Snapshot();
  for (std::size_t i = logMark_; i < snap.size(); ++i)
    if (level.empty() || snap[i].level == level) out.push_back(snap[i].msg);
  return out;
}

void ReaderTest::clearLog() { logMark_ = log_->Snapshot().size(); }

}  // namespace livanto::testsupport
