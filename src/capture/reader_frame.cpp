#include "capture/reader_frame.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stop_token>
#include <vector>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/read_ahead.h"
#include "capture/trigger_installer.h"
#include "store/store_fault_log.h"

namespace livanto {

bool getInactive(const NullText& v) {
  if (!v || v->empty()) return false;
  const std::string& s = *v;
  return s == "1" || s == "true" || s == "S" || s == "s" || static_cast<unsigned char>(s[0]) == 0x01;
}

// ---- RowReader -------------------------------------------------------------

void RowReader::failAt(std::size_t i, std::string_view why) {
  if (error_) return;
  std::string name = i < row_.size() ? row_.columns().at(i).name : std::string();
  error_ = errorf("sql: Scan error on column index {}, name \"{}\": {}", i, name, why);
}

std::optional<std::size_t> RowReader::take(const char* kind) {
  std::size_t i = next_++;
  if (error_) return std::nullopt;
  if (i >= row_.size()) {
    error_ = errorf("sql: expected more than {} destination arguments in Scan, reading {}", row_.size(), kind);
    return std::nullopt;
  }
  return i;
}

std::string RowReader::id() {
  auto i = take("text");
  if (!i) return {};
  if (row_.isNull(*i)) {
    failAt(*i, "converting NULL to string is unsupported");
    return {};
  }
  return *row_.raw(*i);
}

NullText RowReader::text() {
  auto i = take("text");
  if (!i) return std::nullopt;
  return row_.text(*i);
}

NullNumber RowReader::number() {
  auto i = take("number");
  if (!i) return std::nullopt;
  auto v = row_.f64(*i);
  if (!v) {
    failAt(*i, v.error().message);
    return std::nullopt;
  }
  return *v;
}

NullInt RowReader::integer() {
  auto i = take("integer");
  if (!i) return std::nullopt;
  auto v = row_.i64(*i);
  if (!v) {
    failAt(*i, v.error().message);
    return std::nullopt;
  }
  return *v;
}

NullText RowReader::timeText() {
  auto i = take("time");
  if (!i) return std::nullopt;
  if (row_.isNull(*i)) return std::nullopt;
  auto v = row_.time(*i);
  if (!v) {
    failAt(*i, v.error().message);
    return std::nullopt;
  }
  return row_.text(*i);
}

NullText RowReader::timeRFC3339() {
  auto i = take("time");
  if (!i) return std::nullopt;
  auto v = row_.time(*i);
  if (!v) {
    failAt(*i, v.error().message);
    return std::nullopt;
  }
  if (!*v) return std::nullopt;
  return formatRFC3339Local(**v, 9);
}

// ---- read time -------------------------------------------------------------

namespace {

std::optional<std::string> firstText(erp::Querier& erp, std::string_view sql) {
  auto row = erp.queryRow(sql);
  if (!row || !*row || (*row)->size() == 0 || (*row)->isNull(0)) return std::nullopt;
  return (*row)->text(0);
}

}  // namespace

Result<std::string> takeReadTime(erp::Querier& erp, const ErpClockSource& source) {
  auto reading = source ? source(erp) : readErpClock(erp);
  if (!reading) return fail(reading.error());
  auto held = holdErpTime(*reading);
  if (!held) return fail(held.error());
  return std::move(held->time);
}

ReadTime readTimeFor(ReaderEnv& env, erp::Querier& erp, std::string_view entityType) {
  auto t = takeReadTime(erp, env.erpClock);
  if (t) return *t;
  env.log.warn("[ReadTime] {}: falha ao ler o relógio do ERP — fila deduplicada só pelo conteúdo: {}", entityType,
               t.error());
  return std::nullopt;
}

void waitUntilReadTimeCovers(erp::Querier& erp) {
  auto micros = firstText(erp, "SELECT MICROSECOND(NOW(6))");
  if (!micros) return;
  long us = 0;
  auto [p, ec] = std::from_chars(micros->data(), micros->data() + micros->size(), us);
  if (ec != std::errc() || us < 0 || us > 999999) return;
  // Into the second after next: a reading there, two seconds back, is this second.
  std::this_thread::sleep_for(std::chrono::microseconds(2000000 - us) + std::chrono::milliseconds(5));
}

bool stampedAfter(erp::Querier& erp, std::string_view time) {
  for (std::string_view table : syncTimestampTables()) {
    auto has = columnExists(erp, table, "sync_timestamp");
    if (!has) return true;
    if (!*has) continue;
    // The install indexes the column: one seek per table.
    auto row = erp.queryRow(fmt::format("SELECT 1 FROM `{}` WHERE sync_timestamp > ? LIMIT 1", table),
                            {std::string(time)});
    if (!row || *row) return true;
  }
  return false;
}

// ---- QueueWriter -----------------------------------------------------------

QueueWriter::QueueWriter(ReaderEnv& env, std::string integrationId, std::string entityType, Transaction tx)
    : env_(&env),
      integrationId_(std::move(integrationId)),
      entityType_(std::move(entityType)),
      tx_(std::make_unique<Transaction>(std::move(tx))) {}

QueueWriter::~QueueWriter() {
  // The statements are closed before the transaction ends, on every way out.
  pictures_.reset();
  writer_.reset();
  if (tx_) tx_->rollback();
}

Result<QueueWriter> QueueWriter::Begin(ReaderEnv& env, std::string integrationId, std::string entityType,
                                       std::string_view changeType, ReadTime readAt) {
  return Begin(env, std::move(integrationId), std::move(entityType), changeType, std::move(readAt), false);
}

Result<QueueWriter> QueueWriter::Begin(ReaderEnv& env, std::string integrationId, std::string entityType,
                                       std::string_view changeType, ReadTime readAt, bool bareErrors) {
  auto tx = env.store.begin();
  if (!tx) return fail(bareErrors ? tx.error() : wrap("failed to begin tx", tx.error()));
  QueueWriter w(env, std::move(integrationId), std::move(entityType), std::move(*tx));
  w.bareErrors_ = bareErrors;
  auto writer =
      env.queue.writer(*w.tx_, w.integrationId_, w.entityType_, changeType, std::move(readAt), env.ctx.replace);
  if (!writer) return fail(bareErrors ? writer.error() : wrap("failed to prepare insert", writer.error()));
  env.ctx.replace = false;
  w.writer_.emplace(std::move(*writer));
  return w;
}

QueueWriter::Outcome QueueWriter::put(std::string_view externalId, std::string_view data, std::string_view checksum,
                                      std::string_view stamp, bool dedupe, std::string_view pictureTable,
                                      std::string_view pictureGuid, std::string* insertError) {
  switch (writer_->put(externalId, data, checksum, stamp, dedupe, insertError)) {
    case SyncQueue::Writer::Outcome::Duplicate: return Outcome::Duplicate;
    case SyncQueue::Writer::Outcome::Failed: return Outcome::Failed;
    case SyncQueue::Writer::Outcome::Queued: break;
  }
  if (!pictureGuid.empty() && !pictureTable.empty()) {
    if (!pictures_) pictures_.emplace(env_->pictures, tx_->db());
    pictures_->put(integrationId_, pictureTable, pictureGuid);
  }
  return Outcome::Queued;
}

Result<> QueueWriter::commit() {
  if (auto live = writer_->checkIntegration(); !live) return fail(live.error());
  const std::int64_t replaced = writer_->replaced();
  pictures_.reset();
  writer_->close();
  auto r = tx_->commit();
  if (!r) return fail(bareErrors_ ? r.error() : wrap("failed to commit tx", r.error()));
  if (env_->storeFaults) env_->storeFaults->recovered();
  if (replaced > 0)
    env_->log.info("[ClearQueue] Removidos {} registros (todos os status) de {} para integração {}", replaced,
                   entityType_, integrationId_);
  return {};
}

// ---- shared row handling ---------------------------------------------------

Error endCallWith(ReaderEnv& env, Error e, std::int64_t rowsLost) {
  if (env.storeFaults && e.is(kErrStoreUnavailable)) env.storeFaults->addRows(rowsLost);
  return e;
}

namespace {

void logLine(Logger& log, const std::string& pattern, std::string_view arg) {
  if (!pattern.empty()) log.error(fmt::runtime(pattern), arg);
}

// What the store takes of a record: its key, bytes, checksum, the row's stamp
// and its picture.
struct RecordFields {
  std::string externalId;
  std::string data;  // the record's JSON
  std::string checksum;
  std::string stamp;
  std::string pictureGuid;
};

// The record's fields out of the row's result; its cursor stays in `r`.
RecordFields recordFields(RowResult& r, std::string&& data) {
  return RecordFields{std::move(r.externalId), std::move(data), std::move(r.checksum), r.cursorTime,
                      std::move(r.pictureGuid)};
}

// A record made of a readable, non-skipped row, into the queue (or found there).
void putRecord(ReaderEnv& env, QueueWriter& w, const RecordFields& r, bool dedupe, const std::string& pictureTable,
               const RowLines& lines, LoadStats& stats) {
  std::string insertError;
  switch (w.put(r.externalId, r.data, r.checksum, r.stamp, dedupe, pictureTable, r.pictureGuid, &insertError)) {
    case QueueWriter::Outcome::Queued: ++stats.queued; break;
    case QueueWriter::Outcome::Duplicate: ++stats.duplicates; break;
    case QueueWriter::Outcome::Failed:
      // A failure of the store is the call's, told once by its caller.
      if (!w.storeFailure()) logLine(env.log, lines.insertError, insertError);
      ++stats.failed;
      break;
  }
}

// The rule on one row and, for a row to queue, its record's JSON in `data`.
// Unreadable, skipped and unwritable rows are counted (and logged) here; false
// when the row was unreadable.
bool makeRecord(ReaderEnv& env, const erp::Row& row, const RowRule& rule, const RowLines& lines, LoadStats& stats,
                RowResult& r, std::optional<std::string>& data) {
  r = rule(row);
  if (r.kind == RowResult::Kind::Unreadable) {
    logLine(env.log, lines.scanError, r.error.message);
    ++stats.unreadable;
    return false;
  }
  if (r.kind == RowResult::Kind::Skip) {
    ++stats.skipped[r.skipReason];
    return true;
  }
  auto json = r.record.json();
  if (!json) {
    logLine(env.log, lines.marshalError, json.error().message);
    ++stats.failed;
    return true;
  }
  data = std::move(*json);
  return true;
}

// Runs the rule on one row and queues its record; false when it was unreadable.
bool handleRow(ReaderEnv& env, QueueWriter& w, const erp::Row& row, const RowRule& rule, bool dedupe,
               const std::string& pictureTable, const RowLines& lines, LoadStats& stats, RowResult* out) {
  RowResult r;
  std::optional<std::string> data;
  if (!makeRecord(env, row, rule, lines, stats, r, data)) return false;
  if (data) putRecord(env, w, recordFields(r, std::move(*data)), dedupe, pictureTable, lines, stats);
  if (out) {
    out->cursorTime = std::move(r.cursorTime);
    out->cursorId = std::move(r.cursorId);
  }
  return true;
}

}  // namespace

namespace {

// The rows of a streamed result read and turned into records on a thread of their
// own, handed over in blocks while the caller writes the block before into the
// store: the ERP's answer, the records' making and the store's inserts go on side
// by side instead of in turn. The thread only reads the result and runs the rule;
// the store is the caller's alone. Unreadable, skipped and unwritable records are
// counted (and logged) here; the caller adds the counts once the feed is over.
class RowFeed {
 public:
  struct Block {
    // What the store takes of each record; the rest of the rows' results (the
    // records' fields) goes on this thread, not on the one that holds the store.
    std::vector<RecordFields> rows;
    std::int64_t read = 0;  // rows of the result this block stands for, the dropped ones included
  };

