#pragma once
// The connection registry: the stored ERP connections of the table `connections`,
// with their password and API key sealed by the field cipher at rest and plain in
// memory. It has no lock of its own: the reads (GetAll, GetByID) take one of the
// store's read connections and never wait for a writer, every other operation
// leases the store's one write connection; it is safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/cipher.h"
#include "base/error.h"
#include "store/store.h"
#include "base/time_util.h"

namespace livanto {

class Logger;

// Error kind of a missing row ("connection not found", "integration not found").
inline constexpr std::string_view kNotFound = "not_found";

struct Connection {
  std::string ID;
  std::string Name;
  std::string Type;  // "mysql", "postgres" or "api"
  std::string Host;
  int Port = 0;
  std::string Database;
  std::string Username;
  std::string Password;  // plain in memory
  std::string APIURL;
  std::string APIKey;    // plain in memory
  std::string Status;    // "inactive", "active" or "error"
  std::optional<SysTime> LastSync;
  std::string NorvixImagePath;
  std::string NorvixImageURL;
  SysTime CreatedAt{};
  SysTime UpdatedAt{};
};

class ConnectionManager {
 public:
  ConnectionManager(Store& store, Logger& logger, const Cipher& cipher)
      : store_(store), logger_(logger), cipher_(cipher) {}

  // Every connection, newest first, picture fields included. A secret that does
  // not open is logged and handed on as stored (a probe with it then just fails).
  Result<std::vector<Connection>> GetAll();
  // "connection not found" (kind kNotFound) when there is none.
  Result<Connection> GetByID(std::string_view id);
  // Gives `c` a new id, both times = now and status "inactive"; seals the secrets
  // ("criptografar senha: <cause>" and nothing stored when sealing fails).
  Result<> Create(Connection& c);
  // Rewrites everything but status, creation time and last sync, empty values
  // included; sets c.UpdatedAt. An unknown id is "connection not found".
  Result<> Update(Connection& c);
  // Deletes the row; the store's foreign keys take its integrations and sync
  // profiles with it. An unknown id is no error.
  Result<> Delete(std::string_view id);
  Result<> UpdateStatus(std::string_view id, std::string_view status);
  // Seals every password and API key still stored in plain text; the count
  // written. Per-row failures are logged and skipped.
  Result<int> ReEncryptLegacyPasswords();

 private:
  Result<std::string> seal(std::string_view plain) const;
  std::string open(const std::string& id, const std::string& stored);
  Store& store_;
  Logger& logger_;
  const Cipher& cipher_;
};

// The start-up pass of the assembly: ReEncryptLegacyPasswords, logging
// "[connections] <n> senha(s) legacy criptografadas" when it sealed any and
// "[connections] re-encrypt legado falhou: <cause>" (warn) when it failed; never
// stops the start.
void sealLegacySecretsAtStart(ConnectionManager& connections, Logger& logger);

}  // namespace livanto
