/*
 * Stores connections in SQLite and keeps secret handling outside the database leases: writes seal
 * before they lease, reads open after the lease has ended. The lambda given to sqliteTry bounds
 * each lease, so what follows it runs with the store free for others. Create and Update touch the
 * caller's object only once the row is written.
 */
#include "store/connection_registry.h"

#include <SQLiteCpp/Statement.h>

#include "base/logger.h"
#include "store/sql_args.h"
#include "store/stored_time.h"
#include "base/uuid.h"

namespace livanto {
namespace {

// scan reads these columns by position, so a change here needs the same change there. The trailing
// space lets callers append WHERE or ORDER BY directly.
constexpr const char* kColumns =
    "SELECT id, name, type, host, port, database, username, password, "
    "api_url, api_key, status, last_sync, created_at, updated_at, "
    "COALESCE(norvix_image_path, '') AS norvix_image_path, "
    "COALESCE(norvix_image_url,  '') AS norvix_image_url "
    "FROM connections ";


// Password and APIKey come out as stored, possibly sealed; the caller must pass both through open.
Connection scan(SQLite::Statement& q) {
  Connection c;
  c.ID = textCol(q, 0);
  c.Name = textCol(q, 1);
  c.Type = textCol(q, 2);
  c.Host = textCol(q, 3);
  c.Port = q.getColumn(4).isNull() ? 0 : q.getColumn(4).getInt();
  c.Database = textCol(q, 5);
  c.Username = textCol(q, 6);
  c.Password = textCol(q, 7);
  c.APIURL = textCol(q, 8);
  c.APIKey = textCol(q, 9);
  c.Status = textCol(q, 10);
  c.LastSync = optTimeCol(q, 11);
  c.CreatedAt = timeCol(q, 12);
  c.UpdatedAt = timeCol(q, 13);
  c.NorvixImagePath = textCol(q, 14);
  c.NorvixImageURL = textCol(q, 15);
  return c;
}

Error notFound() { return Error("connection not found", std::string(kNotFound)); }

}  // namespace

// An empty secret stays "", so a connection without one is written with an empty column, which the
// legacy pass skips.
Result<std::string> ConnectionManager::seal(std::string_view plain) const {
  auto s = cipher_.Encrypt(plain);
  if (!s) return fail(wrap("criptografar senha", s.error()));
  return s;
}

// Failure falls back to the stored text instead of an error, so one unreadable secret does not
// hide the connection or fail the whole list.
std::string ConnectionManager::open(const std::string& id, const std::string& stored) {
  auto p = cipher_.Decrypt(stored);
  if (p) return *p;
  logger_.warn("[connections] falha ao decifrar senha de {}: {}", id, p.error());
  return stored;
}

Result<std::vector<Connection>> ConnectionManager::GetAll() {
  auto rows = sqliteTry([&] {
    auto l = store_.read();
    SQLite::Statement q(l.db(), std::string(kColumns) + "ORDER BY created_at DESC");
    std::vector<Connection> out;
    while (q.executeStep()) out.push_back(scan(q));
    return out;
  });
  if (!rows) return rows;
  // Opening secrets may log; done after the lease is given back.
  for (auto& c : *rows) {
    c.Password = open(c.ID, c.Password);
    c.APIKey = open(c.ID, c.APIKey);
  }
  return rows;
}

Result<Connection> ConnectionManager::GetByID(std::string_view id) {
  // Two layers keep the outcomes apart: the Result carries a database failure, the empty optional
  // a missing row.
  auto row = sqliteTry([&]() -> std::optional<Connection> {
    auto l = store_.read();
    SQLite::Statement q(l.db(), std::string(kColumns) + "WHERE id = ?");
    bindAll(q, {id});
    if (!q.executeStep()) return std::nullopt;
    return scan(q);
  });
  if (!row) return fail(row.error());
  if (!*row) return fail(notFound());
  Connection c = std::move(**row);
  c.Password = open(c.ID, c.Password);
  c.APIKey = open(c.ID, c.APIKey);
  return c;
}

Result<> ConnectionManager::Create(Connection& c) {
  // Both secrets are sealed before anything is written, so a failure on either leaves the table
  // and `c` as they were.
  auto pw = seal(c.Password);
  if (!pw) return fail(pw.error());
  auto key = seal(c.APIKey);
  if (!key) return fail(key.error());
  // Works on a copy: if the insert fails, the caller's object keeps its former id, times and
  // status.
  Connection rec = c;
  rec.ID = newUUID();
  rec.CreatedAt = rec.UpdatedAt = std::chrono::system_clock::now();
  rec.Status = "inactive";
  std::string when = formatStoredTime(rec.CreatedAt);
  auto r = sqliteTry([&] {
    auto l = store_.lease();
    SQLite::Statement q(l.db(),
                        "INSERT INTO connections (id, name, type, host, port, database, username, password, "
                        "api_url, api_key, status, created_at, updated_at, norvix_image_path, norvix_image_url) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // `rec` still holds the plain secrets; the sealed *pw and *key go into the row in their place.
    // The values must follow the column order of the statement.
    bindAll(q, {rec.ID, rec.Name, rec.Type, rec.Host, rec.Port, rec.Database, rec.Username, *pw, rec.APIURL, *key,
                rec.Status, when, when, rec.NorvixImagePath, rec.NorvixImageURL});
    q.exec();
  });
  if (!r) return r;
  c = std::move(rec);
  return {};
}

Result<> ConnectionManager::Update(Connection& c) {
  auto pw = seal(c.Password);
  if (!pw) return fail(pw.error());
  auto key = seal(c.APIKey);
  if (!key) return fail(key.error());
  SysTime now = std::chrono::system_clock::now();
  auto changed = sqliteTry([&] {
    auto l = store_.lease();
    SQLite::Statement q(l.db(),
                        "UPDATE connections SET name = ?, type = ?, host = ?, port = ?, database = ?, "
                        "username = ?, password = ?, api_url = ?, api_key = ?, updated_at = ?, "
                        "norvix_image_path = ?, norvix_image_url = ? WHERE id = ?");
    bindAll(q, {c.Name, c.Type, c.Host, c.Port, c.Database, c.Username, *pw, c.APIURL, *key, formatStoredTime(now),
                c.NorvixImagePath, c.NorvixImageURL, c.ID});
    // The number of matched rows. SQLite counts a row even when the new values equal the old, so 0
    // means the id is unknown.
    return q.exec();
  });
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail(notFound());
  c.UpdatedAt = now;
  return {};
}

Result<> ConnectionManager::Delete(std::string_view id) {
  return sqliteTry([&] {
    auto l = store_.lease();
    SQLite::Statement q(l.db(), "DELETE FROM connections WHERE id = ?");
    bindAll(q, {id});
    q.exec();
  });
}

// An id without a row changes nothing and still succeeds, unlike in Update.
Result<> ConnectionManager::UpdateStatus(std::string_view id, std::string_view status) {
  return sqliteTry([&] {
    auto l = store_.lease();
    SQLite::Statement q(l.db(), "UPDATE connections SET status = ?, updated_at = ? WHERE id = ?");
    bindAll(q, {status, formatStoredTime(std::chrono::system_clock::now()), id});
    q.exec();
  });
}

// Can be repeated: sealed values are skipped, and a value whose sealing or writing failed stays
// plain and is found again by the next call. The result counts values, not connections, so one row
// with a plain password and a plain API key adds 2.
Result<int> ConnectionManager::ReEncryptLegacyPasswords() {
  struct Legacy {
    std::string column, id, value;
  };
  // Collected with the lease held, written after it is given back: the rows are
  // read to their end before the first update.
  auto found = sqliteTry([&] {
    std::vector<Legacy> out;
    auto l = store_.lease();
    for (std::string col : {"password", "api_key"}) {
      // A column name cannot be a bound parameter, so it is concatenated; it comes only from the
      // fixed list above. Empty and NULL secrets have nothing to seal.
      SQLite::Statement q(l.db(), "SELECT id, " + col + " FROM connections WHERE " + col + " IS NOT NULL AND " + col + " <> ''");
      while (q.executeStep()) {
        std::string v = q.getColumn(1).getString();
        if (!Cipher::IsEncrypted(v)) out.push_back({col, q.getColumn(0).getString(), v});
      }
    }
    return out;
  });
  if (!found) return fail(found.error());
  int count = 0;
  for (const auto& item : *found) {
    auto sealed = cipher_.Encrypt(item.value);
    if (!sealed) {
      logger_.warn("[connections] falha ao criptografar legacy {}: {}", item.id, sealed.error());
      continue;
    }
    // Each value is written under its own lease, so a failure costs only that value. updated_at is
    // left as it was.
    auto w = sqliteTry([&] {
      auto l = store_.lease();
      SQLite::Statement q(l.db(), "UPDATE connections SET " + item.column + " = ? WHERE id = ?");
      bindAll(q, {*sealed, item.id});
      q.exec();
    });
    if (!w) {
      logger_.warn("[connections] falha ao gravar legacy criptografada {}: {}", item.id, w.error());
      continue;
    }
    ++count;
  }
  return count;
}

void sealLegacySecretsAtStart(ConnectionManager& connections, Logger& logger) {
  auto n = connections.ReEncryptLegacyPasswords();
  // A count of zero is not logged, so starts with nothing left to seal stay quiet.
  if (!n) logger.warn("[connections] re-encrypt legado falhou: {}", n.error());
  else if (*n > 0) logger.info("[connections] {} senha(s) legacy criptografadas", *n);
}

}  // namespace livanto