  RowFeed(ReaderEnv& env, erp::Rows& rows, const RowRule& rule, const RowLines& lines)
      : env_(env), rows_(rows), rule_(rule), lines_(lines),
        blocks_(kBlocksAhead, [this](std::stop_token st) { return nextBlock(st); }) {}

  // The next block, waiting for it; nothing once the result is over.
  std::optional<Block> next() { return blocks_.next(); }

  // Ends the reading (after the row in hand) and waits for the thread. After it,
  // `stats()` holds what was counted here, and rethrow() raises what the rule threw.
  void stop() { blocks_.stop(); }
  const LoadStats& stats() const { return stats_; }
  void rethrow() const { blocks_.rethrow(); }

 private:
  static constexpr std::int64_t kBlockRows = 256;
  static constexpr std::size_t kBlocksAhead = 4;

  // Up to a block's worth of rows; nothing once the result is over (or the feed
  // is stopped).
  std::optional<Block> nextBlock(const std::stop_token& st) {
    Block b;
    while (!over_ && b.read < kBlockRows) {
      if (st.stop_requested() || !rows_.next()) {
        over_ = true;
        break;
      }
      ++b.read;
      take(b);
    }
    if (b.read == 0) return std::nullopt;
    return b;
  }

  void take(Block& b) {
    RowResult r;
    std::optional<std::string> data;
    (void)makeRecord(env_, rows_.row(), rule_, lines_, stats_, r, data);
    if (data) b.rows.push_back(recordFields(r, std::move(*data)));
  }

