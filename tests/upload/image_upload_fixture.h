/*
 * Wires up an ImageUploader so that a test decides when it runs, what time it is and what the
 * servers answer. A test puts a picture in the folder, queues a job, and then either calls
 * processBatch itself or starts the loop and fires the ticker. The outcome is read back from two
 * places: the job's row in image_uploads and the requests the central fake recorded. Time stands
 * still until advance is called, so due times can be compared exactly.
 */
#pragma once
// The picture uploader on real parts: a migrated store with change capture's
// tables, the connection, integration and credential registries, an ERP picture
// folder in a temporary directory, a central-service fake, a ticker fired by hand
// and a clock the test moves. "int-1" is paired (worker 7) and reads its pictures
// from the folder of database "norvix".
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "capture/cdc_engine.h"
#include "central/http_client.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"
#include "support/central_fake.h"
#include "support/manual_ticker.h"
#include "support/scratch_dir.h"
#include "support/worker_env.h"
#include "upload/image_upload_config.h"
#include "upload/image_uploader.h"

namespace livanto::testing {

struct ImageRig {
  // A fixed value lets tests check both that the key is sent as a header and that it does not turn
  // up in the logs.
  static constexpr const char* kKey = "chave-secreta-do-worker";

  WorkerEnv env;
  CDCEngine cdc{*env.store, env.logger};
  ConnectionManager connections{*env.store, env.logger, env.cipher};
  IntegrationManager integrations{*env.store, env.logger};
  HttpClient http;
  CentralFake central;
  ScratchDir pictures;
  std::shared_ptr<ManualTicker> ticker = std::make_shared<ManualTicker>();
  // Seconds since 2026-03-01 12:00:00 UTC; read by the loop's thread.
  std::atomic<long long> elapsed{0};
  // Declared last so that it is destroyed first: it holds references and callbacks into the
  // members above, and its loop must end before they go.
  std::unique_ptr<ImageUploader> uploader;

  ImageRig() {
    // Failures in here throw, because gtest's ASSERT macros cannot be used in a constructor.
    if (auto r = cdc.SetupCDCTables(); !r) throw std::runtime_error(r.error().message);
    // The folder has to exist even with no picture in it. Without it int-1 would have an idle
    // source, and its jobs would wait instead of counting a missing picture as a failed try.
    std::filesystem::create_directories(pictures.path() / "Arquivos" / "Imagens" / "norvix");
    addIntegration("int-1", pictures.str(), "");
    pair("int-1");
    uploader = std::make_unique<ImageUploader>(deps());
  }

  SysTime now() const { return SysTime(std::chrono::seconds(1772366400 + elapsed.load())); }
  void advance(std::chrono::seconds s) { elapsed += s.count(); }
  // Gives the time as text, so a test can compare it directly with next_retry_at; at(30s) on a new
  // rig is 12:00:30.
  std::string at(std::chrono::seconds fromNow) const { return formatSQLiteUTC(now() + fromNow); }

  // Looks everything up at each call, so pairing a worker or changing a connection takes effect
  // for an uploader that already exists.
  ImageUploadResolver resolver() {
    return [this](std::string_view id) {
      return resolveImageUploadConfig(*env.creds, integrations, connections, id);
    };
  }
  // The result refers to this rig's members, so an uploader built from it must not outlive the
  // rig. A test may change a field and build a second uploader on the same store.
  ImageUploaderDeps deps() {
    return ImageUploaderDeps{
        .store = *env.store,
        .logger = env.logger,
        .http = http,
        .resolver = resolver(),
        .integrationExists =
            [this](std::string_view id) {
              // Only a clear "not found" means the integration is gone. Any other lookup error
              // counts as existing, so a store failure does not make jobs spend their tries.
              auto i = integrations.GetByID(id);
              return i.has_value() || !i.error().is(kNotFound);
            },
        .ticker = ticker,
        .now = [this] { return now(); },
    };
  }

  // A connection "conn-<id>" of database `db` with these picture settings, and
  // the integration on it (its own database left empty).
  void addIntegration(const std::string& id, const std::string& imagePath, const std::string& imageURL,
                      const std::string& db = "norvix") {
    auto lease = env.store->lease();
    SQLite::Statement c(lease.db(),
                        "INSERT INTO connections (id, name, type, database, norvix_image_path, norvix_image_url)"
                        " VALUES ('conn-' || ?, 'ERP', 'mysql', ?, ?, ?)");
    c.bind(1, id);
    c.bind(2, db);
    c.bind(3, imagePath);
    c.bind(4, imageURL);
    c.exec();
    SQLite::Statement q(lease.db(),
                        "INSERT INTO integrations (id, name, connection_id, server_url, status)"
                        " VALUES (?, 'Loja', 'conn-' || ?, 'http://central', 'active')");
    q.bind(1, id);
    q.bind(2, id);
    q.exec();
  }
  void pair(const std::string& id, std::int64_t workerID = 7) {
    // The stored URL ends in a slash while imagePath starts with one, so a request that joined
    // them with a double slash would not match the scripted path.
    auto r = env.creds->Store(Credentials{.IntegrationID = id, .WorkerID = workerID, .APIKey = kKey,
                                          .PairingCode = {}, .Status = "online", .WorkerName = {}, .AccountID = 0,
                                          .CentralAPIURL = central.baseURL() + "/"});
    if (!r) throw std::runtime_error(r.error().message);
  }
  void queue(const std::string& guid, const std::string& entity = "produto", const std::string& integration = "int-1") {
    cdc.pictures().queueImageUpload(nullptr, integration, entity, guid);
  }
  void putPicture(const std::string& entity, const std::string& guid, const std::string& ext,
                  const std::string& bytes, const std::string& db = "norvix") {
    writeFile(pictures.path() / "Arquivos" / "Imagens" / db / entity / (guid + "." + ext), bytes);
  }
  std::string imagePath(const std::string& guid, int workerID = 7) const {
    return "/api/workers/" + std::to_string(workerID) + "/images/" + guid;
  }

  struct Row {
    std::string status;
    int retryCount = -1;
    std::string nextRetryAt;  // "NULL" when empty
    std::string lastError;    // "NULL" when empty
  };
  // Looks up by GUID alone, so a test that uses several integrations must give their jobs
  // different GUIDs. A missing row yields the status "<no row>", which makes a failed comparison
  // readable.
  Row row(const std::string& guid) {
    auto lease = env.store->lease();
    SQLite::Statement q(lease.db(),
                        "SELECT status, retry_count, COALESCE(next_retry_at, 'NULL'), COALESCE(last_error, 'NULL')"
                        " FROM image_uploads WHERE guid = ?");
    q.bind(1, guid);
    if (!q.executeStep()) return Row{"<no row>", -1, "", ""};
    return Row{q.getColumn(0).getString(), q.getColumn(1).getInt(), q.getColumn(2).getString(),
               q.getColumn(3).getString()};
  }
};

}  // namespace livanto::testing
