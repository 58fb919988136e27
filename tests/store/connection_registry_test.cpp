// The connection registry on a real SQLite store: sealing at rest, legacy values,
// reads, writes and the probes against the real MariaDB and a local HTTP server.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "store/cipher.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"
#include "support/connection_store.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

// The base fixture brings the store and the manager, along with column and setColumn, which reach
// the stored values past the manager; that is how a test sees whether a secret is sealed.
class ConnectionRegistry : public testsupport::ConnectionStoreTest {};

TEST_F(ConnectionRegistry, CreateSealsSecretsAndForcesInactive) {
  Connection c = mysql();
  ASSERT_TRUE(conns.Create(c));
  // The length of a UUID in text form, hyphens included.
  EXPECT_EQ(c.ID.size(), 36u);
  EXPECT_EQ(c.Status, "inactive");
  EXPECT_EQ(c.CreatedAt, c.UpdatedAt);
  EXPECT_EQ(c.Password, "s3nha");  // the caller's record stays plain
  EXPECT_TRUE(column(c.ID, "password").starts_with("v1:"));
  EXPECT_TRUE(column(c.ID, "api_key").starts_with("v1:"));
  EXPECT_EQ(column(c.ID, "status"), "inactive");

  auto back = conns.GetByID(c.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Password, "s3nha");
  EXPECT_EQ(back->APIKey, "chave");
  EXPECT_EQ(back->NorvixImagePath, "C:\\Norvix\\Fotos");
  EXPECT_FALSE(back->LastSync.has_value());
  // Compared in whole microseconds, because the time in the caller's record may be finer than what
  // is read back.
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(back->CreatedAt),
            std::chrono::floor<std::chrono::microseconds>(c.CreatedAt));

  // An empty secret is stored empty and not sealed, so the column itself shows that none is set.
  Connection empty = mysql("sem senha");
  empty.Password.clear();
  empty.APIKey.clear();
  ASSERT_TRUE(conns.Create(empty));
  EXPECT_EQ(column(empty.ID, "password"), "");
  EXPECT_EQ(column(empty.ID, "api_key"), "");
}

TEST_F(ConnectionRegistry, GetAllIsNewestFirstWithPictureFields) {
  // b is created right after a, so the order must hold for creation times that lie close together.
  Connection a = mysql("a"), b = mysql("b");
  ASSERT_TRUE(conns.Create(a));
  ASSERT_TRUE(conns.Create(b));
  auto all = conns.GetAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "b");
  EXPECT_EQ((*all)[1].Name, "a");
  EXPECT_EQ((*all)[0].NorvixImageURL, "http://fotos.local/");
  EXPECT_EQ((*all)[0].Password, "s3nha");
  EXPECT_EQ(conns.GetByID("nope").error().message, "connection not found");
  EXPECT_TRUE(conns.GetByID("nope").error().is(kNotFound));
}

TEST_F(ConnectionRegistry, UpdateRewritesFieldsButNotStatusAndRefusesUnknownIds) {
  Connection c = mysql();
  ASSERT_TRUE(conns.Create(c));
  // Three different values tell the outcomes apart: "inactive" from Create, "active" set here and
  // "error" in the record given to Update. Only "active" may remain.
  ASSERT_TRUE(conns.UpdateStatus(c.ID, "active"));
  c.Name = "novo";
  // An empty password replaces the stored one; it is not read as "leave unchanged".
  c.Password = "";
  c.NorvixImagePath = "";
  c.Status = "error";
  ASSERT_TRUE(conns.Update(c));
  auto back = *conns.GetByID(c.ID);
  EXPECT_EQ(back.Name, "novo");
  EXPECT_EQ(back.Status, "active");
  EXPECT_EQ(column(c.ID, "password"), "");
  EXPECT_EQ(back.NorvixImagePath, "");
  EXPECT_GE(back.UpdatedAt, back.CreatedAt);

  Connection ghost = mysql();
  ghost.ID = "00000000-0000-4000-8000-000000000000";
  auto r = conns.Update(ghost);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kNotFound));
  EXPECT_TRUE(conns.Delete(ghost.ID));  // an unknown id is no error
}

TEST_F(ConnectionRegistry, DeleteCascadesToIntegrations) {
  Connection c = mysql();
  ASSERT_TRUE(conns.Create(c));
  // A second manager on the same store. The connection manager knows nothing of it, so the
  // integration has to go through the database's own cascade.
  IntegrationManager integrations(ts.store(), ts.logger());
  Integration i;
  i.Name = "loja";
  i.ConnectionID = c.ID;
  i.ServerURL = "https://central";
  ASSERT_TRUE(integrations.Create(i));
  ASSERT_TRUE(conns.Delete(c.ID));
  EXPECT_TRUE(integrations.GetAll()->empty());
}

TEST_F(ConnectionRegistry, LegacyPlainSecretsReadAsThemselvesAndAreSealedAtStart) {
  Connection c = mysql();
  ASSERT_TRUE(conns.Create(c));
  // Written past the manager, so the row looks like one stored before secrets were sealed.
  setColumn(c.ID, "password", "plain-pw");
  setColumn(c.ID, "api_key", "plain-key");
  EXPECT_EQ(conns.GetByID(c.ID)->Password, "plain-pw");

  sealLegacySecretsAtStart(conns, ts.logger());
  // The count is of secrets and not of connections: one row with a plain password and a plain key
  // gives 2.
  EXPECT_TRUE(ts.logged("[connections] 2 senha(s) legacy criptografadas")) << ts.logText();
  EXPECT_TRUE(column(c.ID, "password").starts_with("v1:"));
  EXPECT_TRUE(column(c.ID, "api_key").starts_with("v1:"));
  auto back = *conns.GetByID(c.ID);
  EXPECT_EQ(back.Password, "plain-pw");
  EXPECT_EQ(back.APIKey, "plain-key");
  // A second pass finds only sealed values and changes nothing, so it can run at every start.
  EXPECT_EQ(*conns.ReEncryptLegacyPasswords(), 0);
}

TEST_F(ConnectionRegistry, ASecretSealedUnderAnotherKeyIsWarnedAndKeptAsStored) {
  Connection c = mysql();
  ASSERT_TRUE(conns.Create(c));
  std::string stored = column(c.ID, "password");
  // A manager with another key on the same store plays a restart after the key was changed.
  Cipher other = *Cipher::New(std::string(32, 'z'));
  ConnectionManager restarted(ts.store(), ts.logger(), other);
  auto back = restarted.GetByID(c.ID);
  ASSERT_TRUE(back);
  // The read succeeds although the secret cannot be opened, and the sealed text takes the
  // password's place. The other fields stay readable, and the log is where the failure shows.
  EXPECT_EQ(back->Password, stored);
  bool warned = false;
  for (const auto& e : ts.logger().Snapshot())
    if (e.level == "warn" && e.msg.starts_with("[connections] falha ao decifrar senha de " + c.ID + ": AEAD: "))
      warned = true;
  EXPECT_TRUE(warned) << ts.logText();
  // One secret that cannot be opened does not make the whole list fail.
  EXPECT_TRUE(restarted.GetAll());
}

}  // namespace
}  // namespace livanto
