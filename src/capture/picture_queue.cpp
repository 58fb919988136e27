#include "capture/picture_queue.h"

#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/logger.h"
#include "store/store.h"

namespace livanto {

void PictureQueue::queueImageUpload(SQLite::Database* tx, std::string_view integrationId, std::string_view table,
                                    std::string_view guid) {
  if (tx) {
    Writer(*this, *tx).put(integrationId, table, guid);
    return;
  }
  if (guid.empty() || table.empty() || integrationId.empty()) return;
  Lease lease = store_.lease();
  Writer(*this, lease.db()).put(integrationId, table, guid);
}

PictureQueue::Writer::Writer(PictureQueue& queue, SQLite::Database& tx) : queue_(&queue), db_(&tx) {}
PictureQueue::Writer::Writer(Writer&&) noexcept = default;
PictureQueue::Writer::~Writer() = default;

void PictureQueue::Writer::put(std::string_view integrationId, std::string_view table, std::string_view guid) {
  if (guid.empty() || table.empty() || integrationId.empty()) return;
  auto r = sqliteTry([&] {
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
    q.reset();
  });
  if (!r) {
    // A failed step must not stay open on the caller's transaction.
    try {
      if (insert_) insert_->reset();
    } catch (...) {
    }
    queue_->logger_.warn("[image-uploader] enqueue {}/{}: {}", table, guid, r.error());
  }
}

}  // namespace livanto