  ReaderEnv& env_;
  erp::Rows& rows_;
  const RowRule& rule_;
  const RowLines& lines_;
  LoadStats stats_;  // the reading side's own until it ends
  bool over_ = false;
  ReadAhead<Block> blocks_;  // last: its thread starts once everything it uses exists
};

void addFeedCounts(LoadStats& to, const LoadStats& feed) {
  to.unreadable += feed.unreadable;
  to.failed += feed.failed;
  for (const auto& [reason, n] : feed.skipped) to.skipped[reason] += n;
}

}  // namespace

Error loadStopped(std::string_view entityType) {
  return Error(fmt::format("carga de {} interrompida", entityType), std::string(kLoadStopped));
}

Result<LoadStats> runStreamLoad(ReaderEnv& env, erp::Querier& erp, std::string_view integrationId,
                                const StreamSpec& spec, const RowRule& rule) {
  // Taken before the first read: every version stamped at or before it is
  // one this call can see.
  const ReadTime readAt = readTimeFor(env, erp, spec.entityType);
  auto rows = erp.stream(spec.sql, spec.args, erp::StreamOptions{.serverWriteWait = kReaderStreamWriteWait});
  if (!rows) return fail(wrap(spec.queryError, rows.error()));
  // Declared after the rows: on every way out the statement and the transaction
  // go before the ERP result is closed, and the feed's thread ends before both.
  std::optional<QueueWriter> w;
  LoadStats stats;
  RowFeed feed(env, **rows, rule, spec.lines);
  while (std::optional<RowFeed::Block> block = feed.next()) {
    // Between two blocks: a stopped load gives the store back at once (its
    // transaction rolls back as `w` goes), however much of the table is left.
    if (env.ctx.stop.stop_requested()) return fail(loadStopped(spec.entityType));
    if (!w) {
      // The store is taken at the first row, once the ERP has answered.
      auto begun = QueueWriter::Begin(env, std::string(integrationId), spec.entityType, spec.changeType,
                                      readAt, spec.bareLocalErrors);
      if (!begun) return fail(begun.error());
      w.emplace(std::move(*begun));
    }
    stats.read += block->read;
    for (const RecordFields& ready : block->rows) {
      putRecord(env, *w, ready, spec.dedupe, spec.pictureTable, spec.lines, stats);
      if (w->storeFailure()) return fail(endCallWith(env, *w->storeFailure(), stats.queued + 1));
    }
  }
  feed.stop();
  feed.rethrow();
  if (env.ctx.stop.stop_requested()) return fail(loadStopped(spec.entityType));
  addFeedCounts(stats, feed.stats());
  if (auto e = (*rows)->err(); !e) return fail(e.error());
  if (!w && env.ctx.replace) {
    // A replacing read of an empty result still removes the entity's old rows.
    auto begun = QueueWriter::Begin(env, std::string(integrationId), spec.entityType, spec.changeType, readAt,
                                    spec.bareLocalErrors);
    if (!begun) return fail(begun.error());
    w.emplace(std::move(*begun));
  }
  if (w) {
    if (auto c = w->commit(); !c) return fail(endCallWith(env, c.error(), stats.queued));
  }
  return stats;
}

StreamSpec dedupedStreamSpec(std::string_view entityType, std::string sql, std::string_view table) {
  StreamSpec spec;
  spec.entityType = entityType;
  spec.changeType = "INSERT";
  spec.sql = std::move(sql);
  spec.queryError = fmt::format("failed to query {}", table);
  spec.dedupe = true;
  return spec;
}

std::string keysetPageQuery(const KeysetSpec& spec) {
  const std::string& a = spec.alias;
  std::string keyset = fmt::format("{0}.sync_timestamp > ? OR ({0}.sync_timestamp = ? AND {0}.id > ?)", a);
  std::string where = spec.filter.empty() ? keyset : fmt::format("({}) AND ({})", spec.filter, keyset);
  return fmt::format("{} WHERE {} ORDER BY {}.sync_timestamp, {}.id LIMIT {}", spec.select, where, a, a,
                     spec.pageSize);
}

namespace {

// One page of a keyset poll, read whole into `page` and its result closed.
Result<> readKeysetPage(erp::Querier& erp, const std::string& sql, const std::string& cursorTime,
                        std::int64_t cursorId, std::vector<erp::Row>& page) {
  page.clear();
  auto rows = erp.query(sql, erp::Args{cursorTime, cursorTime, cursorId});
  if (!rows) return fail(rows.error());
  while ((*rows)->next()) page.push_back((*rows)->row());
  if (auto e = (*rows)->err(); !e) return fail(e.error());
  return {};
}

// The cursor past a row read: its stamp, and its id where that is a number.
void advanceKeyset(const RowResult& cur, std::string& cursorTime, std::int64_t& cursorId) {
  if (!cur.cursorTime.empty()) cursorTime = cur.cursorTime;
  std::int64_t id = 0;
  auto [p, ec] = std::from_chars(cur.cursorId.data(), cur.cursorId.data() + cur.cursorId.size(), id);
  if (ec == std::errc() && p == cur.cursorId.data() + cur.cursorId.size()) cursorId = id;
}

// What a change poll asks on a read connection before it takes the store: the
// duplicate rules for each record, and the records found missing, held until the
// last page is read, so a poll that finds a few changes in a large table (a
// stamp column just installed, a hold of the cursor) never holds the store
// while it reads the ERP. Past kHeld records the store is taken for the rest of
// the call, and the writer asks, in its own transaction.
class MissingRecords {
 public:
  static constexpr std::size_t kHeld = 2000;

