/*
 * Builds a database handle from a stored connection and hands it out only after a successful ping.
 * openClientConnection has openHandle check the request, map it through erpParamsFor and create
 * the handle, then pings that handle. A failure at any of these steps is returned as an error
 * instead of a handle.
 */
#include "erp/erp_opener.h"

namespace livanto {

erp::ConnectParams erpParamsFor(const Connection& c, std::string_view database) {
  erp::ConnectParams p;
  p.driver = c.Type == "postgres" ? erp::Driver::Postgres : erp::Driver::MySQL;
  p.host = c.Host;
  p.port = c.Port;
  p.user = c.Username;
  p.password = c.Password;
  p.database = std::string(database);
  return p;
}

namespace {

// The pool, with no connection tried yet.
Result<std::shared_ptr<erp::DB>> openHandle(const Connection& c, std::string_view database,
                                            const ErpOpenOptions& options) {
  std::string name = database.empty() ? c.Database : std::string(database);
  // Must come before erpParamsFor, which maps every type other than "postgres" to the MySQL driver
  // and so would accept an unknown one.
  if (c.Type != "mysql" && c.Type != "postgres") return fail(errorf("unsupported database type: {}", c.Type));
  if (name.empty()) return fail("integração sem banco configurado — informe o campo 'database' na integração");
  erp::ConnectParams params = erpParamsFor(c, name);
  params.lockWaitTimeout = options.lockWait;
  return erp::DB::Open(params);
}

}  // namespace

Result<std::shared_ptr<erp::DB>> openClientConnection(const Connection& c, std::string_view database,
                                                      const ErpOpenOptions& options) {
  auto db = openHandle(c, database, options);
  if (!db) return fail(db.error());
  if (auto r = (*db)->ping(); !r) {
    (*db)->close();
    return fail(r.error());
  }
  return db;
}

}  // namespace livanto
