/*
 * Keeps the picture upload queue in SQLite, changing each row's status with single statements. A
 * row enters as pending through Writer::put, is handed out by due, and then is closed by markDone
 * or markStopped or put off by markRetrying or deferIntegration; requeue brings stopped and
 * retrying rows back to pending. due only reads and reserves nothing, so a job is handed out again
 * until one of those calls changes its row. Failures are caught by sqliteTry and come back as
 * results, except where a method logs or drops them.
 */
#include "capture/picture_queue.h"

#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "store/sql_args.h"
#include "store/store.h"

namespace livanto {

void PictureQueue::queueImageUpload(SQLite::Database* tx, std::string_view integrationId, std::string_view table,
                                    std::string_view guid) {
  // With a transaction the insert must go through the caller's connection; taking a lease here
  // would ask for the one the caller already holds.
  if (tx) {
    Writer(*this, *tx).put(integrationId, table, guid);
    return;
  }
  // put makes the same test, but here it comes first so that an empty call does not take the
  // connection.
  if (guid.empty() || table.empty() || integrationId.empty()) return;
  Lease lease = store_.lease();
  Writer(*this, lease.db()).put(integrationId, table, guid);
}

PictureQueue::Writer::Writer(PictureQueue& queue, SQLite::Database& tx) : queue_(&queue), db_(&tx) {}
// The move constructor and destructor are defaulted here because the header only forward-declares
// SQLite::Statement, and unique_ptr needs the complete type to delete it.
PictureQueue::Writer::Writer(Writer&&) noexcept = default;
PictureQueue::Writer::~Writer() = default;

void PictureQueue::Writer::put(std::string_view integrationId, std::string_view table, std::string_view guid) {
  if (guid.empty() || table.empty() || integrationId.empty()) return;
  auto r = sqliteTry([&] {
    // Prepared inside sqliteTry, so a failure leaves insert_ null and the next picture tries
    // again. The conflict is on guid alone: a guid seen again under another table or integration
    // keeps its first row, and a done or stopped one is not reopened.
    if (!insert_)
      insert_ = std::make_unique<SQLite::Statement>(
          *db_,
          "INSERT INTO image_uploads (guid, entity, integration_id, status, created_at, updated_at) "
          "VALUES (?, ?, ?, 'pending', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) "
          "ON CONFLICT(guid) DO NOTHING");
    SQLite::Statement& q = *insert_;
    q.reset();
    q.bind(1, std::string(guid));
    q.bind(2, std::string(table));
    q.bind(3, std::string(integrationId));
    q.exec();
    // Reset right after the step, so the statement is not left open on the transaction between
    // pictures.
    q.reset();
  });
  if (!r) {
    // A failed step must not stay open on the caller's transaction.
    try {
      // sqlite3_reset reports the failed step's error a second time and SQLiteCpp throws it; r
      // already holds that error, so the repeat is dropped. insert_ is null when the preparation
      // itself failed.
      if (insert_) insert_->reset();
    } catch (...) {
    }
    queue_->logger_.warn("[image-uploader] enqueue {}/{}: {}", table, guid, r.error());
  }
}

// ---- the uploader's side ----------------------------------------------------

void to_json(nlohmann::json& j, const QueueStats& s) {
  j = nlohmann::json{{"pending", s.pending},
                     {"retrying", s.retrying},
                     {"done", s.done},
                     {"stopped", s.stopped},
                     {"total", s.total()}};
}

Result<QueueStats> PictureQueue::counts() {
  auto lease = store_.read();
  return sqliteTry([&] {
    // SUM over an empty table is NULL, hence the COALESCE to 0. A row with a status outside these
    // four would be counted nowhere, not even in the total.
    SQLite::Statement q(lease.db(),
                        "SELECT COALESCE(SUM(CASE WHEN status = 'pending' THEN 1 ELSE 0 END), 0),"
                        " COALESCE(SUM(CASE WHEN status = 'retrying' THEN 1 ELSE 0 END), 0),"
                        " COALESCE(SUM(CASE WHEN status = 'done' THEN 1 ELSE 0 END), 0),"
                        " COALESCE(SUM(CASE WHEN status = 'stopped' THEN 1 ELSE 0 END), 0)"
                        " FROM image_uploads");
    QueueStats s;
    if (q.executeStep()) {
      s.pending = q.getColumn(0).getInt64();
      s.retrying = q.getColumn(1).getInt64();
      s.done = q.getColumn(2).getInt64();
      s.stopped = q.getColumn(3).getInt64();
    }
    return s;
  });
}

// The due test compares text, which follows time order only because the form has a fixed width:
// "09:59:00" sorts before "10:00:00". Ordering by retry_count first keeps jobs that fail
// repeatedly from holding up new ones when `limit` is reached.
Result<std::vector<ImageJob>> PictureQueue::due(std::string_view nowUTC, int limit) {
  auto lease = store_.lease();
  return sqliteTry([&] {
    // rowid settles jobs queued in the same second in the order they came.
    SQLite::Statement q(lease.db(),
                        "SELECT guid, entity, integration_id, retry_count FROM image_uploads"
                        " WHERE status IN ('pending', 'retrying')"
                        " AND (next_retry_at IS NULL OR next_retry_at <= ?)"
                        " ORDER BY retry_count ASC, created_at ASC, rowid ASC LIMIT ?");
    bindAll(q, {nowUTC, limit});
    std::vector<ImageJob> jobs;
    while (q.executeStep()) {
      // The try is inside the loop so that one bad row does not lose the rest. The skipped row
      // still takes a place under LIMIT, so fewer jobs than `limit` may come back while more are
      // due.
      try {
        jobs.push_back(ImageJob{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                                q.getColumn(3).getInt()});
      } catch (const std::exception&) {
        // A row that cannot be read is left for another day.
      }
    }
    return jobs;
  });
}

// A guid without a row changes nothing and still counts as success. retry_count is left as it was.
Result<> PictureQueue::markDone(std::string_view guid) {
  auto lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "UPDATE image_uploads SET status = 'done', last_error = NULL, next_retry_at = NULL,"
                        " updated_at = CURRENT_TIMESTAMP WHERE guid = ?");
    bindAll(q, {guid});
    q.exec();
  });
}