  MissingRecords(ReaderEnv& env, std::string_view integrationId, const KeysetSpec& spec)
      : env_(env), integrationId_(integrationId), spec_(spec) {}

  // A duplicate counted, or the record held; true once kHeld records wait.
  bool check(RowResult& cur, std::string&& data, LoadStats& stats) {
    if (!known_) {
      reads_.emplace(env_.store.read());
      known_.emplace(reads_->db(), std::string(integrationId_), std::string(spec_.entityType), spec_.changeType);
    }
    if (known_->queued(cur.externalId, data, cur.cursorTime)) {
      ++stats.duplicates;
      return false;
    }
    held_.push_back(recordFields(cur, std::move(data)));
    return held_.size() >= kHeld;
  }
  // The page's read connection goes back between pages.
  void endPage() {
    known_.reset();
    reads_.reset();
  }
  // Puts the held records through `w`, which asks the duplicate rules again.
  Result<> putAll(QueueWriter& w, LoadStats& stats) {
    for (const RecordFields& r : held_) {
      putRecord(env_, w, r, spec_.dedupe, spec_.pictureTable, spec_.lines, stats);
      if (w.storeFailure()) return fail(endCallWith(env_, *w.storeFailure(), stats.queued + 1));
    }
    held_.clear();
    return {};
  }
  bool empty() const { return held_.empty(); }

