// The pages as a person with a half-screen window, a zoomed one or a phone meets
// them, and as one who uses only the keyboard: results, queue, integrations and
// settings at 1366, 683 and 390 px (no cell narrower than its first word, every
// item of "Mais ações" clickable, dialogs inside the window), and every dialog and
// the "Mais ações" menu opened, used and closed with keys alone.
#include <nlohmann/json.hpp>

#include "browser/browser_case.h"
#include "browser/dashboard_seed.h"
#include "support/central_fake.h"
#include "support/mariadb_fixture.h"

namespace livanto::testing {
namespace {

using nlohmann::json;

class Layout : public BrowserCase {
 protected:
  // The shop on a fixture ERP database (the keyboard case installs its triggers),
  // with the fake answering the workers' heartbeats.
  void startShop(const char* prefix) {
    auto d = testsupport::MariaDBDatabase::Create(prefix);
    if (!d) LIVANTO_SKIP_WITHOUT_MARIADB(d.error().message);
    erp_ = std::move(*d);
    ASSERT_TRUE(erp_->runSQLFile(testsupport::erpSchemaPath()));
    fake_.always("POST", "/api/workers/*/heartbeat", FakeReply::json(200, {{"status", "success"}, {"data", json::object()}}));
    shop_ = seedShop(agent_, seedOn(*erp_, fake_.baseURL()), fake_.baseURL());
    agent_.start();
  }

  std::map<std::string, std::string> env() const {
    auto e = agentEnv(agent_);
    e["LIVANTO_CENTRE_ID"] = shop_.centreID;
    e["LIVANTO_NORTE_ID"] = shop_.norteID;
    e["LIVANTO_ADMIN_PASSWORD"] = BrowserAgent::kAdminPassword;
    e["LIVANTO_ERP_DB"] = erp_->name();
    return e;
  }

  std::unique_ptr<testsupport::MariaDBDatabase> erp_;
  CentralFake fake_;
  BrowserAgent agent_;
  SeededShop shop_;
};

TEST_F(Layout, PagesAtThreeWidths) {
  startShop("brwidth");
  if (HasFatalFailure() || IsSkipped()) return;
  expectScriptPassed(runBrowserScript("layout.test.mjs", env()), &agent_);
}

TEST_F(Layout, KeyboardOnly) {
  startShop("brkeys");
  if (HasFatalFailure() || IsSkipped()) return;
  expectScriptPassed(runBrowserScript("keyboard.test.mjs", env(), std::chrono::seconds(420)), &agent_);
  // The wrong password stopped the reconciliation before it reached the central service.
  EXPECT_EQ(fake_.count("POST", "/api/workers/51/reconciliation-snapshot"), 0u);
}

}  // namespace
}  // namespace livanto::testing
