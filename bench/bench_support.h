#pragma once
// What several benchmarks share: their ERP of products, and their way out.
#include <cstdio>
#include <string>

#include "support/erp_bulk.h"
#include "support/mariadb_fixture.h"

namespace livanto::bench {

// Prints "bench: <what>" on stderr; the exit code of a failed benchmark.
inline int die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  return 1;
}

// The fixture schema with `rows` products shaped like the seed (every column
// filled, a tenth inactive, a third with a picture, two companies of stock each),
// written by the server itself from its sequence engine.
inline Result<> seedProducts(testsupport::MariaDBDatabase& mdb, long rows) {
  if (auto r = mdb.runSQLFile(testsupport::erpSchemaPath()); !r) return r;
  if (auto r = mdb.runSQLFile(std::string(LIVANTO_SOURCE_DIR) + "/tests/support/erp_capture_columns.sql"); !r) return r;
  return testsupport::fillBulkProducts(mdb, rows);
}

}  // namespace livanto::bench
