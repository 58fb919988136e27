#pragma once
// The frame every ERP reader shares, as a small toolkit, so that an entity reader
// is only its query, its row rule (columns -> record, external id, checksum) and
// its log lines:
//   RowReader      reads the selected columns in order with the NULL rules
//   getInactive    the one truth test of a text flag
//   QueueWriter    one local transaction, and one prepared queue insert and
//                  picture insert, per call
//   runStreamLoad  initial load, full pull and whole-table poll: one streamed query
//   runKeysetPoll  change poll in pages of 500 by (sync_timestamp, id)
//
// Every call is all or nothing: one local transaction takes every insert of the
// call, and nothing of the call stays queued unless it ends with the commit.
// Row-level failures (an unreadable row, a skip rule, a record that cannot be
// written, a duplicate, a failed insert) pass the row over and never end the call.
// A failure of the store itself (a full disk, an I/O error) is no row's: it ends
// the call at once with that error, without a line per row, since nothing of the
// call could be committed (SQLite may even have rolled the transaction back).
//
// No user of the store waits on the ERP: the ERP query is opened first and the
// local transaction begins only at its first row, so an ERP that is slow to
// answer (a locked table, a long plan) holds nothing of the store. A stream
// raises the session's net_write_timeout while it is read, so a wait for the
// store at that first row cannot make the ERP server abort the stream. A change
// poll reads each page of 500 whole before it touches the store, asks the
// duplicate rules on a read connection, and holds what is missing until its last
// page (up to 2,000 records; past them it takes the store for the rest).
//
// Runs in the caller's thread; a load holds the store's one write connection
// from its first row to its commit or rollback (a call whose ERP result is empty
// never takes it, unless it replaces the entity's rows).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "capture/erp_clock.h"
#include "capture/picture_queue.h"
#include "capture/record_json.h"
#include "capture/sync_queue.h"
#include "erp/erp.h"
#include "base/error.h"
#include "store/store.h"
#include "base/time_util.h"

namespace livanto {

class Logger;
class StoreFaultLog;

using NullText = std::optional<std::string>;
using NullNumber = std::optional<double>;
using NullInt = std::optional<std::int64_t>;

// True exactly for "1", "true", "S", "s" or a text whose first byte is 0x01 (a
// BIT(1) value arriving as a raw byte); NULL, empty and everything else are false.
bool getInactive(const NullText& v);
// A BIT(1) flag selected as "CAST(x AS UNSIGNED)": true when above 0.
inline bool flagSet(const NullInt& v) { return v.value_or(0) > 0; }
inline const std::string& orEmpty(const NullText& v) {
  static const std::string empty;
  return v ? *v : empty;
}
// The year-month-day of a DATE or DATETIME read with timeText(); empty for NULL.
inline std::string erpDateText(const NullText& v) { return v ? v->substr(0, 10) : std::string(); }
inline double orZero(const NullNumber& v) { return v.value_or(0.0); }
inline std::int64_t orZero(const NullInt& v) { return v.value_or(0); }

// A record with the identity keys most entities carry: `id` and `external_id` (both
// the external id) and `erp_id` (the ERP row id as text).
inline Record identityRecord(std::string_view externalId, std::string_view erpId) {
  Record r;
  r.set("id", externalId).set("external_id", externalId).set("erp_id", erpId);
  return r;
}

// Reads the columns of one row in select order. The first conversion failure is
// kept (later reads then give empty values) and reported by error(); the row is
// then "unreadable" and is passed over.
class RowReader {
 public:
  explicit RowReader(const erp::Row& row) : row_(row) {}

  std::string id();        // non-nullable text (the ERP row id); NULL is a failure
  NullText text();
  NullNumber number();
  NullInt integer();
  NullText timeText();     // a DATE/DATETIME as the ERP's own text, validated
  // A DATE/DATETIME as RFC 3339 in the agent's local zone, with a fraction only
  // when it is not zero ("2025-03-10T00:00:00-03:00"); NULL and the zero date as NULL.
  NullText timeRFC3339();

