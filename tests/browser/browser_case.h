#pragma once
// What the browser test cases share: chromium must be there (a missing browser
// fails the case, it never skips), and a script's outcome is asserted with its
// whole output, so a failure shows what the browser saw.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/browser_agent.h"
#include "support/mariadb_fixture.h"

namespace livanto::testing {

inline std::map<std::string, std::string> agentEnv(const BrowserAgent& a) {
  return {{"LIVANTO_AGENT_URL", a.url()}, {"LIVANTO_AGENT_PID", std::to_string(a.pid())}, {"LIVANTO_VERSION", LIVANTO_VERSION}};
}

// A seed whose connection points at the fixture database `db`.
inline SeedSpec seedOn(const testsupport::MariaDBDatabase& db, const std::string& centralURL) {
  SeedSpec s;
  s.host = db.server().host;
  s.port = db.server().port;
  s.database = db.name();
  s.username = db.server().user;
  s.password = db.server().password;
  s.centralURL = centralURL;
  return s;
}

inline void expectScriptPassed(const ProcessResult& r, const BrowserAgent* agent = nullptr) {
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err << (agent ? "\n--- agent log (tail) ---\n" + agent->log().substr(agent->log().size() > 6000 ? agent->log().size() - 6000 : 0) : "");
  // The figures a script reports (first paint) stay visible in the test's output.
  std::cout << r.out;
}

class BrowserCase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/setup";
  }
};

}  // namespace livanto::testing
