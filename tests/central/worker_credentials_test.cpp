#include "central/worker_credentials.h"

#include <gtest/gtest.h>

#include <sstream>

#include "store/cipher.h"
#include "base/logger.h"
#include "store/store.h"
#include "support/scratch_dir.h"

namespace livanto {
namespace {

class WorkerCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::move(Store::Open(dir.str("merivo.db")).value());
    creds = std::make_unique<WorkerCredentials>(*store, cipher, logger);
    ASSERT_TRUE(creds->SetupTable());
  }

  std::string column(const std::string& sql) {
    auto lease = store->lease();
    SQLite::Statement q(lease.db(), sql);
    return q.executeStep() ? q.getColumn(0).getString() : std::string("<no row>");
  }
  void exec(const std::string& sql) {
    auto lease = store->lease();
    lease.db().exec(sql);
  }

  static Credentials sample() {
    return Credentials{"int-1", 42, "wk_live_secret", "PAIR-9", "pending", "Loja 1", 7, "https://central.example"};
  }

  testing::ScratchDir dir;
  std::ostringstream out, err;
  Logger logger{"", 0, Logger::Options{.out = &out, .err = &err}};
  Cipher cipher = Cipher::New(std::string(32, 'k')).value();
  std::unique_ptr<Store> store;
  std::unique_ptr<WorkerCredentials> creds;
};

TEST_F(WorkerCredentialsTest, StoresTheKeySealedAndReadsItBackPlain) {
  ASSERT_TRUE(creds->Store(sample()));
  const std::string raw = column("SELECT api_key FROM worker_credentials WHERE integration_id = 'int-1'");
  EXPECT_TRUE(raw.starts_with("v1:"));
  EXPECT_EQ(raw.find("wk_live_secret"), std::string::npos);

  auto got = creds->LoadByIntegration("int-1");
  ASSERT_TRUE(got && *got);
  const Credentials& c = **got;
  EXPECT_EQ(c.IntegrationID, "int-1");
  EXPECT_EQ(c.WorkerID, 42);
  EXPECT_EQ(c.APIKey, "wk_live_secret");
  EXPECT_EQ(c.PairingCode, "PAIR-9");
  EXPECT_EQ(c.Status, "pending");
  EXPECT_EQ(c.WorkerName, "Loja 1");
  EXPECT_EQ(c.AccountID, 7);
  EXPECT_EQ(c.CentralAPIURL, "https://central.example");
  EXPECT_TRUE(creds->HasCredentials("int-1"));
}

TEST_F(WorkerCredentialsTest, StoredURLIsNeverEmptyAndLegacyPortIsRewritten) {
  struct Case {
    std::string in, stored;
  } cases[] = {
      {"", "http://localhost:3090"},
      {"http://localhost:3000/central", "http://localhost:3090/central"},
      {"http://localhost:30001", "http://localhost:30001"},
      {"https://central.example", "https://central.example"},
  };
  for (const auto& c : cases) {
    Credentials cr = sample();
    cr.CentralAPIURL = c.in;
    ASSERT_TRUE(creds->Store(cr));
    EXPECT_EQ(column("SELECT central_api_url FROM worker_credentials"), c.stored) << c.in;
    EXPECT_EQ(cr.CentralAPIURL, c.in);  // the caller's record is left alone
  }
  // A row written by an earlier build reads with the new port.
  exec("UPDATE worker_credentials SET central_api_url = 'http://localhost:3000'");
  EXPECT_EQ(creds->LoadByIntegration("int-1").value()->CentralAPIURL, "http://localhost:3090");
}

TEST_F(WorkerCredentialsTest, SecondStoreReplacesEverythingButCreatedAt) {
  ASSERT_TRUE(creds->Store(sample()));
  exec("UPDATE worker_credentials SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");
  Credentials next{"int-1", 99, "k2", "", "online", "", 0, "https://other.example"};
  ASSERT_TRUE(creds->Store(next));
  auto c = creds->LoadByIntegration("int-1").value().value();
  EXPECT_EQ(c.WorkerID, 99);
  EXPECT_EQ(c.APIKey, "k2");
  EXPECT_EQ(c.PairingCode, "");
  EXPECT_EQ(c.Status, "online");
  EXPECT_EQ(c.AccountID, 0);
  EXPECT_EQ(c.CentralAPIURL, "https://other.example");
  EXPECT_EQ(column("SELECT created_at FROM worker_credentials"), "2000-01-01 00:00:00");
  EXPECT_NE(column("SELECT updated_at FROM worker_credentials"), "2000-01-01 00:00:00");
  EXPECT_EQ(column("SELECT pairing_code IS NULL FROM worker_credentials"), "0");  // "" stays "", not NULL
}

