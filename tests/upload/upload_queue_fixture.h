/*
 * Builds an upload worker on a temporary store and lets a test steer it and watch the results. A
 * test queues rows with enqueue(), scripts answers with reply(), runs the worker, then checks
 * row(), sent() and the recorded waits, hook calls, events and last-sync ids. The constructor sets
 * the order: store, seeded tables, log table, credentials, worker. The worker's callbacks hold the
 * rig's address, so a rig must stay where it was built.
 */
#pragma once
// The local tables the uploader reads (created here with the columns change
// capture gives them), a scripted central service, and a SyncWorker wired to both
// with recorded waits and a fixed clock.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "central/http_client.h"
#include "store/integration_registry.h"
#include "support/central_fake.h"
#include "upload/sync_logger.h"
#include "upload/sync_worker.h"
#include "upload/upload_fixture.h"
#include "capture/cdc_engine.h"

namespace livanto::testing {

// Two integrations on one stored connection, one active; the queue tables are
// change capture's own.
inline void createUploadTables(TempStore& fx, CDCEngine& cdc) {
  // The connection row goes in first because both integrations name it.
  fx.exec("INSERT INTO connections (id, name, type) VALUES ('conn-1', 'ERP', 'mysql');"
          "INSERT INTO integrations (id, name, connection_id, server_url, status) VALUES "
          "('int-1', 'Loja', 'conn-1', 'http://central-a', 'active'),"
          "('int-off', 'Filial', 'conn-1', 'http://central-b', 'inactive')");
  // A failed setup throws, so a rig is never left half built with no queue tables to insert into.
  if (auto r = cdc.SetupCDCTables(); !r) throw std::runtime_error(r.error().message);
}

struct RecordingRunHook : UploadRunHook {
  struct Call { std::string integration, entity; std::int64_t sent, failed; };
  std::vector<Call> calls;
  std::string runId;
  void onBatchProcessed(std::string_view i, std::string_view e, std::int64_t s, std::int64_t f) override {
    // Copies the views into owned strings, since a test reads the calls after the callback has
    // returned.
    calls.push_back({std::string(i), std::string(e), s, f});
  }
  // Gives the same runId for any integration; it is empty until a test sets it.
  std::string activeRunID(std::string_view) override { return runId; }
};

struct WorkerRig {
  // Must stay the first member: the capture engine, integration manager and sync logger are built
  // on its store and logger, and are destroyed before it.
  TempStore fx;
  CentralFake central;
  HttpClient http;
  CDCEngine cdc{*fx.store, *fx.logger};
  IntegrationManager integrations{*fx.store, *fx.logger};
  SyncLogger syncLogger{*fx.store, *fx.logger};
  std::map<std::string, Credentials> creds;
  std::vector<std::string> lastSyncCalls;
  std::vector<std::chrono::nanoseconds> waits;
  struct Events : EventBroadcaster {
    std::vector<std::pair<std::string, nlohmann::json>> got;
    void Broadcast(std::string_view e, const nlohmann::json& p) override { got.emplace_back(e, p); }
  };
  std::shared_ptr<Events> eventsPtr = std::make_shared<Events>();
  // Refers into the object eventsPtr owns, so it has to be declared after it.
  Events& events = *eventsPtr;
  RecordingRunHook hook;
  std::unique_ptr<SyncWorker> worker;
  // 2026-03-01 12:00:00 UTC plus 37 ns: the retry jitter r is 37.
  SysTime clock = SysTime(std::chrono::seconds(1772366400)) + std::chrono::nanoseconds(37);
  // The monotonic clock of the outage waits; tests move it with elapse().
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1)};
  // Moves only the monotonic clock; the wall clock stays put unless a test assigns it.
  void elapse(std::chrono::steady_clock::duration d) { mono += d; }

  WorkerRig() : WorkerRig(std::filesystem::temp_directory_path()) {}
  // The store in a folder under `storeParent` (a filesystem of the test's own).
  explicit WorkerRig(const std::filesystem::path& storeParent) : fx(storeParent) {
    createUploadTables(fx, cdc);
    if (!syncLogger.SetupLogTable()) throw std::runtime_error("log table");
    // WorkerID 7 is the 7 in kRoute, so the two must change together. The URL is the fake's, not
    // the server_url stored in the integrations row.
    creds["int-1"] = Credentials{.IntegrationID = "int-1", .WorkerID = 7, .APIKey = "key-secret-123",
                                 .PairingCode = {}, .Status = "online", .WorkerName = {}, .AccountID = 0,
                                 .CentralAPIURL = central.baseURL()};
    useSettings({});
  }

  // The worker made anew, wired as always, with these settings.
  void useSettings(UploadSettings settings) {
    // Destroys the old worker before the new one is constructed, so two never share the queue.
    // Rows, recordings and clocks carry over.
    worker.reset();
    worker = std::make_unique<SyncWorker>(
        *fx.logger, cdc.queue(), http,
        [this](std::string_view id) -> Result<std::optional<Credentials>> {
          auto it = creds.find(std::string(id));
          // An unknown id, such as int-off, is a success holding no credentials, not an error.
          if (it == creds.end()) return std::optional<Credentials>();
          return std::optional<Credentials>(it->second);
        },
        [this](std::string_view id) -> Result<> {
          // Recorded before the update, so an attempt that fails still shows up.
          lastSyncCalls.emplace_back(id);
          return integrations.UpdateLastSync(id);
        },
        std::move(settings));
    // Returns at once: the wait is noted, but neither clock advances.
    worker->SetSleeper([this](std::chrono::nanoseconds d) { waits.push_back(d); });
    worker->SetClock([this] { return clock; });
    worker->SetMonotonicClock([this] { return mono; });
    worker->SetSyncLogger(&syncLogger);
    worker->SetRunHook(&hook);
    worker->SetEventBroadcaster(eventsPtr);
  }

  std::int64_t enqueue(std::string_view entity, std::string_view externalId, std::string_view data,
                       std::string_view integration = "int-1", std::string_view change = "INSERT") {
    Lease l = fx.store->lease();
    SQLite::Statement st(l.db(),
                         "INSERT INTO sync_queue (entity_type, external_id, change_type, data, checksum, "
                         "integration_id) VALUES (?, ?, ?, ?, ?, ?)");
    st.bind(1, std::string(entity));
    st.bind(2, std::string(externalId));
    st.bind(3, std::string(change));
    st.bind(4, std::string(data));
    // Depends on the external id alone: "A1" gives "ck-A1" whatever the data, so two rows for one
    // id share a checksum.
    st.bind(5, "ck-" + std::string(externalId));
    // With no value given, the parameter is bound as NULL, so an empty integration is stored as
    // NULL and not as ''.
    if (integration.empty()) st.bind(6);
    else st.bind(6, std::string(integration));
    st.exec();
    // SQLite keeps this id per connection, so it is read under the same lease as the insert.
    return l.db().getLastInsertRowid();
  }

  // A second active integration, int-2, enrolled as worker 8 (its route: kRoute2).
  void addSecondIntegration() {
    fx.exec("INSERT INTO integrations (id, name, connection_id, server_url, status) VALUES "
            "('int-2', 'Outra', 'conn-1', 'http://central-c', 'active')");
    // Copies the key and the fake's URL from int-1, then replaces the two fields that differ.
    creds["int-2"] = creds["int-1"];
    creds["int-2"].IntegrationID = "int-2";
    creds["int-2"].WorkerID = 8;
  }

  static constexpr const char* kRoute = "/api/workers/7/sync-data";
  static constexpr const char* kRoute2 = "/api/workers/8/sync-data";
  // Scripts kRoute only; a status of 204 sends ok as true, 500 as false.
  void reply(int status) { central.enqueue("POST", kRoute, FakeReply::json(status, {{"ok", status < 300}})); }
  std::vector<RecordedRequest> sent() const { return central.requests("POST", kRoute); }

  struct RowState { std::string status; long long retries; std::string error; };
  RowState row(std::int64_t id) {
    Lease l = fx.store->lease();
    SQLite::Statement st(l.db(), "SELECT status, retry_count, IFNULL(error_msg, '') FROM sync_queue WHERE id = ?");
    st.bind(1, static_cast<std::int64_t>(id));
    // A deleted or unknown id yields "<missing>" with -1 retries, which a test can tell from a
    // fresh row.
    if (!st.executeStep()) return {"<missing>", -1, ""};
    return {st.getColumn(0).getString(), st.getColumn(1).getInt64(), st.getColumn(2).getString()};
  }
};

}  // namespace livanto::testing
