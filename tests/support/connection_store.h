#pragma once
// A connection registry over a real SQLite store in a folder of its own, with a
// sample MySQL connection and raw access to the stored columns, for the tests of
// the registry and of what works on stored connections.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "store/cipher.h"
#include "store/connection_registry.h"
#include "support/temp_store.h"

namespace livanto::testsupport {

inline const std::string kConnectionCipherKey = "0123456789abcdef0123456789abcdef";

class ConnectionStoreTest : public ::testing::Test {
 protected:
  TempStore ts;
  Cipher cipher = *Cipher::New(kConnectionCipherKey);
  ConnectionManager conns{ts.store(), ts.logger(), cipher};

  // The stored value of `col` ("<null>" for NULL, "<no row>" without the row).
  std::string column(const std::string& id, const std::string& col) {
    auto l = ts.store().lease();
    SQLite::Statement q(l.db(), "SELECT COALESCE(" + col + ", '<null>') FROM connections WHERE id = ?");
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getString() : "<no row>";
  }
  // Writes `col` behind the registry's back (a store of an older release).
  void setColumn(const std::string& id, const std::string& col, const std::string& v) {
    auto l = ts.store().lease();
    SQLite::Statement q(l.db(), "UPDATE connections SET " + col + " = ? WHERE id = ?");
    q.bind(1, v);
    q.bind(2, id);
    q.exec();
  }
  // A MySQL connection with every field set, not yet stored.
  static Connection mysql(std::string name = "ERP") {
    Connection c;
    c.Name = std::move(name);
    c.Type = "mysql";
    c.Host = "127.0.0.1";
    c.Port = 3306;
    c.Database = "norvix";
    c.Username = "erp";
    c.Password = "s3nha";
    c.APIKey = "chave";
    c.Status = "active";
    c.NorvixImagePath = "C:\\Norvix\\Fotos";
    c.NorvixImageURL = "http://fotos.local/";
    return c;
  }
};

}  // namespace livanto::testsupport
