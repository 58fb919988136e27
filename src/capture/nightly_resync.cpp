/*
 * Drives the nightly resync from one background thread: loop waits on its tickers, and a tick
 * inside the window walks the active integrations, claims the local day for each and reloads its
 * queue rows entity by entity. The claim must come before the reload and finishDay after it,
 * because the `nightly_resync_runs` row is what stops a later tick, or a restarted process, from
 * running the day again. The free functions turn raw settings and the clock into the window, the
 * entity list and each integration's start.
 */
#include "capture/nightly_resync.h"

#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/logger.h"
#include "base/quote.h"
#include "base/text.h"
#include "capture/cdc_engine.h"
#include "capture/entity_types.h"
#include "store/sql_args.h"
#include "store/store.h"

namespace livanto {
namespace {

constexpr std::string_view kEntitiesVar = "SYNC_NIGHTLY_RESYNC_ENTITIES";

// localtime_r fills the caller's struct. Plain localtime would hand back a buffer shared by the
// whole process, which another thread could overwrite between the call and the copy.
std::tm localParts(SysTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

int localHour(SysTime t) { return localParts(t).tm_hour; }

// A list as the logs print one: "[a b c]".
std::string bracketed(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

}  // namespace

bool nightlyResyncEnabled(const std::optional<std::string>& value) { return settingSwitchOn(value); }

// A window cannot cross midnight: "22-6" fails the start-before-end test and gives the default
// 0–7, while "1-5" gives 1 to 5 and "0-24" the whole day. The range is tested before the casts, so
// the narrowed numbers lie between 0 and 24.
NightlyWindow nightlyResyncWindow(const std::optional<std::string>& value) {
  if (!value) return {};
  const std::string_view v = trimBlanks(*value);
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return {};
  const auto a = parseInteger(trimBlanks(v.substr(0, dash)));
  const auto b = parseInteger(trimBlanks(v.substr(dash + 1)));
  if (!a || !b || *a < 0 || *b > 24 || *a >= *b) return {};
  return NightlyWindow{static_cast<int>(*a), static_cast<int>(*b)};
}

std::vector<std::string> nightlyResyncEntities(const std::optional<std::string>& value, Logger& log) {
  const std::vector<std::string> fallback{std::string(kDefaultNightlyEntity)};
  if (!value || trimBlanks(*value).empty()) return fallback;
  std::vector<std::string> out;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    // After the last comma, find gives npos and substr takes all that is left, so the final item
    // is handled before the loop breaks. Empty items, as in "a,,b", are skipped without a warning.
    const std::string_view item = trimBlanks(rest.substr(0, comma));
    if (!item.empty()) {
      if (validEntityTypes(item)) {
        out.emplace_back(item);
      } else {
        log.warn("[nightly-resync] entidade desconhecida em {}: {} — ignorada", kEntitiesVar, quoteText(item));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.empty()) {
    log.warn("[nightly-resync] {} não produziu entidade válida — usando default {}", kEntitiesVar,
             bracketed(fallback));
    return fallback;
  }
  return out;
}

std::uint32_t nightlyOffsetMinutes(std::string_view integrationId, int windowMinutes) {
  std::uint32_t hash = 2166136261u;
  // The bytes are read as unsigned: a signed char above 127 would be sign-extended and change the
  // upper bits of the hash, and with them the start time.
  for (unsigned char c : integrationId) {
    hash ^= c;
    hash *= 16777619u;
  }
  // For the window 0–7 the span is 420 - 60 = 360, so offsets run from 0 to 359 and the latest
  // start is 05:59. A one-hour window gives 0, which is raised to 1 because a modulo by zero is
  // undefined; its offset is then 0.
  const int span = windowMinutes - 60;
  return hash % static_cast<std::uint32_t>(span > 0 ? span : 1);
}

bool nightlyDue(SysTime now, std::string_view integrationId, NightlyWindow window) {
  const std::tm tm = localParts(now);
  // Both bounds are compared in minutes since local midnight. With the window 1–5 and an offset of
  // 90, an integration is due from 60 + 90 = 150, which is 02:30, through 04:59.
  const int minute = tm.tm_hour * 60 + tm.tm_min;
  const auto offset = nightlyOffsetMinutes(integrationId, (window.end - window.start) * 60);
  return window.start * 60 + static_cast<int>(offset) <= minute && minute < window.end * 60;
}

NightlyResyncDispatcher::NightlyResyncDispatcher(NightlyResyncDeps deps) : d_(std::move(deps)) {
  // The settings reader and the clock get defaults here because they are called without a test.
  // The other callbacks may stay empty and are tested at each use.
  if (!d_.settings) d_.settings = fixedSettings({});
  if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
}

// The loop thread uses the other members, so it has to be joined before they are destroyed.
NightlyResyncDispatcher::~NightlyResyncDispatcher() { Stop(); }

void NightlyResyncDispatcher::Start() {
  // A second Start while the loop exists does nothing. Once Stop has joined the thread it is no
  // longer joinable, so Start can run again and reads the switch anew.
  if (loop_.joinable()) return;
  if (!nightlyResyncEnabled(d_.settings("SYNC_NIGHTLY_RESYNC"))) {
    d_.log.warn(
        "[nightly-resync] DESLIGADO via SYNC_NIGHTLY_RESYNC — divergência de estoque entre Norvix e API central só "
        "será curada por sync forçado manual no painel");
    return;
  }
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void NightlyResyncDispatcher::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

const std::vector<std::string>& NightlyResyncDispatcher::entities() {
  // tick is public and can run outside the loop's thread, so call_once guards the first read. The
  // list does not change after that, which lets callers keep the reference.
  std::call_once(entitiesOnce_, [&] { entities_ = nightlyResyncEntities(d_.settings(kEntitiesVar), d_.log); });
  return entities_;
}

NightlyWindow NightlyResyncDispatcher::window() { return nightlyResyncWindow(d_.settings("SYNC_NIGHTLY_RESYNC_WINDOW")); }

void NightlyResyncDispatcher::loop(std::stop_token st) {
  // Used for the log line only; tick reads the window itself, so a changed setting applies without
  // a restart.
  const NightlyWindow w = window();
  d_.log.info("[nightly-resync] ativo — janela {:02}:00–{:02}:00 (hora local) · entidades={}", w.start, w.end,
              bracketed(entities()));
  // An exception that left the thread's function would end the process through std::terminate.
  // Caught here, it costs the rest of this tick only; a day already claimed stays "running" until
  // claimDay counts it as stale.
  auto guardedTick = [&] {
    try {
      tick(st);
    } catch (const std::exception& e) {
      d_.log.error("[nightly-resync] tick falhou: {}", e.what());
    } catch (...) {
      d_.log.error("[nightly-resync] tick falhou");
    }
  };
  std::shared_ptr<Ticker> first = tickerOr(d_.firstDelay, std::chrono::minutes(3));
  if (!first->wait(st)) return;
  guardedTick();
  // The period counts from the first tick, as a ticker made after it would.
  std::shared_ptr<Ticker> every = tickerOr(d_.ticker, std::chrono::minutes(5));
  while (every->wait(st)) guardedTick();
}

void NightlyResyncDispatcher::tick(std::stop_token stop) {
  if (d_.updates.Blocked()) return;
  const NightlyWindow w = window();
  // Works in whole hours: with 0–7, 06:59 is inside and 07:00 is not. It is a cheap test made
  // before the integrations are listed.
  auto inWindow = [&](SysTime t) {
    const int h = localHour(t);
    return w.start <= h && h < w.end;
  };
  if (!inWindow(d_.now())) return;
  auto all = d_.integrations.listIntegrations();
  if (!all) {
    d_.log.warn("[nightly-resync] listar integrações: {}", all.error());
    return;
  }
  const auto& list = entities();
  const std::string joined = fmt::format("{}", fmt::join(list, ","));
  for (const auto& integ : *all) {
    if (stop.stop_requested()) return;
    if (integ.Status != "active") continue;
    // The clock is read again for each integration, since the resyncs before it in this tick may
    // have taken long. The window tests and the claimed date all use this one instant.
    const SysTime now = d_.now();
    // The remaining integrations wait for the next night.
    if (!inWindow(now)) return;
    if (!nightlyDue(now, integ.ID, w)) continue;
    // Tested before the claim, so an integration that is busy now spends no attempt and can be
    // taken by a later tick.
    if (d_.isRunActive && d_.isRunActive(integ.ID)) continue;
    const std::string date = formatLocalDate(now);
    auto claimed = claimDay(integ.ID, date, joined);
    if (!claimed) {
      d_.log.warn("[nightly-resync] {}: claim do dia falhou: {}", integ.ID, claimed.error());
      continue;
    }
    if (*claimed) runForIntegration(integ.ID, list, date);
  }
}

Result<bool> NightlyResyncDispatcher::claimDay(const std::string& integrationId, const std::string& date,
                                               const std::string& entities) {
  Lease lease = d_.store.lease();
  return sqliteTry([&] {
    SQLite::Statement ins(lease.db(),
                          "INSERT OR IGNORE INTO nightly_resync_runs (integration_id, ran_on, entities, status, "
                          "attempts, started_at) VALUES (?, ?, ?, 'running', 1, CURRENT_TIMESTAMP)");
    bindAll(ins, {integrationId, date, entities});
    // exec returns the number of rows changed: 1 for a new day, 0 when the insert was ignored, and
    // then the update below decides whether the day may be tried again.
    if (ins.exec() > 0) return true;
    // A day left "running" long past any run's length was never finished (the
    // process ended mid-run, or its result could not be written): without this it
    // would stay unclaimable for the rest of the day with its queue half reloaded.
    SQLite::Statement upd(lease.db(),
                          "UPDATE nightly_resync_runs SET status = 'running', attempts = attempts + 1, "
                          "started_at = CURRENT_TIMESTAMP WHERE integration_id = ? AND ran_on = ? AND attempts < ? "
                          "AND (status = 'error' OR (status = 'running' AND started_at < datetime('now', ?)))");
    // The row starts at attempt 1 and the update needs fewer than 3, so it can succeed twice, for
    // three runs in all. The last argument becomes "-2 hours"; datetime('now') and
    // CURRENT_TIMESTAMP are both UTC in the same text form, so they compare correctly although
    // ran_on is a local date.
    bindAll(upd, {integrationId, date, kMaxAttempts, fmt::format("-{} hours", kStaleRunningHours)});
    return upd.exec() > 0;
  });
}

void NightlyResyncDispatcher::finishDay(const std::string& integrationId, const std::string& date,
                                        std::string_view status, std::int64_t queued,
                                        const std::string& errorText) {
  // The lease ends with this lambda, so the store is not held while the warning is logged.
  auto r = [&] {
    Lease lease = d_.store.lease();
    return sqliteTry([&] {
      SQLite::Statement q(lease.db(),
                          "UPDATE nightly_resync_runs SET status = ?, queued_count = ?, error_msg = ?, "
                          "finished_at = CURRENT_TIMESTAMP WHERE integration_id = ? AND ran_on = ?");
      bindAll(q, {status, queued, errorText, integrationId, date});
      q.exec();
    });
  }();
  if (!r) d_.log.warn("[nightly-resync] {}: gravar resultado do dia: {}", integrationId, r.error());
}

// Expects the day to be claimed already. Each return path records a result through finishDay,
// since a day without one would stay "running".
void NightlyResyncDispatcher::runForIntegration(const std::string& integrationId,
                                                const std::vector<std::string>& entities, const std::string& date) {
  auto integ = d_.integrations.getIntegration(integrationId);
  if (!integ) {
    finishDay(integrationId, date, "error", 0, "integração não encontrada");
    return;
  }
  auto failBefore = [&](const std::string& text) {
    d_.log.warn("[nightly-resync] {}: {}", integrationId, text);
    finishDay(integrationId, date, "error", 0, text);
  };
  auto conn = d_.integrations.getConnection(integ->ConnectionID);
  if (!conn) return failBefore(fmt::format("conexão {} não encontrada", integ->ConnectionID));
  auto opened = d_.integrations.openErp(*conn, integ->Database, {});
  if (!opened) return failBefore(fmt::format("abrir banco do cliente: {}", opened.error()));
  erp::ClosingDB erp(*opened);

  d_.log.info("[nightly-resync] {}: iniciando re-sync forçado de {}", integrationId, bracketed(entities));
  if (d_.logInfo)
    d_.logInfo(integrationId, fmt::format("Re-sync noturno forçado iniciado ({})", fmt::join(entities, ", ")));

  std::vector<std::string> failures;
  std::int64_t total = 0;
  // One entity's failure does not stop the others, but it makes the whole day an error. If the
  // first of two loads and the second fails, the day is recorded with the first one's count, and
  // the next attempt reloads both.
  for (const auto& entity : entities) {
    // The entity's old rows go in the transaction that queues its new ones, so a
    // crash leaves one set or the other, never an entity with none.
    if (auto loaded = d_.cdc.loaders().QueueInitialLoad(integrationId, *erp, entity, getTableNameForEntity(entity),
                                              QueueContext{.replace = true});
        !loaded) {
      d_.log.error("[nightly-resync] {}: re-enfileirar {}: {}", integrationId, entity, loaded.error());
      failures.push_back(fmt::format("{} ({})", entity, loaded.error()));
      continue;
    }
    // Without a countQueued callback the logs and queued_count show 0 even though rows were
    // queued.
    const std::int64_t n = d_.countQueued ? d_.countQueued(integrationId, entity) : 0;
    d_.log.info("[nightly-resync] {}: {} re-enfileirada ({} itens na fila)", integrationId, entity, n);
    total += n;
  }

  if (!failures.empty()) {
    const std::string text = fmt::format("{}", fmt::join(failures, "; "));
    finishDay(integrationId, date, "error", total, text);
    if (d_.logError) d_.logError(integrationId, "Re-sync noturno forçado falhou: " + text);
    return;
  }
  finishDay(integrationId, date, "completed", total, "");
  d_.log.info("[nightly-resync] {}: concluído — {} itens enfileirados", integrationId, total);
  if (d_.logInfo)
    d_.logInfo(integrationId, fmt::format("Re-sync noturno forçado concluído — {} itens enfileirados", total));
}

}  // namespace livanto
