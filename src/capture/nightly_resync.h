#pragma once
// The nightly forced resync: once per local day and integration, inside a night
// window of local hours, it throws away the integration's queue rows of a chosen
// set of entity types (completed history included) and queues every record of
// them afresh, so the uploader sends them all again. It heals what change capture
// by cursor and checksum can miss; by default only the stock per product and
// company is resynced.
//
// Each integration's day is one row of `nightly_resync_runs` (integration, local
// date), claimed before the run and given its result after it: a completed day is
// never run again, a failed day is tried again at later ticks of the same window
// up to three attempts in all, and a day left "running" for over two hours (the
// process ended mid-run, or its result could not be written) counts as failed.
// Integrations start at an offset into the window derived from their id, so they
// spread over the night.
//
// Settings (read through the settings reader): SYNC_NIGHTLY_RESYNC once in Start,
// SYNC_NIGHTLY_RESYNC_ENTITIES once when the loop starts, SYNC_NIGHTLY_RESYNC_WINDOW
// at the start and at every tick.
//
// Threads: Start runs the loop on a thread of its own: a first tick 3 minutes
// after the start, then one every 5 minutes; a tick runs its resyncs to their end
// in that thread, one integration at a time. The destructor stops the loop and
// joins it; a tick under way finishes the integration it is running first.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/dispatcher.h"
#include "base/error.h"
#include "base/settings.h"
#include "base/ticker.h"
#include "base/time_util.h"
#include "capture/integration_access.h"
#include "central/update_state.h"

namespace livanto {

class CDCEngine;
class Logger;
class Store;

// Whole local hours, start ≤ hour < end.
struct NightlyWindow {
  int start = 0;
  int end = 7;
  bool operator==(const NightlyWindow&) const = default;
};

inline constexpr std::string_view kDefaultNightlyEntity = "product_company_stocks";

// The three settings from their raw values (nullopt when unset). A bad window
// falls back to 0–7 silently; the entity list keeps the valid names in order,
// repeats included, warns about each other name and, when the value was set but
// kept nothing, warns and gives the default.
bool nightlyResyncEnabled(const std::optional<std::string>& value);
NightlyWindow nightlyResyncWindow(const std::optional<std::string>& value);
std::vector<std::string> nightlyResyncEntities(const std::optional<std::string>& value, Logger& log);

// FNV-1a (32 bits) of the id modulo the window's span less its last hour (at least
// 1 minute), so every start lies over an hour before the window closes.
std::uint32_t nightlyOffsetMinutes(std::string_view integrationId, int windowMinutes);
// True when `now` (local time) lies from the window's start plus the integration's
// offset up to the window's end.
bool nightlyDue(SysTime now, std::string_view integrationId, NightlyWindow window);

struct NightlyResyncDeps {
  Logger& log;
  Store& store;
  CDCEngine& cdc;
  const UpdateState& updates;
  IntegrationAccess integrations;
  SettingsReader settings;
  std::function<bool(std::string_view integrationId)> isRunActive;  // empty: never active
  // Pending queue rows of the pair after its reload.
  std::function<std::int64_t(std::string_view integrationId, std::string_view entityType)> countQueued;
  // INFO and ERROR rows of the upload log; empty: none written.
  std::function<void(std::string_view integrationId, std::string_view message)> logInfo;
  std::function<void(std::string_view integrationId, std::string_view message)> logError;
  std::function<SysTime()> now;        // default: the system clock, read in the local zone
  std::shared_ptr<Ticker> firstDelay;  // default: 3 minutes after the loop starts
  std::shared_ptr<Ticker> ticker;      // default: every 5 minutes after the first tick
};

class NightlyResyncDispatcher : public Dispatcher {
 public:
  static constexpr int kMaxAttempts = 3;
  static constexpr int kStaleRunningHours = 2;

  explicit NightlyResyncDispatcher(NightlyResyncDeps deps);
  ~NightlyResyncDispatcher() override;

  // Off by SYNC_NIGHTLY_RESYNC: the warning, and no loop.
  void Start() override;
  void Stop();
  // One tick; `stop` ends it before the next integration.
  void tick(std::stop_token stop = {});

  // The entity list, read (and its warnings logged) on first use.
  const std::vector<std::string>& entities();

  // Claims the day: a new row (attempt 1), or an "error" day or a stale "running"
  // day with fewer than 3 attempts (attempt counted, started_at renewed). False
  // when the day is not free; a failed statement is the error.
  Result<bool> claimDay(const std::string& integrationId, const std::string& date, const std::string& entities);
  // Records the day's result; a failure is logged at warn level.
  void finishDay(const std::string& integrationId, const std::string& date, std::string_view status,
                 std::int64_t queued, const std::string& errorText);
  void runForIntegration(const std::string& integrationId, const std::vector<std::string>& entities,
                         const std::string& date);

 private:
  void loop(std::stop_token st);
  NightlyWindow window();

  NightlyResyncDeps d_;
  std::once_flag entitiesOnce_;
  std::vector<std::string> entities_;
  std::jthread loop_;
};

}  // namespace livanto
