#pragma once
// The worker identity that the central service issued for each integration, one
// row per integration in `worker_credentials`. The API key is sealed with the
// field cipher before it is written and unsealed when it is read: in memory and
// on the wire it is plain text, at rest never. It is never logged.
//
// The stored base URL is never empty (kDefaultCentralURL stands in) and a legacy
// "localhost:3000" authority reads and writes as "localhost:3090".
//
// No lock of its own: LoadByIntegration reads on one of the store's read
// connections, every other operation leases the store's one write connection, so
// it is safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace livanto {

class Cipher;
class Logger;
class Store;

struct Credentials {
  std::string IntegrationID;
  std::int64_t WorkerID = 0;
  std::string APIKey;  // plain text in memory
  std::string PairingCode;
  std::string Status;
  std::string WorkerName;
  std::int64_t AccountID = 0;
  std::string CentralAPIURL;
};

class WorkerCredentials {
 public:
  WorkerCredentials(::livanto::Store& store, const Cipher& cipher, Logger& logger);

  // Drops a table of the legacy layout (no integration_id column; its rows are
  // not carried over, those integrations enrol again), then creates the table.
  Result<> SetupTable();

  // Inserts or replaces the integration's row (created_at kept on replace).
  // Fails without writing for an empty IntegrationID or a key that cannot be sealed.
  Result<> Store(const Credentials& c);
  Result<> UpdateStatus(std::string_view integrationID, std::string_view status);
  // nullopt without error: the integration is not enrolled.
  Result<std::optional<Credentials>> LoadByIntegration(std::string_view integrationID);
  Result<> DeleteByIntegration(std::string_view integrationID);
  // A row with a non-empty key exists; a store error answers false.
  bool HasCredentials(std::string_view integrationID);

  // The plain key of a stored value: legacy plain text as it is; a value that
  // fails to unseal is used as stored after a warning naming the integration
  // (the central service then refuses it and the worker shows "unauthorized").
  std::string unsealKey(std::string_view integrationID, const std::string& stored) const;

  // The URL as stored and read: never empty, legacy port rewritten.
  static std::string storedURL(std::string_view url);

 private:
  ::livanto::Store& store_;
  const Cipher& cipher_;
  Logger& logger_;
};

}  // namespace livanto
