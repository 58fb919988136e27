// The install-triggers route through Router::dispatch on a real MariaDB ERP.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "admin/install_triggers_route.h"
#include "capture/cdc_engine.h"
#include "base/logger.h"
#include "store/store.h"
#include "support/mariadb_fixture.h"

namespace livanto {
namespace {

using testsupport::MariaDBDatabase;

// Runs the route in-process against a real engine, store and database; only the lookups are
// stubbed, and the integration id picks the outcome.
class InstallRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mdb = MariaDBDatabase::Create("route");
    if (!mdb) LIVANTO_SKIP_WITHOUT_MARIADB(mdb.error().message);
    mdb_ = std::move(*mdb);
    ASSERT_TRUE(mdb_->runSQLFile(testsupport::erpSchemaPath()));
    // The database's name keeps this directory apart from those of fixtures on other databases.
    dir_ = std::filesystem::temp_directory_path() / ("livanto-route-" + mdb_->name());
    std::filesystem::create_directories(dir_);
    auto s = Store::Open((dir_ / "merivo.db").string());
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    engine_ = std::make_unique<CDCEngine>(*store_, log_);
    InstallTriggersDeps deps;
    // A plain pointer: engine_ keeps ownership and has to live for as long as requests are
    // dispatched.
    deps.engine = engine_.get();
    deps.logger = &log_;
    // Each id stops at a different stage: "orphan" resolves to connection "gone", which
    // connectionExists denies; "down" passes both lookups and fails only in openERP; an unlisted
    // id resolves to nothing.
    deps.findIntegration = [](const std::string& id) -> std::optional<InstallTriggersDeps::Integration> {
      if (id == "i1" || id == "down") return InstallTriggersDeps::Integration{"c1", "erp_db"};
      if (id == "orphan") return InstallTriggersDeps::Integration{"gone", ""};
      return std::nullopt;
    };
    deps.connectionExists = [](const std::string& c) { return c == "c1"; };
    deps.openERP = [this](const std::string& id) -> Result<std::shared_ptr<erp::DB>> {
      if (id == "down") return fail("dial tcp 127.0.0.1:1: connection refused");
      return erp::DB::Open(mdb_->params());
    };
    registerInstallTriggersRoutes(router_, deps);
  }
  // Also runs when SetUp skipped or failed early, hence the check for an empty dir_. The engine
  // was built on a reference to the store, so it goes first, and the store goes before the
  // directory that holds its file.
  void TearDown() override {
    engine_.reset();
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  http::Response post(const std::string& id) {
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/api/v1/integrations/" + id + "/install-triggers";
    return router_.dispatch(req);
  }

  std::unique_ptr<MariaDBDatabase> mdb_;
  std::filesystem::path dir_;
  std::ostringstream out_, err_;
  Logger log_{"", 0, Logger::Options{.out = &out_, .err = &err_}};
  std::unique_ptr<Store> store_;
  std::unique_ptr<CDCEngine> engine_;
  http::Router router_;
};

TEST_F(InstallRouteTest, InstallsAndReportsInTheDocumentedShape) {
  auto res = post("i1");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = nlohmann::json::parse(res.body);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["multi_company"], true);
  EXPECT_EQ(j["report"]["timestamp_columns_added"].size(), 7u);
  EXPECT_TRUE(j["report"]["warnings"].is_null());
  // Checked on the raw text because parsing loses the key order: nlohmann::json sorts keys, which
  // would put "report" before "success".
  EXPECT_TRUE(res.body.find("{\"success\":true,\"report\":{\"timestamp_columns_added\":") == 0) << res.body.substr(0, 80);
  bool logged = false;
  for (const auto& e : log_.Snapshot())
    logged = logged || e.msg == "[InstallTriggers] Integração i1 (banco erp_db): 7 colunas + 92 triggers criadas, 0 "
                                "triggers já existentes, multi-empresa=true";
  EXPECT_TRUE(logged);

  // The second call needs the first one's triggers in the same database: the 92 created there now
  // count as skipped.
  auto again = nlohmann::json::parse(post("i1").body);
  EXPECT_EQ(again["report"]["triggers_skipped"].size(), 92u);
}

TEST_F(InstallRouteTest, BadInputAnswersWithTheRouteTexts) {
  struct Case {
    std::string id;
    int status;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"nope", 404, "Integration not found"},
                                         {"orphan", 400, "Connection not found"},
                                         {"down", 400, "Failed to connect: dial tcp 127.0.0.1:1: connection refused"}}) {
    auto res = post(c.id);
    EXPECT_EQ(res.status, c.status) << c.id;
    EXPECT_EQ(nlohmann::json::parse(res.body)["error"], c.error) << c.id;
  }

  // i1 passes the lookups and connects, so emptying this table is what turns its answer into a
  // 500. Only the prefix of the error is compared, leaving the rest of the text free.
  ASSERT_TRUE(mdb_->runSQL("DELETE FROM produto_estoque_empresa"));
  auto res = post("i1");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(nlohmann::json::parse(res.body)["error"].get<std::string>().starts_with("PRE_REQ_FALHOU:"));
}

}  // namespace
}  // namespace livanto
