// The admin queue page's rows: the listing under any filters and one row with
// its data, on a read connection that never waits for a writer.
#include "capture/sync_queue_views.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "store/store.h"

namespace livanto {

// The listing: idx_sync_queue_view (integration_id, entity_type, status,
// updated_at, id) holds, for each group of rows alike in those three columns, the
// group's rows in listing order. A listing reads the groups its filters allow
// (the keys of the tally that have rows), each walked backwards from its
// most recent row by a statement of its own, and merges them, stepping only the
// group whose row comes next: it reads the rows it lists and one more per group,
// whatever the size of the queue and whichever filters are set. A sort of the
// matching rows, what a single statement would need for every filter but all
// three, cost seconds over a million rows.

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
  const std::string_view x = textView(a), y = textView(b);
  return x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
}

// True when the row under `a` is listed before the one under `b`: the later
// updated_at (column 10), then the higher id (column 0).
bool listedBefore(SQLite::Statement& a, SQLite::Statement& b) {
  if (int c = compareColumn(a.getColumn(10), b.getColumn(10)); c != 0) return c > 0;
  return a.getColumn(0).getInt64() > b.getColumn(0).getInt64();
}

// The groups of rows that the filters allow, from the keys of the tally that
// have rows: integration (nullopt for NULL), entity type and status. A NULL
// status is counted as "", so a "" group walks the NULL ones too.
std::vector<std::array<Value, 3>> listedGroups(SQLite::Database& db, const QueueFilter& f) {
  std::string sql = "SELECT integration_id, unowned, entity_type, status FROM sync_queue_tally WHERE 1=1";
  if (!f.IntegrationID.empty()) sql += " AND integration_id = ? AND unowned = 0";
  if (!f.EntityType.empty()) sql += " AND entity_type = ?";
  if (!f.Status.empty()) sql += " AND status = ?";
  sql += " GROUP BY 1, 2, 3, 4 HAVING SUM(rows) > 0";
  SQLite::Statement q(db, sql);
  int at = 0;
  for (const std::string* v : {&f.IntegrationID, &f.EntityType, &f.Status})
    if (!v->empty()) q.bind(++at, *v);
  std::vector<std::array<Value, 3>> groups;
  while (q.executeStep()) {
    const Value owner = q.getColumn(1).getInt64() != 0 ? Value() : Value(q.getColumn(0).getString());
    const std::string entity = q.getColumn(2).getString(), status = q.getColumn(3).getString();
    groups.push_back({owner, entity, status});
    if (status.empty()) groups.push_back({owner, entity, Value()});
  }
  return groups;
}

}  // namespace

Result<std::vector<QueueRowView>> SyncQueueViews::ListQueueRows(const QueueFilter& f, int limit) {
  ReadLease lease = store_.read();
  return sqliteTry([&] {
    SQLite::Database& db = lease.db();
    std::vector<QueueRowView> rows;
    if (limit <= 0) return rows;
    // One snapshot for the groups and every group's walk.
    SQLite::Transaction snapshot(db);
    const std::string walk = fmt::format(
        "SELECT {} FROM sync_queue INDEXED BY {} WHERE integration_id IS ? AND entity_type IS ? AND status IS ? "
        "ORDER BY updated_at DESC, id DESC",
        kViewColumns, kViewIndex);
    std::vector<GroupCursor> cursors;
    for (const auto& g : listedGroups(db, f)) {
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

Result<std::optional<QueueRowView>> SyncQueueViews::GetQueueRow(std::int64_t id) {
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
