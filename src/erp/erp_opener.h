#pragma once
// Turns a stored connection into an open ERP handle. Every piece of work that
// touches an integration's ERP (a poll tick, a resync, a puller, an admin action)
// opens its own handle here and closes it when done.
#include <chrono>
#include <memory>
#include <string_view>

#include "store/connection_registry.h"
#include "erp/erp.h"

namespace livanto {

// The driver parameters of a "mysql" or "postgres" connection on `database`.
// Credentials travel as separate parameters, never inside a connection text.
erp::ConnectParams erpParamsFor(const Connection& c, std::string_view database);

// How long a statement run on someone's behalf (a poll tick, an admin request
// that reads the ERP for its caller) waits for a table another session holds
// (LOCK TABLES, a long DDL) before it fails with the ERP's own error, so the
// caller hears within about this long instead of when the lock ends.
inline constexpr std::chrono::seconds kErpLockWait{30};

// What one use of the ERP asks of its sessions beyond the defaults.
struct ErpOpenOptions {
  // A bound on lock waits (erp::ConnectParams::lockWaitTimeout); zero keeps the
  // server's. The poll loop sets one, so a locked table fails its step instead
  // of holding the tick for the server's whole default.
  std::chrono::seconds lockWait{0};
};

// Opens the integration's database (`database`, else the connection's) with the
// pool limits of the ERP layer (5 open, 2 idle, 5 minutes; connect 10 s, read
// and write 300 s) and `options`, and pings it once. Both names empty:
// "integração sem banco configurado — informe o campo 'database' na integração",
// with no attempt to connect; a type other than "mysql"/"postgres": "unsupported database type: <type>".
// A failed ping closes the handle and returns the driver's error. The caller owns
// the handle (the last shared_ptr closes it).
Result<std::shared_ptr<erp::DB>> openClientConnection(const Connection& c, std::string_view database,
                                                      const ErpOpenOptions& options = {});

}  // namespace livanto