  bool ok() const { return !error_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  std::optional<std::size_t> take(const char* kind);
  void failAt(std::size_t i, std::string_view why);
  const erp::Row& row_;
  std::size_t next_ = 0;
  std::optional<Error> error_;
};

// What a reader is given: the store, the queue its rows go into and the picture
// queue beside it (both on that store). The shared env is never changed; an
// initial loader runs on a copy carrying its call's context. `storeFaults`, when
// given, counts the rows that a failure of the store itself cost a call (the
// caller reports the failure), and hears of every commit that went through.
struct ReaderEnv {
  Store& store;
  Logger& log;
  SyncQueue& queue;
  PictureQueue& pictures;
  QueueContext ctx{};
  StoreFaultLog* storeFaults = nullptr;
  ErpClockSource erpClock = {};  // where read times come from; empty: readErpClock
};

// The read time of one reader call (see sync_queue.h): the ERP's time by the one
// rule of erp_clock.h (holdErpTime), the clock held before the oldest open
// transaction that has written rows, so every version stamped at or before it
// had committed when the reads begin (a writer stamps its rows when it writes
// them and commits later). Where the list of open transactions cannot be read
// (no PROCESS privilege, not MySQL) or is cut short, the clock 120 seconds back
// stands in. Readings come from `source` (readErpClock when empty). Fails when
// the ERP clock cannot be read.
Result<std::string> takeReadTime(erp::Querier& erp, const ErpClockSource& source = {});
// The same, logged at warn level when it fails ("[ReadTime] <entity>: ..."): the
// reader's rows are then queued under the data rule alone.
ReadTime readTimeFor(ReaderEnv& env, erp::Querier& erp, std::string_view entityType);
// Waits until a read time taken afterwards and held the rule's least two seconds
// covers every row stamped before the call (an install of the change columns just
// before a load stamps whole tables): about two seconds of the ERP's clock;
// returns at once when it cannot be read.
void waitUntilReadTimeCovers(erp::Querier& erp);
// Whether a row of a table with the change column sync_timestamp was stamped
// after `time` (the ERP's civil time), which a read time held back to it would
// leave to the polls after it. A table without the column has none; a probe
// that fails counts as stamped, so the caller does what it would without asking.
bool stampedAfter(erp::Querier& erp, std::string_view time);

// One reader call's transaction and prepared insert.
class QueueWriter {
 public:
  enum class Outcome { Queued, Duplicate, Failed };

  // "failed to begin tx: ..." / "failed to prepare insert: ...". The rows keep
  // `readAt`. With the env's `ctx.replace`, the entity's rows of the integration
  // are removed in this transaction first, and the env's flag is spent, so later
  // writers of the same call add to the new rows.
  static Result<QueueWriter> Begin(ReaderEnv& env, std::string integrationId, std::string entityType,
                                   std::string_view changeType, ReadTime readAt);
  QueueWriter(QueueWriter&&) noexcept = default;
  ~QueueWriter();

  // With `bareErrors` the begin, prepare and commit failures are returned as they
  // are, without their "failed to ..." context (readers that report them bare).
  static Result<QueueWriter> Begin(ReaderEnv& env, std::string integrationId, std::string entityType,
                                   std::string_view changeType, ReadTime readAt, bool bareErrors);
  // Dedupe (when asked), insert, then the picture hook after a successful insert.
  // `stamp` is the row's sync_timestamp text when the read saw it.
  // `insertError` receives the insert's failure text.
  Outcome put(std::string_view externalId, std::string_view data, std::string_view checksum, std::string_view stamp,
              bool dedupe, std::string_view pictureTable, std::string_view pictureGuid,
              std::string* insertError = nullptr);
  // Set once a put failed because the store itself did (a full disk, an I/O
  // error): the call must end with it, nothing of it can be committed.
  const std::optional<Error>& storeFailure() const { return writer_->storeFailure(); }
  // Refuses when the integration was deleted meanwhile (nothing of the call
  // stays), closes the statements, then "failed to commit tx: ...".
  Result<> commit();
  Transaction& tx() { return *tx_; }

 private:
  QueueWriter(ReaderEnv& env, std::string integrationId, std::string entityType, Transaction tx);
  ReaderEnv* env_;
  std::string integrationId_;
  std::string entityType_;
  std::unique_ptr<Transaction> tx_;
  std::optional<SyncQueue::Writer> writer_;
  std::optional<PictureQueue::Writer> pictures_;  // made at the call's first picture
  bool bareErrors_ = false;
};

// The error a reader call ends with. When the store itself failed, the rows the
// call loses with it (those its rollback takes back) are counted in env.storeFaults.
Error endCallWith(ReaderEnv& env, Error e, std::int64_t rowsLost);

// The verdict of a row rule on one ERP row.
struct RowResult {
  enum class Kind { Queue, Skip, Unreadable };
  Kind kind = Kind::Queue;
  std::string skipReason;  // the summary counter of a skip
  Error error;             // why the row could not be read
  // Change polls: where the row puts the page cursor (raw sync_timestamp text and id).
  std::string cursorTime;
  std::string cursorId;
  // What is queued.
  std::string externalId;
  Record record;
  std::string checksum;
  std::string pictureGuid;

