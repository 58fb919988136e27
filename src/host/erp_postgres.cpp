/*
 * Defines dialPostgres to fail at once, whatever parameters it receives.
 */
#include "host/erp_pool.h"

namespace livanto::erp::detail {

Result<std::unique_ptr<Session>> dialPostgres(const ConnectParams&) { return fail("postgres: not available"); }

}  // namespace livanto::erp::detail
