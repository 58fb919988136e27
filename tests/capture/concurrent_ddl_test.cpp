// The installer and the readers on an ERP whose server is busy with other
// databases: while other sessions create databases, fill them, give their tables
// triggers and drop them again, every install and every poll of this database
// either succeeds or fails with an error that carries the server's code and
// text (or names what failed where the client library recorded no error). The
// catalogue reads of the installer (information_schema) are the ones that race
// that DDL.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capture/readers/registry.h"
#include "capture/trigger_installer.h"
#include "support/reader_harness.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;

class ConcurrentDdl : public testsupport::ReaderTest {};

// Every ERP error text in `text` that shows no code or no server text.
std::vector<std::string> errorsWithoutCodeOrText(const std::string& text) {
  static const std::regex anyError(R"(Error (\d+) \(([^)]*)\):([^\n]*))");
  std::vector<std::string> bad;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), anyError); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    const std::string rest = m[3].str();
    if (m[1].str() == "0" || m[2].str().size() != 5 || rest.find_first_not_of(' ') == std::string::npos)
      bad.push_back(m[0].str());
  }
  return bad;
}

TEST(ErpErrorTexts, AnErrorWithoutCodeOrTextIsFound) {
  EXPECT_EQ(errorsWithoutCodeOrText("checking trigger t: Error 0 (00000): \n"),
            std::vector<std::string>{"Error 0 (00000): "});
  EXPECT_EQ(errorsWithoutCodeOrText("x: Error 1146 (42S02): Table 'a.b' doesn't exist\n").size(), 0u);
  EXPECT_EQ(errorsWithoutCodeOrText("x: Error 1205 (HY000): \n").size(), 1u);
}

TEST_F(ConcurrentDdl, InstallAndReadsBesideOtherDatabasesDdlFailOnlyWithCodeAndText) {
  loadErpSchema();  // with its seed rows
  registerReaders(*engine_, poller());
  ASSERT_TRUE(engine_->SetupCDCTablesOnClient(*erp_));
  ASSERT_TRUE(engine_->InstallTriggersOnClient(*erp_));

  // The other sessions: each round a database of its own is created, given a
  // table, rows and a trigger, and dropped; the last one does the same with a
  // table of its own beside the ERP's, in this database.
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::vector<std::string> churnErrors;
  std::mutex churnMu;
  std::vector<std::thread> churners;
  erp::ConnectParams server = erpDb_->params();
  server.database.clear();
  for (int t = 0; t < 4; ++t) {
    churners.emplace_back([&, t] {
      auto pool = erp::DB::Open(server);
      if (!pool) return;
      const bool here = t == 3;
      for (int n = 0; !done; ++n) {
        const std::string db = here ? erpDb_->name() : fmt::format("{}_churn{}_{}", erpDb_->name(), t, n);
        const std::string table = here ? fmt::format("churn_{}", n) : "t";
        std::vector<std::string> round = {
            fmt::format("CREATE TABLE `{}`.`{}` (id INT PRIMARY KEY, nome VARCHAR(40), alterado_em DATETIME)", db, table),
            fmt::format("INSERT INTO `{}`.`{}` VALUES (1, 'a', NOW()), (2, 'b', NOW()), (3, 'c', NOW())", db, table),
            fmt::format("CREATE TRIGGER `{0}`.`trg_{1}_update` BEFORE UPDATE ON `{0}`.`{1}` FOR EACH ROW "
                        "SET NEW.alterado_em = NOW()", db, table),
            fmt::format("UPDATE `{}`.`{}` SET nome = 'z'", db, table),
            here ? fmt::format("DROP TABLE `{}`.`{}`", db, table) : fmt::format("DROP DATABASE `{}`", db)};
        if (!here) round.insert(round.begin(), fmt::format("CREATE DATABASE `{}`", db));
        for (const std::string& sql : round) {
          if (auto r = (*pool)->exec(sql); !r) {
            std::lock_guard lk(churnMu);
            churnErrors.push_back(r.error().message);
          }
        }
        ++rounds;
      }
      (*pool)->close();
    });
  }

  std::vector<std::string> failures;
  int installs = 0, polls = 0;
  const auto until = std::chrono::steady_clock::now() + 61s;
  while (std::chrono::steady_clock::now() < until) {
    // One trigger gone each time, so the install also creates one, not only checks.
    (void)erp_->exec("DROP TRIGGER IF EXISTS trg_tipo_movimentacao_insert");
    if (auto r = engine_->InstallTriggersOnClient(*erp_); !r) failures.push_back("install: " + r.error().message);
    else for (const auto& w : r->Warnings) failures.push_back("install warning: " + w);
    ++installs;
    if (auto r = poller().PollChanges("int-1", *erp_, Since::Zero()); !r) failures.push_back("poll: " + r.error().message);
    ++polls;
  }
  done = true;
  for (auto& t : churners) t.join();

  EXPECT_GT(rounds.load(), 10) << "the other sessions did too little to race anything";
  EXPECT_GT(installs, 1);
  std::string all;
  for (const auto& f : failures) all += f + "\n";
  all += out_.str();
  for (const auto& e : churnErrors) all += e + "\n";
  EXPECT_EQ(errorsWithoutCodeOrText(all), std::vector<std::string>{});
  EXPECT_EQ(all.find("Error 0 ("), std::string::npos);
  // Reported for the record: failures with their codes are the server's to give.
  if (!failures.empty()) std::cout << failures.size() << " failed calls, first: " << failures.front() << "\n";
}

}  // namespace
}  // namespace livanto
