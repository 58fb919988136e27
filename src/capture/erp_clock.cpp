/*
 * Works out how far behind the ERP's clock a cursor must stand so as not to pass rows that an open
 * transaction has stamped but not yet committed. readErpClock takes the clock and the monitor's
 * text, openTransactions parses that text, and holdErpTime picks the writers that count and moves
 * the clock back before the oldest. ErpClock::heldFor runs this chain for one integration, then
 * hands the outcome to tell, whose memory of what was already logged is guarded by the mutex. A
 * missing transaction list falls back to a fixed allowance, while an unreadable clock is an error.
 */
#include "capture/erp_clock.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/logger.h"

namespace livanto {

namespace {

constexpr std::size_t kSessionTextMax = 160;

// The number that follows `label` in `text`, if any.
std::optional<std::int64_t> numberAfter(std::string_view text, std::string_view label) {
  const auto at = text.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = text.data() + at + label.size();
  std::int64_t n = 0;
  // from_chars skips no blanks, so the digits must follow the label at once; the labels passed in
  // therefore end with their own space. Text after the number is ignored.
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), n);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return n;
}

// What the lines of one transaction's entry say about its writing and its session.
void readEntryLines(std::string_view lines, OpenTransaction& t) {
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    // A last line without a newline leaves nothing over, which ends the loop.
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    // Only a positive count sets the flag and nothing here clears it, so a mark already made for a
    // prepared transaction survives.
    if (auto undo = numberAfter(line, "undo log entries "); undo && *undo > 0) t.writes = true;
    if (line.starts_with("mysql tables in use ")) {
      if (auto locked = numberAfter(line, ", locked "); locked && *locked > 0) t.writes = true;
    }
    if (line.starts_with("MariaDB thread id ") || line.starts_with("MySQL thread id ")) {
      t.threadId = numberAfter(line, "thread id ");
      t.session = std::string(line.substr(0, kSessionTextMax));
    }
  }
}

}  // namespace