TEST_F(WorkerCredentialsTest, MissingIntegrationIDsAndRows) {
  EXPECT_EQ(creds->Store(Credentials{}).error().message, "IntegrationID is required to store credentials");
  EXPECT_EQ(creds->UpdateStatus("", "online").error().message, "integrationID is required to update status");
  EXPECT_EQ(creds->LoadByIntegration("").error().message, "integrationID is required");

  auto none = creds->LoadByIntegration("nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(creds->UpdateStatus("nobody", "online"));
  EXPECT_TRUE(creds->DeleteByIntegration("nobody"));
  EXPECT_FALSE(creds->HasCredentials("nobody"));
}

TEST_F(WorkerCredentialsTest, EmptyKeyRowIsNotEnrolled) {
  Credentials c = sample();
  c.APIKey = "";
  c.WorkerID = 0;
  ASSERT_TRUE(creds->Store(c));
  EXPECT_EQ(column("SELECT api_key FROM worker_credentials"), "");
  EXPECT_FALSE(creds->HasCredentials("int-1"));
  EXPECT_TRUE(creds->LoadByIntegration("int-1").value().has_value());
}

TEST_F(WorkerCredentialsTest, LegacyAndUnreadableKeysAreUsedAsStored) {
  exec("INSERT INTO worker_credentials (integration_id, worker_id, api_key, central_api_url)"
       " VALUES ('plain', 1, 'legacy-plain-key', 'http://h'), ('broken', 2, 'v1:AAAA', 'http://h')");
  EXPECT_EQ(creds->LoadByIntegration("plain").value()->APIKey, "legacy-plain-key");
  auto broken = creds->LoadByIntegration("broken").value().value();
  EXPECT_EQ(broken.APIKey, "v1:AAAA");
  EXPECT_EQ(broken.PairingCode, "");  // NULL reads as ""
  EXPECT_EQ(broken.AccountID, 0);
  bool warned = false;
  for (const auto& e : logger.Snapshot()) warned |= e.level == "warn" && e.msg.find("broken") != std::string::npos;
  EXPECT_TRUE(warned);

  // The next enrolment stores the plain key sealed.
  Credentials again = sample();
  again.IntegrationID = "plain";
  again.APIKey = "legacy-plain-key";
  ASSERT_TRUE(creds->Store(again));
  EXPECT_TRUE(column("SELECT api_key FROM worker_credentials WHERE integration_id = 'plain'").starts_with("v1:"));
}

TEST_F(WorkerCredentialsTest, StatusUpdateAndDelete) {
  ASSERT_TRUE(creds->Store(sample()));
  ASSERT_TRUE(creds->UpdateStatus("int-1", "revoked"));
  EXPECT_EQ(creds->LoadByIntegration("int-1").value()->Status, "revoked");
  ASSERT_TRUE(creds->DeleteByIntegration("int-1"));
  EXPECT_FALSE(creds->LoadByIntegration("int-1").value().has_value());
}

TEST_F(WorkerCredentialsTest, SetupDropsOnlyTheLegacyLayout) {
  ASSERT_TRUE(creds->Store(sample()));
  ASSERT_TRUE(creds->SetupTable());
  EXPECT_TRUE(creds->HasCredentials("int-1"));  // current layout keeps its rows

  exec("DROP TABLE worker_credentials");
  exec("CREATE TABLE worker_credentials (id INTEGER PRIMARY KEY, worker_id INTEGER, api_key TEXT)");
  exec("INSERT INTO worker_credentials (worker_id, api_key) VALUES (1, 'old')");
  ASSERT_TRUE(creds->SetupTable());
  EXPECT_EQ(column("SELECT COUNT(*) FROM worker_credentials"), "0");
  EXPECT_EQ(column("SELECT COUNT(*) FROM pragma_table_info('worker_credentials') WHERE name = 'integration_id'"), "1");
}

}  // namespace
}  // namespace livanto