std::string PictureQueue::markStopped(std::string_view guid, std::string_view reason) {
  auto lease = store_.lease();
  (void)sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "UPDATE image_uploads SET status = 'stopped', last_error = ?, updated_at = CURRENT_TIMESTAMP"
                        " WHERE guid = ?");
    bindAll(q, {reason, guid});
    q.exec();
  });
  // Runs in its own sqliteTry, so the entity is returned even if the update failed; the return
  // value says nothing about whether the status was written.
  auto entity = sqliteTry([&] {
    SQLite::Statement q(lease.db(), "SELECT entity FROM image_uploads WHERE guid = ?");
    bindAll(q, {guid});
    return q.executeStep() ? textCol(q, 0) : std::string();
  });
  return entity ? *entity : std::string();
}

// retryCount is stored as given, not added to the old one, so the caller does the counting.
// nextRetryAtUTC must have the same text form as the time passed to due.
Result<> PictureQueue::markRetrying(std::string_view guid, int retryCount, std::string_view nextRetryAtUTC,
                                        std::string_view reason) {
  auto lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "UPDATE image_uploads SET status = 'retrying', retry_count = ?, next_retry_at = ?,"
                        " last_error = ?, updated_at = CURRENT_TIMESTAMP WHERE guid = ?");
    bindAll(q, {retryCount, nextRetryAtUTC, reason, guid});
    q.exec();
  });
}

// Uses the same due test as due, so a longer wait is not shortened. With now at 10:00:00 and until
// at 10:30:00, a job due since 09:50:00 moves to 10:30:00 and one waiting for 12:00:00 keeps its
// time.
Result<int> PictureQueue::deferIntegration(std::string_view integrationID, std::string_view reason,
                                               std::string_view nowUTC, std::string_view untilUTC) {
  auto lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "UPDATE image_uploads SET next_retry_at = ?, last_error = ?, updated_at = CURRENT_TIMESTAMP"
                        " WHERE integration_id = ? AND status IN ('pending', 'retrying')"
                        " AND (next_retry_at IS NULL OR next_retry_at <= ?)");
    bindAll(q, {untilUTC, reason, integrationID, nowUTC});
    return q.exec();
  });
}

Result<std::optional<std::string>> PictureQueue::integrationOf(std::string_view guid) {
  auto lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), "SELECT integration_id FROM image_uploads WHERE guid = ? LIMIT 1");
    bindAll(q, {guid});
    return q.executeStep() ? std::optional<std::string>(textCol(q, 0)) : std::nullopt;
  });
}

Result<int> PictureQueue::requeue(std::string_view entity, std::string_view status) {
  // Any other status, "done" and the empty text included, selects both stopped and retrying rows,
  // so finished pictures are not sent again by this route.
  const bool oneStatus = status == "stopped" || status == "retrying";
  std::string sql =
      "UPDATE image_uploads SET status='pending', retry_count=0, next_retry_at=NULL, last_error=NULL,"
      " updated_at=CURRENT_TIMESTAMP WHERE ";
  sql += oneStatus ? "status = ?" : "status IN ('stopped','retrying')";
  if (!entity.empty()) sql += " AND entity = ?";
  auto lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), sql);
    // The arguments must follow the order of the placeholders, status before entity. For an entity
    // with the status "done" the SQL has the fixed IN list and one placeholder, so the entity
    // alone is bound.
    std::vector<SqlArg> args;
    if (oneStatus) args.emplace_back(status);
    if (!entity.empty()) args.emplace_back(entity);
    bindAll(q, args);
    return q.exec();
  });
}

}  // namespace livanto
