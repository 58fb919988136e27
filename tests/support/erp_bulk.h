#pragma once
// Large ERP tables for load tests and benchmarks, written by the server itself
// from its sequence tables (seq_1_to_N), so a million rows cost one statement.
#include "base/error.h"
#include "support/mariadb_fixture.h"

namespace livanto::testsupport {

// `rows` products shaped like the seed ones (every column filled, a third with a
// picture, codes "BP-<n>", ids from 101) and two companies of stock for each.
// Needs the ERP schema and its capture columns.
Result<> fillBulkProducts(const MariaDBDatabase& db, long rows);

// `rows` products with the columns a load needs and no more (codes "BP-<n>",
// ids from 101, stock in the product row): for tests that count what arrives.
Result<> fillSimpleProducts(const MariaDBDatabase& db, long rows);

// A new database with the ERP schema, its capture columns and `rows` bulk products.
Result<std::unique_ptr<MariaDBDatabase>> bulkProductsDatabase(std::string_view prefix, long rows);

}  // namespace livanto::testsupport
