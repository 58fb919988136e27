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

// The rows of a real shop's ERP, table by table: at its full size (1,000,092
// rows) 50,005 products, 50,007 stock rows, 200,004 price-table items, 100,004
// people, 500,003 receivables, 50,004 promotion items and 50,002 block rows
// beside the seed's small tables. Every row is one the initial load queues.
struct ShopShape {
  long products = 0, stocks = 0, priceItems = 0, people = 0, receivables = 0, promotionItems = 0,
       planBlocks = 0, titleBlocks = 0;
  long smallTables = 0;  // the seed's other rows
  long total() const;
};
inline constexpr long kFullShopRows = 1000092;
// The shape of a shop of about `rows` ERP rows (the full shop scaled; each large
// table keeps at least its seed rows).
ShopShape shopShape(long rows);

// Fills a database that holds the ERP schema and its seed up to `shape`.
Result<> fillShop(const MariaDBDatabase& db, const ShopShape& shape);

// A new database with the ERP schema, without its capture columns (the
// installer adds them), filled up to `shape`.
Result<std::unique_ptr<MariaDBDatabase>> shopDatabase(std::string_view prefix, const ShopShape& shape);

}  // namespace livanto::testsupport
