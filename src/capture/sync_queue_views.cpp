// The admin queue page's reads, on a read connection that never waits for a
// writer: the listing under any filters, the row counts it shows by status and by
// entity type, and one row with its data. Each reads in one snapshot and walks
// only the index entries it lists or counts, never every matching row.
#include "capture/sync_queue.h"

#include <algorithm>
#include <memory>
#include <span>
#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "capture/sync_queue_parts.h"
#include "store/store.h"

namespace livanto {

// The listing: idx_sync_queue_view (integration_id, entity_type, status,
// updated_at, id) holds, for each group of rows alike in those three columns, the
// group's rows in listing order. A listing reads the groups its filters allow,
// each walked backwards from its most recent row by a statement of its own, and
// merges them, stepping only the group whose row comes next: it reads the rows it
// lists and one more per group, whatever the size of the queue and whichever
// filters are set. The groups are found by a seek each (the next value after the
// last one found) instead of a scan. A sort of the matching rows, what a single
// statement would need for every filter but all three, cost seconds over a
// million rows.

namespace {

// Columns 0..10 of the admin views: id, integration_id, entity_type, external_id,
// change_type, status, checksum, error_msg, retry_count, created_at, updated_at.
constexpr std::string_view kViewColumns =
    "id, integration_id, entity_type, external_id, change_type, status, checksum, error_msg, retry_count, "
    "created_at, updated_at";

QueueRowView readViewRow(SQLite::Statement& q) {
  QueueRowView r;
  r.ID = q.getColumn(0).getInt64();
  r.IntegrationID = optTextCol(q, 1);
  r.EntityType = textCol(q, 2);
  r.ExternalID = textCol(q, 3);
  r.ChangeType = textCol(q, 4);
  r.Status = textCol(q, 5);
  r.Checksum = optTextCol(q, 6);
  r.ErrorMsg = optTextCol(q, 7);
  r.RetryCount = intCol(q, 8);
  r.CreatedAt = textCol(q, 9);
  r.UpdatedAt = textCol(q, 10);
  return r;
}

constexpr std::string_view kViewIndex = "idx_sync_queue_view";

using Value = std::optional<std::string>;  // a text column, NULL as nullopt

void bindValue(SQLite::Statement& q, int at, const Value& v) {
  if (v) q.bind(at, *v);
  else q.bind(at);
}

// The distinct values of `column` (one of the index's first three) among the rows
// whose earlier index columns equal `prefix`, in index order: NULL first, then one
// seek per value.
std::vector<Value> distinctValues(SQLite::Database& db, std::span<const std::string_view> prefixColumns,
                                  std::span<const Value> prefix, std::string_view column) {
  std::string where;
  for (std::string_view c : prefixColumns) where += fmt::format("{} IS ? AND ", c);
  const auto statement = [&](std::string_view cond, bool ordered) {
    return std::make_unique<SQLite::Statement>(
        db, fmt::format("SELECT {0} FROM sync_queue INDEXED BY {1} WHERE {2}{3}{4} LIMIT 1", column, kViewIndex, where,
                        cond, ordered ? fmt::format(" ORDER BY {}", column) : std::string()));
  };
  const auto isNull = statement(fmt::format("{} IS NULL", column), false);
  const auto first = statement(fmt::format("{} IS NOT NULL", column), true);
  const auto after = statement(fmt::format("{} > ?", column), true);
  const auto bindPrefix = [&](SQLite::Statement& q) {
    for (std::size_t i = 0; i < prefix.size(); ++i) bindValue(q, static_cast<int>(i) + 1, prefix[i]);
  };
  std::vector<Value> out;
  bindPrefix(*isNull);
  if (isNull->executeStep()) out.emplace_back(std::nullopt);
  bindPrefix(*first);
  if (!first->executeStep()) return out;
  out.emplace_back(first->getColumn(0).getString());
  for (;;) {
    after->reset();
    bindPrefix(*after);
    after->bind(static_cast<int>(prefix.size()) + 1, *out.back());
    if (!after->executeStep()) return out;
    out.emplace_back(after->getColumn(0).getString());
  }
}

// One group's rows, most recent first; `row` is read once the cursor stands on one.
struct GroupCursor {
  std::unique_ptr<SQLite::Statement> q;
  bool more = false;
};

// SQLite's order of two values of a column, by storage class (NULL, numbers,
// text, blob) and then by value, as ORDER BY compares them.
int compareColumn(const SQLite::Column& a, const SQLite::Column& b) {
  const auto rank = [](const SQLite::Column& c) {
    if (c.isNull()) return 0;
    if (c.isInteger() || c.isFloat()) return 1;
    return c.isText() ? 2 : 3;
  };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (ra == 1) {
    const double x = a.getDouble(), y = b.getDouble();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const std::string_view x = queue_detail::textView(a), y = queue_detail::textView(b);
  return x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
}

// True when the row under `a` is listed before the one under `b`: the later
// updated_at (column 10), then the higher id (column 0).
bool listedBefore(SQLite::Statement& a, SQLite::Statement& b) {
  if (int c = compareColumn(a.getColumn(10), b.getColumn(10)); c != 0) return c > 0;
  return a.getColumn(0).getInt64() > b.getColumn(0).getInt64();
}

}  // namespace

Result<std::vector<QueueRowView>> SyncQueue::ListQueueRows(const QueueFilter& f, int limit) {
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    SQLite::Database& db = lease.db();
    std::vector<QueueRowView> rows;
    if (limit <= 0) return rows;
    // One snapshot for the seeks and every group's walk.
    SQLite::Transaction snapshot(db);
    constexpr std::string_view kGroupColumns[] = {"integration_id", "entity_type", "status"};
    const Value filters[] = {f.IntegrationID.empty() ? Value() : Value(f.IntegrationID),
                             f.EntityType.empty() ? Value() : Value(f.EntityType),
                             f.Status.empty() ? Value() : Value(f.Status)};
    // The groups the filters allow, column by column.
    std::vector<std::vector<Value>> groups(1);
    for (std::size_t level = 0; level < 3; ++level) {
      std::vector<std::vector<Value>> next;
      for (auto& g : groups) {
        std::vector<Value> values = filters[level]
                                        ? std::vector<Value>{filters[level]}
                                        : distinctValues(db, std::span(kGroupColumns, level), g, kGroupColumns[level]);
        for (Value& v : values) {
          next.push_back(g);
          next.back().push_back(std::move(v));
        }
      }
      groups = std::move(next);
    }
    const std::string walk = fmt::format(
        "SELECT {} FROM sync_queue INDEXED BY {} WHERE integration_id IS ? AND entity_type IS ? AND status IS ? "
        "ORDER BY updated_at DESC, id DESC",
        kViewColumns, kViewIndex);
    std::vector<GroupCursor> cursors;
    cursors.reserve(groups.size());
    for (const auto& g : groups) {
      GroupCursor c{std::make_unique<SQLite::Statement>(db, walk), false};
      for (int i = 0; i < 3; ++i) bindValue(*c.q, i + 1, g[static_cast<std::size_t>(i)]);
      c.more = c.q->executeStep();
      if (c.more) cursors.push_back(std::move(c));
    }
    // The groups by their next row, the one listed first on top.
    const auto later = [](const GroupCursor* a, const GroupCursor* b) { return listedBefore(*b->q, *a->q); };
    std::vector<GroupCursor*> heap;
    for (auto& c : cursors) heap.push_back(&c);
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty() && static_cast<int>(rows.size()) < limit) {
      std::pop_heap(heap.begin(), heap.end(), later);
      GroupCursor* top = heap.back();
      rows.push_back(readViewRow(*top->q));
      if (top->q->executeStep()) std::push_heap(heap.begin(), heap.end(), later);
      else heap.pop_back();
    }
    cursors.clear();
    snapshot.commit();
    return rows;
  });
}

