/*
 * Keeps one row of central-service credentials per integration in SQLite, with the API key
 * encrypted on the way in and decrypted on the way out. SetupTable has to run first, since the
 * other methods expect its columns. Each method borrows a connection from the store for its own
 * statement, and sqliteTry turns SQLite exceptions into a Result. URLs pass through the same port
 * rewrite when stored and when loaded.
 */
#include "central/worker_credentials.h"

#include "central/central_api.h"
#include "store/cipher.h"
#include "base/logger.h"
#include "store/sql_args.h"
#include "store/store.h"

namespace livanto {

WorkerCredentials::WorkerCredentials(::livanto::Store& store, const Cipher& cipher, Logger& logger)
    : store_(store), cipher_(cipher), logger_(logger) {}

// An empty URL becomes the default, so the NOT NULL column gets a usable address; the default goes
// through the rewrite as well.
std::string WorkerCredentials::storedURL(std::string_view url) {
  return RewriteLegacyLocalPort(url.empty() ? kDefaultCentralURL : url);
}

// Replaces the legacy layout and creates the table if needed. No table: the first count is 0,
// keyColumns stays unset, nothing is dropped. Legacy table: the counts are 1 and 0, and it is
// dropped with its rows. Current table: 1 and 1, and the CREATE does nothing. A second call
// therefore changes nothing.
Result<> WorkerCredentials::SetupTable() {
  auto lease = store_.lease();
  auto& db = lease.db();
  // A count that cannot be read drops nothing: only a table known to lack the
  // key column is the legacy layout.
  std::optional<int> tables, keyColumns;
  try {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'worker_credentials'");
    if (q.executeStep()) tables = q.getColumn(0).getInt();
  } catch (const std::exception&) {
  }
  if (tables == 1) {
    try {
      // The statement ends with this block on purpose: SQLite refuses to drop a table while a
      // SELECT on the same connection is still pending.
      SQLite::Statement q(db, "SELECT COUNT(*) FROM pragma_table_info('worker_credentials') WHERE name = 'integration_id'");
      if (q.executeStep()) keyColumns = q.getColumn(0).getInt();
    } catch (const std::exception&) {
    }
  }
  // An unset optional does not equal 0, so an absent table or a failed count skips the drop.
  if (keyColumns == 0) {
    auto dropped = sqliteTry([&] { db.exec("DROP TABLE worker_credentials"); });
    if (!dropped) return fail(wrap("failed to drop legacy worker_credentials", dropped.error()));
  }
  return sqliteTry([&] {
    db.exec(
        "CREATE TABLE IF NOT EXISTS worker_credentials ("
        " integration_id TEXT PRIMARY KEY,"
        " worker_id INTEGER NOT NULL,"
        " api_key TEXT NOT NULL,"
        " pairing_code TEXT,"
        " status TEXT DEFAULT 'offline',"
        " worker_name TEXT,"
        " account_id INTEGER,"
        " central_api_url TEXT NOT NULL,"
        " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
        " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
  });
}

Result<> WorkerCredentials::Store(const Credentials& c) {
  if (c.IntegrationID.empty()) return fail("IntegrationID is required to store credentials");
  const std::string url = storedURL(c.CentralAPIURL);
  // Encrypted before the lease is taken, so a failure writes nothing and the connection is not
  // held meanwhile.
  auto sealed = cipher_.Encrypt(c.APIKey);
  if (!sealed) return fail(sealed.error());
  auto lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "INSERT INTO worker_credentials (integration_id, worker_id, api_key, pairing_code, status,"
                        " worker_name, account_id, central_api_url, created_at, updated_at)"
                        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now'))"
                        " ON CONFLICT(integration_id) DO UPDATE SET worker_id = excluded.worker_id,"
                        " api_key = excluded.api_key, pairing_code = excluded.pairing_code,"
                        " status = excluded.status, worker_name = excluded.worker_name,"
                        " account_id = excluded.account_id, central_api_url = excluded.central_api_url,"
                        " updated_at = datetime('now')");
    // The values must keep the order of the eight placeholders. On a conflict created_at is not
    // among the updated columns, so a row keeps its first creation time.
    bindAll(q, {c.IntegrationID, c.WorkerID, *sealed, c.PairingCode, c.Status, c.WorkerName, c.AccountID, url});
    q.exec();
  });
}

