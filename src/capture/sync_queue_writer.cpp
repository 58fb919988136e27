// The queue's writer: one prepared insert of one integration, entity type and
// change type on the caller's transaction, asking the duplicate rules
// (sync_queue_dedupe.cpp) before each deduped put. Every put leaves the
// statement reset, a failed one too, so the caller's transaction stays usable.
#include "capture/sync_queue.h"

#include <exception>
#include <functional>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "capture/sync_queue_parts.h"
#include "store/store.h"

namespace livanto {

SyncQueue::Writer::Writer(Writer&&) noexcept = default;
SyncQueue::Writer& SyncQueue::Writer::operator=(Writer&&) noexcept = default;
SyncQueue::Writer::~Writer() = default;

namespace queue_detail {

std::uint64_t PutKeys::hashOf(std::string_view id) {
  const std::uint64_t h = std::hash<std::string_view>{}(id);
  return h == 0 ? 1 : h;  // 0 marks an empty slot
}

bool PutKeys::mayHold(std::string_view id) const {
  if (slots_.empty()) return false;
  const std::uint64_t h = hashOf(id);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    if (slots_[i] == h) return true;
    if (slots_[i] == 0) return false;
  }
}

bool PutKeys::add(std::string_view id) {
  if (used_ >= kMaxKeys) return false;
  // At most half full, so a probe ends soon at an empty slot.
  if (2 * (used_ + 1) > slots_.size()) grow();
  const std::uint64_t h = hashOf(id);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    if (slots_[i] == h) return true;
    if (slots_[i] == 0) {
      slots_[i] = h;
      ++used_;
      return true;
    }
  }
}

void PutKeys::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : 2 * old.size(), 0);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t h : old) {
    if (h == 0) continue;
    std::size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = h;
  }
}

}  // namespace queue_detail

void SyncQueue::Writer::close() {
  insert_.reset();
  latest_.reset();
  putKeys_.reset();
  if (!db_) return;
  // The rows of this transaction join the counts in it; should that fail, the
  // tally's view counts them one by one until a later fold.
  try {
    queue_detail::foldWriterRows(*db_, integrationId_, entityType_);
  } catch (const std::exception&) {
  }
  db_ = nullptr;
}

Result<SyncQueue::Writer> SyncQueue::writer(Transaction& tx, std::string integrationId, std::string entityType,
                                            std::string_view changeType, ReadTime readAt, bool replace) {
  // The change type is written into the statement, so only the three known texts
  // may reach it.
  if (changeType != kChangeInsert && changeType != kChangeUpdate && changeType != kChangeDelete)
    return fail(errorf("unknown change type {}", changeType));
  Writer w;
  w.db_ = &tx.db();
  w.integrationId_ = std::move(integrationId);
  w.entityType_ = std::move(entityType);
  w.readAt_ = std::move(readAt);
  w.changeType_ = std::string(changeType);
  if (replace) {
    // Duplicate rule 5: the pair's rows go before the first put of the re-read.
    auto n = queue_detail::deleteQueueRowsOf(*w.db_, "integration_id = ? AND entity_type = ?",
                                             {w.integrationId_, w.entityType_});
    if (!n) return fail(n.error());
    w.replaced_ = *n;
  }
  auto prepared = sqliteTry([&] {
    w.insert_ = std::make_unique<queue_detail::RawStatement>(
        *w.db_, fmt::format("INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, "
                            "checksum, read_at) VALUES (?, ?, ?, '{}', ?, ?, ?)",
                            changeType));
    w.latest_ = std::make_unique<SQLite::Statement>(*w.db_, queue_detail::kLatestRowsQuery);
    // A pair without rows (a first load, a replacing one) gets only this
    // writer's rows until its transaction ends.
    SQLite::Statement any(*w.db_, "SELECT 1 FROM sync_queue WHERE integration_id = ? AND entity_type = ? LIMIT 1");
    any.bindNoCopy(1, w.integrationId_);
    any.bindNoCopy(2, w.entityType_);
    if (!any.executeStep()) w.putKeys_ = std::make_unique<queue_detail::PutKeys>();
  });
  if (!prepared) return fail(prepared.error());
  return w;
}

bool SyncQueue::Writer::alreadyQueued(std::string_view externalId, std::string_view data, std::string_view stamp) {
  if (putKeys_ && !putKeys_->mayHold(externalId)) return false;
  return queue_detail::versionQueued(*latest_, integrationId_, entityType_, externalId, changeType_, data, stamp);
}

SyncQueue::Writer::Outcome SyncQueue::Writer::put(std::string_view externalId, std::string_view data,
                                                  std::string_view checksum, std::string_view stamp, bool dedupe,
                                                  std::string* error) {
  if (dedupe && alreadyQueued(externalId, data, stamp)) return Outcome::Duplicate;
  queue_detail::RawStatement& st = *insert_;
  auto r = sqliteTry([&] {
    // Every value as TEXT: the duplicate rules and the uploader compare and read
    // them as text (a BLOB never equals a TEXT in SQLite). Bound where they lie,
    // without a copy: they outlive the step, and the reset below lets go of them.
    st.bindText(1, integrationId_);
    st.bindText(2, entityType_);
    st.bindText(3, externalId);
    st.bindText(4, data);
    st.bindText(5, checksum);
    if (readAt_) st.bindText(6, *readAt_);
    else st.bindNull(6);
    st.exec();
  });
  st.reset();
  if (!r) {
    if (error) *error = r.error().message;
    if (r.error().is(kErrStoreUnavailable)) storeFailure_ = r.error();
    return Outcome::Failed;
  }
  if (putKeys_ && !putKeys_->add(externalId)) putKeys_.reset();
  return Outcome::Queued;
}

Result<> SyncQueue::Writer::checkIntegration() {
  auto exists = sqliteTry([&] {
    SQLite::Statement q(*db_, "SELECT 1 FROM integrations WHERE id = ?");
    q.bind(1, integrationId_);
    return q.executeStep();
  });
  if (!exists) return fail(exists.error());
  if (!*exists) return fail(errorf("integração {} não existe mais", integrationId_));
  return {};
}

}  // namespace livanto