 private:
  ReaderEnv& env_;
  std::string_view integrationId_;
  const KeysetSpec& spec_;
  std::optional<ReadLease> reads_;
  std::optional<SyncQueue::DuplicateCheck> known_;
  std::vector<RecordFields> held_;
};

}  // namespace

Result<LoadStats> runKeysetPoll(ReaderEnv& env, erp::Querier& erp, std::string_view integrationId,
                                const Since& since, const KeysetSpec& spec, const RowRule& rule) {
  const std::string sql = keysetPageQuery(spec);
  const ReadTime readAt = readTimeFor(env, erp, spec.entityType);
  std::optional<QueueWriter> w;
  std::string cursorTime = since.bound();
  std::int64_t cursorId = 0;
  LoadStats stats;
  std::vector<erp::Row> page;
  MissingRecords missing(env, integrationId, spec);
  auto begin = [&]() -> Result<> {
    // No read connection is kept while the store is waited for.
    missing.endPage();
    auto begun = QueueWriter::Begin(env, std::string(integrationId), spec.entityType, spec.changeType, readAt,
                                    spec.bareLocalErrors);
    if (!begun) return fail(begun.error());
    w.emplace(std::move(*begun));
    return missing.putAll(*w, stats);
  };
  // A replacing read, or one without duplicate rules, writes from its first row.
  const bool checkFirst = spec.dedupe && !env.ctx.replace;
  for (std::int64_t n = 0;; ++n) {
    const std::string pageStartTime = cursorTime;
    const std::int64_t pageStartId = cursorId;
    // The page is read whole and its result closed before the store is taken,
    // so the ERP never waits on the store, nor the store on the ERP.
    if (auto read = readKeysetPage(erp, sql, cursorTime, cursorId, page); !read)
      return fail(wrap(fmt::format(fmt::runtime(spec.pageError), n), read.error()));
    ++stats.pages;
    if (!page.empty() && !w && !checkFirst) {
      if (auto b = begin(); !b) return fail(b.error());
    }
    int readInPage = 0;
    bool unreadable = false;
    for (const erp::Row& row : page) {
      ++stats.read;
      RowResult cur;
      bool readable = true;
      if (w) {
        readable = handleRow(env, *w, row, rule, spec.dedupe, spec.pictureTable, spec.lines, stats, &cur);
      } else {
        std::optional<std::string> data;
        readable = makeRecord(env, row, rule, spec.lines, stats, cur, data);
        if (data && missing.check(cur, std::move(*data), stats)) {
          if (auto b = begin(); !b) return fail(b.error());
        }
      }
      if (w && w->storeFailure()) return fail(endCallWith(env, *w->storeFailure(), stats.queued + 1));
      if (!readable) {
        unreadable = true;
        continue;
      }
      ++readInPage;
      advanceKeyset(cur, cursorTime, cursorId);
    }
    missing.endPage();
    if (unreadable || readInPage < spec.pageSize) break;
    // A full page that left the cursor where it was would be read again for ever.
    if (cursorTime == pageStartTime && cursorId == pageStartId) break;
  }
  if (!w && !missing.empty()) {
    if (auto b = begin(); !b) return fail(b.error());
  }
  if (w) {
    if (auto c = w->commit(); !c) return fail(endCallWith(env, c.error(), stats.queued));
  }
  return stats;
}

std::int64_t countOrZero(erp::Querier& erp, std::string_view sql, const erp::Args& args) {
  auto row = erp.queryRow(sql, args);
  if (!row || !*row || (*row)->size() == 0) return 0;
  auto n = (*row)->i64(0);
  return n ? n->value_or(0) : 0;
}

// ---- Since -----------------------------------------------------------------

Since Since::FromLocal(SysTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return Since{fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec)};
}

}  // namespace livanto