// An unknown integration matches no row and still counts as success; no row is created.
Result<> WorkerCredentials::UpdateStatus(std::string_view integrationID, std::string_view status) {
  if (integrationID.empty()) return fail("integrationID is required to update status");
  auto lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "UPDATE worker_credentials SET status = ?, updated_at = datetime('now') WHERE integration_id = ?");
    bindAll(q, {status, integrationID});
    q.exec();
  });
}

// A value that does not decrypt is returned as stored, so loading still succeeds and only the log
// tells the two cases apart.
std::string WorkerCredentials::unsealKey(std::string_view integrationID, const std::string& stored) const {
  auto plain = cipher_.Decrypt(stored);
  if (plain) return *plain;
  logger_.warn("[worker] integração {}: não foi possível decifrar a api_key armazenada ({}); usando o valor como está",
               integrationID, plain.error().message);
  return stored;
}

// Has three outcomes: an error for an empty id or a failed query, an empty optional when there is
// no row, and otherwise the credentials.
Result<std::optional<Credentials>> WorkerCredentials::LoadByIntegration(std::string_view integrationID) {
  if (integrationID.empty()) return fail("integrationID is required");
  std::optional<Credentials> out;
  std::string sealed;
  {
    // The lease ends with this block, so decrypting and logging happen after the connection is
    // given back.
    auto lease = store_.read();
    auto r = sqliteTry([&] {
      SQLite::Statement q(lease.db(),
                          "SELECT integration_id, worker_id, api_key, pairing_code, status, worker_name, account_id,"
                          " central_api_url FROM worker_credentials WHERE integration_id = ?");
      bindAll(q, {integrationID});
      if (!q.executeStep()) return;
      Credentials c;
      c.IntegrationID = q.getColumn(0).getString();
      c.WorkerID = q.getColumn(1).getInt64();
      sealed = q.getColumn(2).getString();
      c.PairingCode = q.getColumn(3).getString();  // NULL reads as ""
      c.Status = q.getColumn(4).getString();
      c.WorkerName = q.getColumn(5).getString();
      c.AccountID = q.getColumn(6).getInt64();     // NULL reads as 0
      // Rewritten on reading too, which covers rows that hold an old address; the row itself is
      // not changed.
      c.CentralAPIURL = RewriteLegacyLocalPort(q.getColumn(7).getString());
      out = std::move(c);
    });
    if (!r) return fail(r.error());
  }
  if (out) out->APIKey = unsealKey(integrationID, sealed);
  return out;
}

// Deleting an absent row succeeds. An empty id needs no check, because Store never writes a row
// with one.
Result<> WorkerCredentials::DeleteByIntegration(std::string_view integrationID) {
  auto lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(), "DELETE FROM worker_credentials WHERE integration_id = ?");
    bindAll(q, {integrationID});
    q.exec();
  });
}

bool WorkerCredentials::HasCredentials(std::string_view integrationID) {
  auto lease = store_.lease();
  auto r = sqliteTry([&] {
    // The column holds the encrypted text, so this tests whether something is stored, not whether
    // it can be decrypted.
    SQLite::Statement q(lease.db(), "SELECT COUNT(*) FROM worker_credentials WHERE integration_id = ? AND api_key != ''");
    bindAll(q, {integrationID});
    return q.executeStep() && q.getColumn(0).getInt64() > 0;
  });
  // A failed query also reads as false, so the caller cannot tell it from missing credentials.
  return r.value_or(false);
}

}  // namespace livanto
