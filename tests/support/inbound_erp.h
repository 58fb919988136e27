#pragma once
// Shared ground for the inbound writer tests: a fresh ERP database per test with
// the Norvix schema, its seed and the capture columns, and a valid order (as the
// central service sends it) that the seed can serve.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "erp/erp.h"
#include "support/mariadb_fixture.h"

namespace livanto::testsupport {

// Skips the test when no server is configured.
class InboundErpTest : public ::testing::Test {
 protected:
  void SetUp() override;
  MariaDBDatabase& mdb() { return *mdb_; }
  std::shared_ptr<erp::DB> db() { return mdb_->db(); }

  // The first column of the first row as text; "<none>" without a row, "<null>" for NULL.
  std::string one(const std::string& sql, const erp::Args& args = {});
  void sql(const std::string& script);

 private:
  std::unique_ptr<MariaDBDatabase> mdb_;
};

// A two-item, two-instalment order for customer C-MARIA, seller person 3, the first
// active company, plan PP-30-60 and price table TP-VAREJO.
nlohmann::json validOrderJSON(std::int64_t orderID = 101, const std::string& syncID = "sync-101");

}  // namespace livanto::testsupport