// Every count reads an index that holds the grouped column beside its filters,
// never the rows themselves: an integration's statuses from idx_sync_queue_integration
// (integration_id, status), the rest of an integration's counts from the listing's
// index, and the statuses of one entity type across integrations from the
// listing's index once per integration (each found by a seek). Without filters the
// column's own index is read whole. The planner is not left to choose: the store
// keeps no statistics, and without them it would count an entity type's statuses
// by a visit to each of its rows.
Result<> SyncQueue::CountQueueBy(QueueCountColumn column, std::string_view integrationId,
                                 std::string_view entityType, std::map<std::string, std::int64_t>& counts) {
  const std::string_view col = column == QueueCountColumn::Status ? "status" : "entity_type";
  std::string_view index;
  if (!integrationId.empty())
    index = column == QueueCountColumn::Status && entityType.empty() ? "idx_sync_queue_integration" : kViewIndex;
  else if (!entityType.empty())
    index = kViewIndex;
  const std::string sql = fmt::format("SELECT {0}, COUNT(*) FROM sync_queue{1}{2} WHERE 1=1{3}{4} GROUP BY {0}", col,
                                      index.empty() ? "" : " INDEXED BY ", index,
                                      index.empty() ? "" : " AND integration_id IS ?",
                                      entityType.empty() ? "" : " AND entity_type = ?");
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    SQLite::Database& db = lease.db();
    SQLite::Transaction snapshot(db);
    const auto countOf = [&](const Value* owner) {
      SQLite::Statement q(db, sql);
      int i = 1;
      if (owner) bindValue(q, i++, *owner);
      if (!entityType.empty()) q.bind(i++, std::string(entityType));
      while (q.executeStep()) {
        if (q.getColumn(0).isNull()) throw std::runtime_error(fmt::format("NULL {} in sync_queue", col));
        counts[q.getColumn(0).getString()] += q.getColumn(1).getInt64();
      }
    };
    if (index.empty()) {
      countOf(nullptr);
    } else {
      const std::vector<Value> owners = integrationId.empty()
                                            ? distinctValues(db, {}, {}, "integration_id")
                                            : std::vector<Value>{Value(std::string(integrationId))};
      for (const Value& owner : owners) countOf(&owner);
    }
    snapshot.commit();
  });
}

Result<std::optional<QueueRowView>> SyncQueue::GetQueueRow(std::int64_t id) {
  ReadLease lease = store_.read();
  return sqliteTry([&]() -> std::optional<QueueRowView> {
    SQLite::Statement q(lease.db(), fmt::format("SELECT {}, data FROM sync_queue WHERE id = ?", kViewColumns));
    q.bind(1, static_cast<std::int64_t>(id));
    if (!q.executeStep()) return std::nullopt;
    QueueRowView r = readViewRow(q);
    r.Data = textCol(q, 11);
    return r;
  });
}

}  // namespace livanto