Result<std::vector<OpenTransaction>> openTransactions(std::string_view monitor) {
  constexpr std::string_view kList = "LIST OF TRANSACTIONS FOR EACH SESSION:";
  const auto list = monitor.find(kList);
  // A partial list would look like one with fewer writers and let the time run past a transaction
  // that merely was not printed, so the heading, the end marker and the absence of the truncation
  // note are all required.
  if (list == std::string_view::npos || monitor.find("END OF INNODB MONITOR OUTPUT") == std::string_view::npos ||
      monitor.find("...truncated...") != std::string_view::npos)
    return fail("lista de transações incompleta");
  std::vector<OpenTransaction> out;
  constexpr std::string_view kTrx = "\n---TRANSACTION ";
  for (auto at = monitor.find(kTrx, list); at != std::string_view::npos;) {
    const auto next = monitor.find(kTrx, at + 1);
    std::string_view entry = monitor.substr(at + kTrx.size(), next == std::string_view::npos ? next : next - at - kTrx.size());
    // The entry ends where the list does (the monitor's next section rule).
    if (const auto rule = entry.find("\n--------"); rule != std::string_view::npos) entry = entry.substr(0, rule);
    // Advances before the `continue` below: the loop has no step of its own and would otherwise
    // stay on an inactive entry forever.
    at = next;
    const std::string_view head = entry.substr(0, entry.find('\n'));
    // From "421, ACTIVE 37 sec" the id is "421" and the age 37.
    const auto active = head.find(", ACTIVE ");
    if (active == std::string_view::npos) continue;  // not started, or committed in memory
    OpenTransaction t;
    t.id = std::string(head.substr(0, active));
    std::string_view age = head.substr(active + std::string_view(", ACTIVE ").size());
    // The mark stands between ACTIVE and the age, so it must be cut off before the number can be
    // parsed.
    if (age.starts_with("(PREPARED) ")) {
      age.remove_prefix(std::string_view("(PREPARED) ").size());
      t.writes = true;
    }
    // One unreadable age fails the whole list: skipping the entry could drop the oldest writer
    // unnoticed.
    auto [end, ec] = std::from_chars(age.data(), age.data() + age.size(), t.activeSeconds);
    if (ec != std::errc() || !std::string_view(end, age.data() + age.size()).starts_with(" sec"))
      return fail(errorf("transação ilegível: {}", head));
    // An entry of a single line has nothing after its head, and a substr starting past its end
    // would throw.
    if (head.size() < entry.size()) readEntryLines(entry.substr(head.size() + 1), t);
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::string> shiftCivilTime(std::string_view text, std::int64_t seconds) {
  int y, mo, d, h, mi, s;
  if (text.size() < 19) return std::nullopt;
  // sscanf needs a terminated string, which a view does not promise.
  std::string head(text.substr(0, 19));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses what the digits alone let through, such as month 0 or day 31 of a 30-day month.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  // Civil arithmetic, no zone: the text is the ERP's wall clock and goes back to it.
  auto t = sys_days{ymd} + hours{h} + minutes{mi} + std::chrono::seconds{s} + std::chrono::seconds{seconds};
  // Rounds down, not toward zero, so the time of day stays non-negative even before 1970. Shifting
  // 00:00:01 by -2 gives 23:59:59 of the day before.
  auto dp = floor<days>(t);
  year_month_day out{dp};
  hh_mm_ss hms{t - dp};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(out.year()),
                     static_cast<unsigned>(out.month()), static_cast<unsigned>(out.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}


Result<ErpClockReading> readErpClock(erp::Querier& erp) {
  // The clock comes before the list: a transaction that begins between the two statements can only
  // stamp from this time on. In the other order, one could begin and stamp rows before the clock
  // was read and yet be missing from the list.
  auto clock = erp.queryRow("SELECT NOW()");
  if (!clock) return fail(clock.error());
  if (!*clock || (*clock)->size() == 0 || (*clock)->isNull(0)) return fail("sem resposta");
  ErpClockReading r;
  r.now = (*clock)->text(0)->substr(0, 19);
  auto status = erp.queryRow("SHOW ENGINE INNODB STATUS");
  // Not a failure of the reading: the clock is still returned, with `open` unset and the reason in
  // `unlisted`, and holdErpTime then uses the allowance. The monitor's text is the third column.
  if (!status || !*status || (*status)->size() < 3 || (*status)->isNull(2)) {
    r.unlisted = status ? Error("sem resposta") : status.error();
    return r;
  }
  auto open = openTransactions(*(*status)->text(2));
  if (!open) {
    r.unlisted = open.error();
    return r;
  }
  r.open = std::move(*open);
  return r;
}

// Ages 5 and 30 give 32; a lone age of 0 gives 2, the same as an empty list.
long secondsBeforeOpenTransactions(const std::vector<const OpenTransaction*>& counted) {
  long oldest = -1;
  for (const OpenTransaction* t : counted) oldest = std::max(oldest, t->activeSeconds);
  return oldest < 0 ? 2L : std::max(2L, oldest + 2);
}

// With the clock at 12:00:00 and writers aged 30 and 600 seconds, the time goes back 602 seconds
// to 11:49:58 and the second writer is the holder. Transactions that have only read are ignored,
// whatever their age.
Result<HeldErpTime> holdErpTime(const ErpClockReading& reading) {
  HeldErpTime held;
  long back = kUnlistedAllowanceSeconds;
  if (!reading.open) {
    held.listed = false;
  } else {
    std::vector<const OpenTransaction*> writers;
    const OpenTransaction* oldest = nullptr;
    for (const OpenTransaction& t : *reading.open) {
      if (!t.writes) continue;
      // Exactly 24 hours still holds the time; one second more moves the transaction to `expired`,
      // where it no longer affects `back`.
      if (t.activeSeconds > kCursorHoldLimitSeconds) {
        held.expired.push_back(t);
        continue;
      }
      writers.push_back(&t);
      if (!oldest || t.activeSeconds > oldest->activeSeconds) oldest = &t;
    }
    back = secondsBeforeOpenTransactions(writers);
    if (oldest) held.holder = *oldest;
  }
  auto time = shiftCivilTime(reading.now, -back);
  if (!time) return fail(errorf("relógio ilegível: {}", reading.now));
  held.time = std::move(*time);
  return held;
}

ErpClock::ErpClock(Logger& log, std::string tag, ErpClockSource source)
    : log_(log), tag_(std::move(tag)), source_(std::move(source)) {}

std::optional<HeldErpTime> ErpClock::heldFor(std::string_view integrationId, erp::Querier& erp) {
  auto reading = source_ ? source_(erp) : readErpClock(erp);
  // A failed reading and an unreadable clock text both end up as an error in `held`, so one
  // warning serves both, and past the check below `reading` is known to hold a value.
  Result<HeldErpTime> held = reading ? holdErpTime(*reading) : Result<HeldErpTime>(fail(reading.error()));
  if (!held) {
    log_.warn("{} {}: falha ao ler o relógio do ERP: {}", tag_, integrationId, held.error());
    return std::nullopt;
  }
  // Must come before the move on return, since tell reads `held` and keeps pointers into it while
  // it runs.
  tell(integrationId, *reading, *held);
  return std::move(*held);
}

void ErpClock::tell(std::string_view integrationId, const ErpClockReading& reading, const HeldErpTime& held) {
  // The long transactions to name, once each while they stay open.
  std::vector<const OpenTransaction*> toName;
  bool warnUnlisted = false;
  {
    std::lock_guard lk(mu_);
    if (!held.listed) {
      // emplace reports an insertion only the first time, so the warning is given once per
      // integration; entries are not removed.
      warnUnlisted = warnedUnlisted_.emplace(integrationId).second;
    } else {
      // Those that expired, and the holder once it holds longer than the allowance.
      std::vector<const OpenTransaction*> longOnes;
      for (const OpenTransaction& t : held.expired) longOnes.push_back(&t);
      // A younger holder is ordinary traffic: a writer aged 5 seconds moves the time back without
      // a log line.
      if (held.holder && held.holder->activeSeconds >= kUnlistedAllowanceSeconds) longOnes.push_back(&*held.holder);
      auto named = named_.find(integrationId);
      if (named == named_.end()) named = named_.emplace(std::string(integrationId), std::set<std::string>()).first;
      std::set<std::string> stillOpen;
      for (const OpenTransaction* t : longOnes) {
        if (!named->second.count(t->id)) toName.push_back(t);
        stillOpen.insert(t->id);
      }
      // Replacing the set, not adding to it, forgets transactions that have closed and keeps it
      // small. If 421 was named before and 421 and 500 are long now, only 500 is logged and both
      // are remembered.
      named->second = std::move(stillOpen);
    }
  }
  if (warnUnlisted)
    log_.warn(
        "{} {}: o ERP não lista suas transações abertas ({}) — alterações gravadas por uma transação aberta "
        "por mais de {} s podem não ser lidas; conceda o privilégio PROCESS ao usuário da conexão",
        tag_, integrationId, reading.unlisted, kUnlistedAllowanceSeconds);
  // Logging happens after the lock is released, so a slow log does not hold up other integrations.
  for (const OpenTransaction* t : toName) {
    if (t->activeSeconds > kCursorHoldLimitSeconds)
      log_.warn(
          "{} {}: transação {} do ERP aberta há {} s (mais de 24 h) não segura mais o cursor — o que ela "
          "gravou pode não ser lido ({})",
          tag_, integrationId, t->id, t->activeSeconds, t->session);
    else
      log_.info("{} {}: cursor segurado em {} pela transação {} do ERP, aberta há {} s ({})", tag_, integrationId,
                held.time, t->id, t->activeSeconds, t->session);
  }
}

}  // namespace livanto
