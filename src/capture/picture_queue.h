#pragma once
// PictureQueue: the picture upload queue `image_uploads`, one row per picture
// guid, and every statement on it. Two sides use it:
//   - the readers: a picture guid met in a row is put into the queue once,
//     through the reader's own transaction so that it commits with the reader's
//     rows. A failure to queue a picture is only a warning: the row that carries
//     it is queued all the same;
//   - the picture uploader and its admin routes: the due jobs, the outcome of each
//     try, the deferral of an integration's jobs and the operator's requeue. Each
//     of those leases the store's one connection for that statement only, so it is
//     safe from any thread and never holds the store across a fetch or an upload.
// Times are the UTC text "YYYY-MM-DD HH:MM:SS" (the column's CURRENT_TIMESTAMP
// form), given by the caller: the one clock that writes next_retry_at also picks
// the due jobs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace SQLite {
class Database;
class Statement;
}

namespace livanto {

class Logger;
class Store;

struct QueueStats {
  std::int64_t pending = 0;
  std::int64_t retrying = 0;
  std::int64_t done = 0;
  std::int64_t stopped = 0;
  std::int64_t total() const { return pending + retrying + done + stopped; }
};
// {"pending", "retrying", "done", "stopped", "total"}
void to_json(nlohmann::json& j, const QueueStats& s);

struct ImageJob {
  std::string guid;
  std::string entity;
  std::string integrationID;
  int retryCount = 0;
};

class PictureQueue {
 public:
  PictureQueue(Store& store, Logger& logger) : store_(store), logger_(logger) {}

  // Puts a picture into the upload queue (a guid already queued is left alone),
  // through `tx` when given, else on a lease of the store's connection (never
  // while the caller holds one). Does nothing for an empty guid, table or
  // integration; a failure is only logged at warn level.
  void queueImageUpload(SQLite::Database* tx, std::string_view integrationId, std::string_view table,
                        std::string_view guid);

  // queueImageUpload on one caller's transaction through one insert, prepared at
  // its first picture, for every picture of a reader call. Destroy it before the
  // transaction ends; a failed preparation is that picture's warning and is tried
  // again at the next.
  class Writer {
   public:
    Writer(PictureQueue& queue, SQLite::Database& tx);
    Writer(Writer&&) noexcept;
    ~Writer();
    void put(std::string_view integrationId, std::string_view table, std::string_view guid);

   private:
    PictureQueue* queue_;
    SQLite::Database* db_;
    std::unique_ptr<SQLite::Statement> insert_;
  };

  // ---- the uploader's side ----

  // The rows by status over the whole table.
  Result<QueueStats> counts();
  // Pending and retrying rows due at `nowUTC` (next_retry_at empty or not later),
  // fresh before retried, older before younger, at most `limit`; read to the end
  // before it returns. A row that cannot be read is skipped.
  Result<std::vector<ImageJob>> due(std::string_view nowUTC, int limit);

  // status "done", last_error and next_retry_at cleared.
  Result<> markDone(std::string_view guid);
  // status "stopped" with the reason; returns the row's entity ("" when it cannot be read).
  std::string markStopped(std::string_view guid, std::string_view reason);
  // status "retrying" with the new count, due time and reason.
  Result<> markRetrying(std::string_view guid, int retryCount, std::string_view nextRetryAtUTC,
                        std::string_view reason);
  // Every job of the integration due at `nowUTC` keeps its status and count and
  // waits until `untilUTC` with the reason: a try not spent. Returns the rows changed.
  Result<int> deferIntegration(std::string_view integrationID, std::string_view reason, std::string_view nowUTC,
                               std::string_view untilUTC);

  // The integration of the guid's job; nullopt without a row.
  Result<std::optional<std::string>> integrationOf(std::string_view guid);
  // Stopped and retrying rows (only `status` when it is exactly "stopped" or
  // "retrying"), of `entity` when it is not empty, back to pending with no count,
  // due time or error. Returns the rows changed.
  Result<int> requeue(std::string_view entity, std::string_view status);

 private:
  Store& store_;
  Logger& logger_;
};

}  // namespace livanto
