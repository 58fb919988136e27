#pragma once
// The connection tester: reachability probes for stored and unsaved ERP
// connections. Probes hold no store lease while they wait on the network, so it
// is safe from any thread.
#include <string_view>

#include "base/error.h"
#include "store/connection_registry.h"

namespace livanto {

// The probe by type: a MySQL or PostgreSQL ping (5 s to connect), or a GET of the
// API URL with the key in `Authorization: Bearer` and `X-API-Key` (10 s in all;
// a status of 400 or more is "API returned status: <code>"). Any other type is
// "unsupported connection type: <type>".
Result<> probeConnection(const Connection& c);

class ConnectionTester {
 public:
  explicit ConnectionTester(ConnectionManager& connections) : connections_(connections) {}

  // Probes the stored connection and records "active" or "error" as its status
  // (a load failure or an unsupported type changes nothing).
  Result<> TestConnection(std::string_view id);
  // Probes an unsaved record; writes nothing.
  Result<> TestConnectionByConn(const Connection& c) { return probeConnection(c); }

 private:
  ConnectionManager& connections_;
};

}  // namespace livanto
