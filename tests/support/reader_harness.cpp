/*
 * Builds what a reader test runs against and gives it shortcuts to fill the ERP, run a poll step
 * and read back the queue and the log. SetUp works from the bottom up: ERP database and
 * connection, local store, logger, engine, then the env made from the last three. runStep hands
 * the ERP connection to a step of the lazily made poller, and queued and the helpers over it read
 * sync_queue afterwards. TearDown lets go of everything in an order that keeps each part alive
 * until its users are gone.
 */
#include "support/reader_harness.h"

#include <cstdlib>
#include <map>
#include <vector>
#include <ctime>
#include <random>

#include <fmt/format.h>

namespace livanto::testsupport {

void ReaderTest::SetUp() {
  auto d = MariaDBDatabase::Create("rd");
  if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
  erpDb_ = std::move(*d);
  erp_ = erpDb_->db();
  ASSERT_TRUE(erp_);
  std::random_device rd;
  // The random number is padded to eight hex digits: 42 gives lv_reader_0000002a.
  dir_ = std::filesystem::temp_directory_path() / fmt::format("lv_reader_{:08x}", rd());
  std::filesystem::create_directories(dir_);
  auto s = Store::Open((dir_ / "merivo.db").string());
  ASSERT_TRUE(s) << s.error().message;
  store_ = std::move(*s);
  log_ = std::make_unique<Logger>("", 1000000, Logger::Options{.out = &out_, .err = &out_});
  {
    // Queueing commits only for an integration that exists.
    auto l = store_->lease();
    l.db().exec("CREATE TABLE integrations (id TEXT PRIMARY KEY, status TEXT);"
                "INSERT INTO integrations VALUES ('int-1', 'active'), ('int-2', 'active'), ('int-3', 'active')");
  }
  engine_ = std::make_unique<CDCEngine>(*store_, *log_);
  auto setup = engine_->SetupCDCTables();
  ASSERT_TRUE(setup) << setup.error().message;
  env_ = std::make_unique<ReaderEnv>(ReaderEnv{*store_, *log_, engine_->queue(), engine_->pictures()});
  // Moves the mark past the lines SetUp itself caused, so a test sees only its own.
  clearLog();
}

void ReaderTest::TearDown() {
  // Users go before what they were made from: poller, env, engine, store. The store is closed
  // before its folder is deleted, and the ERP connection is dropped before its database.
  poller_.reset();
  env_.reset();
  engine_.reset();
  store_.reset();
  // GoogleTest calls TearDown even when SetUp stopped early, and then dir_ may not have been set.
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  erp_.reset();
  erpDb_.reset();
}

void ReaderTest::loadErpSchema(bool captureColumns) {
  auto r = erpDb_->runSQLFile(erpSchemaPath());
  ASSERT_TRUE(r) << r.error().message;
  if (captureColumns) {
    r = erpDb_->runSQLFile(erpCaptureColumnsPath());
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
    // The columns fill QueuedRow by position, so the SELECT list and the struct's fields must keep
    // the same order.
    out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                   q.getColumn(3).getString(), q.getColumn(4).getString(), q.getColumn(5).getString(),
                   q.getColumn(6).getString()});
  }
  return out;
}

std::map<std::string, QueuedRow> ReaderTest::latest(std::string_view entityType) {
  std::map<std::string, QueuedRow> out;
  // Rows come in id order, so a later one overwrites an earlier one: of rows 3 and 8 with the same
  // external id, row 8 stays. The key holds no entity type, so reading several types at once would
  // mix equal ids.
  for (auto& r : queued(entityType)) out[r.externalId] = r;
  return out;
}

ChangePoller& ReaderTest::poller() {
  // The same poller serves the whole test, so whatever it remembers carries over from one runStep
  // to the next.
  if (!poller_) poller_ = std::make_unique<ChangePoller>(*engine_, *env_, PollChecks{});
  return *poller_;
}

Result<std::int64_t> ReaderTest::runStep(std::string_view name, const Since& since) {
  for (const auto& step : poller().pollSteps()) {
    if (step.name != name) continue;
    // A step that is listed but has nothing to run counts as not set and ends in the failure
    // below.
    if (!step.run) break;
    return step.run("int-1", *erp_, since);
  }
  // ADD_FAILURE marks the test failed but does not return, so the caller still needs an error
  // result.
  ADD_FAILURE() << "poll step not set: " << name;
  return fail(std::string("poll step not set"));
}

void ReaderTest::setLocalZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

void ReaderTest::markAllCompleted() {
  // Through the uploader's own marks, which keep the queue's counts with the rows.
  std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> open;
  {
    auto l = store_->lease();
    // IS NOT also picks rows whose status is NULL, which <> would pass over. The ids are grouped
    // by integration and entity type because each such pair has its own sync control.
    SQLite::Statement q(l.db(), "SELECT id, COALESCE(integration_id, ''), entity_type FROM sync_queue "
                                "WHERE status IS NOT 'completed'");
    while (q.executeStep()) open[{q.getColumn(1).getString(), q.getColumn(2).getString()}].push_back(q.getColumn(0).getInt64());
  }
  for (const auto& [key, ids] : open) {
    auto control = engine_->queue().GetOrCreateSyncControl(key.first, key.second);
    ASSERT_TRUE(control) << control.error().message;
    ASSERT_TRUE(engine_->queue().MarkItemsAsProcessed(ids, *control));
  }
}

std::map<std::string, QueuedRow> ReaderTest::latestRows(std::string_view entityType) {
  return latest(entityType);
}

std::vector<std::string> ReaderTest::latestIds(std::string_view entityType) {
  std::vector<std::string> out;
  // The ids come in the map's string order, so "10" stands before "9".
  for (auto& [id, _] : latestRows(entityType)) out.push_back(id);
  return out;
}

std::int64_t ReaderTest::countLocal(std::string_view sql) {
  auto l = store_->lease();
  SQLite::Statement q(l.db(), std::string(sql));
  // The query must give at least one row, as a COUNT does, since the first column is read without
  // a check.
  q.executeStep();
  return q.getColumn(0).getInt64();
}

std::vector<std::string> ReaderTest::logLines(std::string_view level) {
  std::vector<std::string> out;
  auto snap = log_->Snapshot();
  // The mark is an index into the snapshot: with a mark of 12 and 15 entries, entries 12 to 14 are
  // looked at.
  for (std::size_t i = logMark_; i < snap.size(); ++i)
    if (level.empty() || snap[i].level == level) out.push_back(snap[i].msg);
  return out;
}

// Nothing is erased from the logger; only the starting point of logLines moves.
void ReaderTest::clearLog() { logMark_ = log_->Snapshot().size(); }

}  // namespace livanto::testsupport
