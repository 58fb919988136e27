/*
 * Runs statements on an ERP handle and, once one fails on a lock conflict, remembers which of its
 * tables are held, so that later statements reading them fail at once instead of waiting again.
 * query, stream, queryRow and exec all pass through guarded: refusal checks the statement's tables
 * against locked_, then the statement runs, and a failure goes to noteFailure, which probes the
 * tables and fills locked_ and lockError_. Both sides take the table names from tablesReadBy, so
 * they compare like with like.
 */
#include "capture/locked_tables.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/logger.h"

namespace livanto {

namespace {

// The dot and the backtick count as part of a word, so a qualified name such as `a`.`b` is scanned
// as one piece.
bool identifierByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.' || c == '`';
}

bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A table name that may be spliced into a probe: letters, digits, '_' and '$'.
bool plainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') return false;
  return true;
}

// How long a probe waits for a table before it counts as held.
constexpr int kProbeWaitSeconds = 1;

}  // namespace

// Walks the text word by word and takes the word after FROM or JOIN as a table. "SELECT x FROM
// `a`.`b` JOIN c" gives b and c, each name once and without its schema.
std::vector<std::string> tablesReadBy(std::string_view sql) {
  std::vector<std::string> out;
  bool tableNext = false;
  for (std::size_t i = 0; i < sql.size();) {
    // String literals are no words (a code or a text may hold "from").
    if (sql[i] == '\'' || sql[i] == '"') {
      const char q = sql[i];
      // A backslash skips the byte after it, so an escaped quote does not end the literal.
      for (++i; i < sql.size() && sql[i] != q; ++i)
        if (sql[i] == '\\') ++i;
      ++i;
      tableNext = false;
      continue;
    }
    if (!identifierByte(sql[i])) {
      // "FROM (SELECT ...": the subquery's own FROM names its table.
      if (sql[i] == '(') tableNext = false;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < sql.size() && identifierByte(sql[end])) ++end;
    std::string word;
    for (char c : sql.substr(i, end - i))
      if (c != '`') word += c;
    i = end;
    if (tableNext) {
      tableNext = false;
      const std::string name = word.substr(word.rfind('.') == std::string::npos ? 0 : word.rfind('.') + 1);
      if (plainName(name) && !sameWord(name, "SELECT") && !sameWord(name, "DUAL") &&
          std::find(out.begin(), out.end(), name) == out.end())
        out.push_back(name);
      continue;
    }
    tableNext = sameWord(word, "FROM") || sameWord(word, "JOIN");
  }
  return out;
}

LockedTablesGuard::LockedTablesGuard(erp::DB& db, Logger& log, std::string integrationId)
    : db_(db), log_(log), integrationId_(std::move(integrationId)) {}

std::optional<Error> LockedTablesGuard::refusal(std::string_view sql) const {
  if (locked_.empty()) return std::nullopt;
  for (const std::string& t : tablesReadBy(sql)) {
    // The first held table is enough to refuse. The error keeps the kind of the original lock
    // conflict, so callers that test the kind treat both alike.
    if (locked_.count(t))
      return Error(fmt::format("{} (tabela {} travada; já esperada nesta passada)", lockError_.message, t),
                   lockError_.kind);
  }
  return std::nullopt;
}

void LockedTablesGuard::noteFailure(std::string_view sql, const Error& e) {
  if (!e.is(erp::kErrLockConflict) || db_.driver() != erp::Driver::MySQL) return;
  std::vector<std::string> candidates;
  for (std::string& t : tablesReadBy(sql))
    if (!locked_.count(t)) candidates.push_back(std::move(t));
  // Nothing new to probe, so no transaction is opened.
  if (candidates.empty()) return;
  auto tx = db_.begin();
  if (!tx) return;
  // One session: the short wait is set on it and put back before it returns to
  // the pool.
  auto old = (*tx)->queryRow("SELECT @@SESSION.lock_wait_timeout");
  if (!old || !*old || (*old)->isNull(0)) return;
  const std::string previous = *(*old)->text(0);
  // The old value is spliced into the SET that restores it, so anything but digits ends the
  // probing before the session is changed.
  if (previous.empty() || !std::all_of(previous.begin(), previous.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return;
  if (!(*tx)->exec(fmt::format("SET SESSION lock_wait_timeout = {}", kProbeWaitSeconds))) return;
  std::vector<std::string> held;
  for (const std::string& t : candidates) {
    // Returns no rows but still has to open the table, which waits while another session holds it
    // locked. Each candidate costs about a second at most.
    auto probe = (*tx)->queryRow(fmt::format("SELECT 1 FROM `{}` WHERE 1 = 0", t));
    // Only a lock conflict marks a table; a probe that fails for another reason leaves it out.
    if (!probe && probe.error().is(erp::kErrLockConflict)) held.push_back(t);
  }
  (void)(*tx)->exec(fmt::format("SET SESSION lock_wait_timeout = {}", previous));
  (*tx)->rollback();
  for (std::string& t : held) {
    log_.warn("[PollChanges] {}: tabela {} travada por outra sessão — os passos seguintes desta passada que a leem "
              "falham sem esperar de novo",
              integrationId_, t);
    locked_.insert(std::move(t));
  }
  // The failure is kept only when a table proved held, as refusal quotes it in later errors.
  if (!held.empty()) lockError_ = e;
}

template <class Run>
auto LockedTablesGuard::guarded(std::string_view sql, Run&& run) -> decltype(run()) {
  // A refused statement never reaches the database or noteFailure, so refusals cause no further
  // probes.
  if (auto refused = refusal(sql)) return fail(std::move(*refused));
  auto r = run();
  if (!r) noteFailure(sql, r.error());
  return r;
}

Result<std::unique_ptr<erp::Rows>> LockedTablesGuard::query(std::string_view sql, const erp::Args& args) {
  return guarded(sql, [&] { return db_.query(sql, args); });
}

// Covers a failure to open the stream; errors met later, while rows are read, do not pass through
// here.
Result<std::unique_ptr<erp::Rows>> LockedTablesGuard::stream(std::string_view sql, const erp::Args& args,
                                                             const erp::StreamOptions& options) {
  return guarded(sql, [&] { return db_.stream(sql, args, options); });
}

// An empty result is a success, so it triggers no probe.
Result<std::optional<erp::Row>> LockedTablesGuard::queryRow(std::string_view sql, const erp::Args& args) {
  return guarded(sql, [&] { return db_.queryRow(sql, args); });
}

// A statement with no FROM or JOIN, such as a plain INSERT with VALUES, yields no tables and so is
// neither refused nor probed.
Result<erp::ExecResult> LockedTablesGuard::exec(std::string_view sql, const erp::Args& args) {
  return guarded(sql, [&] { return db_.exec(sql, args); });
}

}  // namespace livanto