  static RowResult skip(std::string reason) { return RowResult().skipped(std::move(reason)); }
  // A readable row of a change poll, at its place in the page.
  static RowResult at(std::string cursorTime, std::string cursorId) {
    RowResult r;
    r.cursorTime = std::move(cursorTime);
    r.cursorId = std::move(cursorId);
    return r;
  }
  // This row skipped for `reason`; a change poll's row keeps its place.
  RowResult skipped(std::string reason) && {
    kind = Kind::Skip;
    skipReason = std::move(reason);
    return std::move(*this);
  }
  static RowResult unreadable(Error e) {
    RowResult r;
    r.kind = Kind::Unreadable;
    r.error = std::move(e);
    return r;
  }
};

using RowRule = std::function<RowResult(const erp::Row&)>;

// Counts of one call, for the summary line the caller logs after the commit (never
// before it: a call that fails has queued nothing, whatever it counted).
struct LoadStats {
  std::int64_t read = 0;        // rows the ERP returned (unreadable ones included)
  std::int64_t queued = 0;
  std::int64_t duplicates = 0;
  std::int64_t unreadable = 0;
  std::int64_t failed = 0;      // JSON or insert failures
  std::int64_t pages = 0;
  std::map<std::string, std::int64_t, std::less<>> skipped;
  std::int64_t skips(std::string_view reason) const {
    auto it = skipped.find(reason);
    return it == skipped.end() ? 0 : it->second;
  }
};

// Optional log lines of a reader (fmt patterns with one "{}" for the error); an
// empty pattern logs nothing.
struct RowLines {
  std::string scanError;     // error level, e.g. "Failed to scan row: {}"
  std::string marshalError;  // error level
  std::string insertError;   // error level

  // The three lines of the catalogue loads that tell every row they pass over.
  static RowLines everyRow() {
    return {.scanError = "Failed to scan row: {}",
            .marshalError = "Failed to marshal data: {}",
            .insertError = "Failed to insert into sync_queue: {}"};
  }
};

struct StreamSpec {
  std::string entityType;
  std::string changeType = "INSERT";
  std::string sql;
  erp::Args args;
  std::string queryError;  // context of a failed query, e.g. "failed to query produto"
  bool dedupe = true;  // every path queues one version once
  std::string pictureTable;  // "produto", "pessoa", "empresa", or empty
  RowLines lines;
  bool bareLocalErrors = false;  // begin/prepare/commit failures without their context
};

// The settings of a whole-table read that writes "INSERT", dedupes every row and
// fails with "failed to query <table>: ..." when its query cannot be opened.
StreamSpec dedupedStreamSpec(std::string_view entityType, std::string sql, std::string_view table);

// How long the ERP server may wait for a reader to take its next streamed row:
// longer than any writer holds the store, which is what the reader may wait for.
inline constexpr std::chrono::seconds kReaderStreamWriteWait{600};

// "carga de <entity> interrompida", kind kLoadStopped: a load whose context was
// stopped.
Error loadStopped(std::string_view entityType);

// Initial load, full pull and whole-table poll. Returns the counts once committed;
// an error (query, begin, prepare, broken result, commit, a stop of the env's
// context seen between two blocks of rows) leaves nothing queued.
Result<LoadStats> runStreamLoad(ReaderEnv& env, erp::Querier& erp, std::string_view integrationId,
                                const StreamSpec& spec, const RowRule& rule);

// The first column of a single-row count, or 0 when the query fails: a count only
// feeds a log line and never fails a reader.
std::int64_t countOrZero(erp::Querier& erp, std::string_view sql, const erp::Args& args = {});

// The cursor of a change poll: an ERP date-time in the ERP's own terms
// ("YYYY-MM-DD HH:MM:SS"), or zero, which reads every row that has a stamp.
struct Since {
  std::string text;  // empty: zero
  bool zero() const { return text.empty(); }
  static Since Zero() { return {}; }
  // A point in time as the agent's local civil time (the ERP connection's zone).
  static Since FromLocal(SysTime t);
  // The text bound in place of a zero cursor: older than any DATETIME.
  static constexpr std::string_view kZeroBound = "0001-01-01 00:00:00";
  std::string bound() const { return zero() ? std::string(kZeroBound) : text; }
};


struct KeysetSpec {
  std::string entityType;
  std::string changeType = "UPDATE";
  std::string select;   // "SELECT ... FROM produto LEFT JOIN ..." without WHERE/ORDER/LIMIT
  std::string alias;    // the table alias of sync_timestamp and id, e.g. "produto"
  std::string filter;   // an extra condition of the entity, ANDed with the keyset (optional)
  int pageSize = 500;
  std::string pageError;  // fmt pattern with "{}" for the page number, e.g. "failed to poll products (iter={})"
  bool dedupe = true;
  std::string pictureTable;
  RowLines lines;
  bool bareLocalErrors = false;  // begin/prepare/commit failures without their context
};

// The page query text these settings build (exposed for tests and the log).
std::string keysetPageQuery(const KeysetSpec& spec);

// Change poll from (since, 0) in pages; the rule must fill cursorTime/cursorId of
// every readable row. A page with an unreadable row, or one shorter than a full
// page, ends the paging; then the call commits. With duplicate rules (and no
// replace) the transaction begins after the last page, or at the 2,000th record
// found missing and spans the later pages; otherwise it begins with the first
// page that has rows.
Result<LoadStats> runKeysetPoll(ReaderEnv& env, erp::Querier& erp, std::string_view integrationId,
                                const Since& since, const KeysetSpec& spec, const RowRule& rule);


}  // namespace livanto
