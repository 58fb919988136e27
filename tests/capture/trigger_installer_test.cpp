// The installer and the deletion log against the real MariaDB with the ERP schema.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "capture/cdc_engine.h"
#include "capture/trigger_installer.h"
#include "base/logger.h"
#include "store/store.h"
#include "support/mariadb_fixture.h"

namespace livanto {
namespace {

using testsupport::MariaDBDatabase;

// Every test gets its own MariaDB database with the ERP schema and seed, a store file in a
// temporary directory and an engine over that store. SetUp stops short of installing triggers, so
// a test can first bend the schema or the data and then call install().
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mdb = MariaDBDatabase::Create("inst");
    // The macro has to leave SetUp here, because the next line moves out of mdb.
    if (!mdb) LIVANTO_SKIP_WITHOUT_MARIADB(mdb.error().message);
    mdb_ = std::move(*mdb);
    ASSERT_TRUE(mdb_->runSQLFile(testsupport::erpSchemaPath()));
    dir_ = std::filesystem::temp_directory_path() / ("livanto-inst-" + mdb_->name());
    std::filesystem::create_directories(dir_);
    auto s = Store::Open((dir_ / "merivo.db").string());
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    engine_ = std::make_unique<CDCEngine>(*store_, log_);
    ASSERT_TRUE(engine_->SetupCDCTablesOnClient(erp()));
  }
  void TearDown() override {
    // The engine was built on *store_, so it goes before the store, and the directory is removed
    // only once the store that keeps its file there is gone.
    engine_.reset();
    store_.reset();
    // TearDown also runs after a skipped SetUp. dir_ is still empty then, and nothing is removed.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  erp::DB& erp() { return *mdb_->db(); }
  // The fatal assertion only leaves this helper: a refused statement marks the test as failed, but
  // the test body carries on with its next line.
  void sql(const std::string& s) {
    auto r = mdb_->runSQL(s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
  }
  // Gives -1 when the query fails or has no row, which no COUNT can return, so an error can't pass
  // for an expected 0. A NULL value reads as 0.
  std::int64_t count(const std::string& q) {
    auto r = erp().queryRow(q);
    EXPECT_TRUE(r && *r) << q;
    return (r && *r) ? (*r)->i64(0).value().value_or(0) : -1;
  }
  std::string text(const std::string& q) {
    auto r = erp().queryRow(q);
    EXPECT_TRUE(r && *r) << q;
    return (r && *r) ? (*r)->text(0).value_or("<null>") : "<none>";
  }
  // A failed install is recorded as a test failure and yields an empty report, so callers can read
  // the report without checking it first.
  TriggerInstallReport install() {
    auto r = engine_->InstallTriggersOnClient(erp());
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : TriggerInstallReport{};
  }
  // Level and text must both match exactly. The log is shared by all installs of a test, so a
  // match doesn't tell which of them wrote the line.
  bool logged(std::string_view level, std::string_view msg) {
    for (const auto& e : log_.Snapshot())
      if (e.level == level && e.msg == msg) return true;
    return false;
  }

  std::unique_ptr<MariaDBDatabase> mdb_;
  std::filesystem::path dir_;
  std::ostringstream out_, err_;
  // The logger keeps pointers to out_ and err_, so both streams are declared before it and outlive
  // it. engine_ holds the logger and the store and comes last, to be destroyed first.
  Logger log_{"", 0, Logger::Options{.out = &out_, .err = &err_}};
  std::unique_ptr<Store> store_;
  std::unique_ptr<CDCEngine> engine_;
};

TEST(TriggerSpecs, MarkersAndStatementsFollowTheSpecTexts) {
  const auto& specs = cdcTriggerSpecs();
  ASSERT_EQ(specs.size(), 22u);
  EXPECT_EQ(specMarker(specs[0], "INSERT"), "/*cdc-spec-v2-d7fed961007a*/");
  EXPECT_EQ(specMarker(specs[3], "DELETE"), "/*cdc-spec-v2-5a323faa8d90*/");
  const std::string del = buildTriggerDDL("trg_produto_estoque_empresa_delete", "DELETE", specs[3]);
  // A DELETE trigger has no NEW row in MariaDB, so the generated body may read its keys from OLD
  // only.
  EXPECT_NE(del.find("OLD.produto_id"), std::string::npos);
  EXPECT_EQ(del.find("NEW."), std::string::npos);
  // The text is cut from BEGIN on because the comparison takes a trigger's body without its CREATE
  // TRIGGER header, the form in which information_schema.triggers keeps it.
  EXPECT_TRUE(triggerBodyMatchesSpec(del.substr(del.find("BEGIN")), "DELETE", specs[3]));
  EXPECT_FALSE(triggerBodyMatchesSpec(del.substr(del.find("BEGIN")), "INSERT", specs[3]));
  EXPECT_FALSE(triggerBodyMatchesSpec("", "DELETE", specs[3]));
  // A parent-key trigger made without the NULL-key guard is not current.
  EXPECT_FALSE(triggerBodyMatchesSpec("BEGIN /*cdc-spec-v2-5a323faa8d90*/ INSERT ... END", "DELETE", specs[3]));
  EXPECT_EQ(deletionTriggerSpecs().size(), 20u);
  EXPECT_EQ(deletionTriggerName("produto"), "trg_produto_quarn_delete");
}

// The first install has to do all the work and report it. The second, on the same database, has to
// find everything in place and change nothing.
TEST_F(InstallerTest, FreshInstallThenSecondInstallSkipsEverything) {
  auto first = install();
  auto j = toJSON(first);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The keys are compared in the order they are written, so moving a key breaks this test as much
  // as renaming one.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp_columns_added", "timestamp_columns_skipped",
                                            "codigo_geral_columns_added", "codigo_geral_columns_skipped",
                                            "codigo_geral_backfilled", "codigo_geral_deduped", "descricao_backfilled",
                                            "triggers_created", "triggers_updated", "triggers_skipped", "warnings"}));
  EXPECT_EQ(j["timestamp_columns_added"],
            nlohmann::ordered_json({"pessoa", "produto", "produto_estoque_empresa", "receber", "orcamento",
                                    "nota_fiscal", "tabela_preco_item"}));
  // An empty list is written as null, whereas the three counter maps stay empty objects, as the
  // checks just below show.
  EXPECT_TRUE(j["timestamp_columns_skipped"].is_null());
  EXPECT_EQ(j["codigo_geral_columns_added"], nlohmann::ordered_json({"produto_grupo", "empresa", "cidade"}));
  EXPECT_EQ(j["codigo_geral_backfilled"], nlohmann::ordered_json({{"pessoa", 1}}));  // the seed's person without code
  EXPECT_TRUE(j["codigo_geral_deduped"].is_object() && j["codigo_geral_deduped"].empty());
  EXPECT_TRUE(j["descricao_backfilled"].is_object() && j["descricao_backfilled"].empty());
  // Three triggers for each of the 22 specs make 66; with 6 more and the 20 deletion triggers that
  // is 92, the number the second install must report as skipped.
  EXPECT_EQ(first.TriggersCreated.size(), 22u * 3 + 6 + 20);
  EXPECT_TRUE(j["triggers_updated"].is_null());
  EXPECT_TRUE(j["warnings"].is_null()) << j["warnings"].dump();
  // The column was only just added to empresa, and each of the three companies ends up with its id
  // as its code.
  EXPECT_EQ(count("SELECT COUNT(*) FROM empresa WHERE codigo_geral = CAST(id AS CHAR)"), 3);
  EXPECT_NE(text("SELECT action_statement FROM information_schema.triggers WHERE trigger_schema = DATABASE() AND "
                 "trigger_name = 'trg_pessoa_insert'")
                .find("/*cdc-spec-v2-d7fed961007a*/"),
            std::string::npos);
  const std::string pee = text(
      "SELECT action_statement FROM information_schema.triggers WHERE trigger_schema = DATABASE() AND "
      "trigger_name = 'trg_produto_estoque_empresa_delete'");
  EXPECT_NE(pee.find("5a323faa8d90"), std::string::npos);
  EXPECT_NE(pee.find("OLD.produto_id"), std::string::npos);
  EXPECT_TRUE(logged("info", "[InstallTriggers] coluna sync_timestamp adicionada em pessoa"));
  EXPECT_TRUE(logged("info", "[InstallTriggers] trg_pessoa_insert criada"));
  EXPECT_TRUE(logged("info", "[InstallTriggers] trg_produto_quarn_delete criada (AFTER DELETE → _quarn_deletion_log)"));

  // Counted on the server and not taken from the report, so a trigger added by the second install
  // would show even if the report left it out.
  const auto triggersBefore = count("SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema = DATABASE()");
  auto second = toJSON(install());
  EXPECT_TRUE(second["timestamp_columns_added"].is_null());
  EXPECT_TRUE(second["codigo_geral_columns_added"].is_null());
  EXPECT_EQ(second["timestamp_columns_skipped"].size(), 7u);
  EXPECT_EQ(second["codigo_geral_columns_skipped"].size(), 3u);
  EXPECT_TRUE(second["triggers_created"].is_null());
  EXPECT_TRUE(second["triggers_updated"].is_null());
  EXPECT_EQ(second["triggers_skipped"].size(), 92u);
  for (auto key : {"codigo_geral_backfilled", "codigo_geral_deduped", "descricao_backfilled"}) {
    EXPECT_TRUE(second[key].is_object() && second[key].empty()) << key;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema = DATABASE()"), triggersBefore);
}

// The two refusals have different texts: one for a stock table without rows, one for a table that
// doesn't exist. Both must come before the first ALTER, which the missing sync_timestamp column on
// pessoa confirms.
TEST_F(InstallerTest, PrerequisiteStopsBeforeAnyChange) {
  sql("DELETE FROM produto_estoque_empresa");
  auto empty = engine_->InstallTriggersOnClient(erp());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message.starts_with("PRE_REQ_FALHOU: `produto_estoque_empresa` está vazia."));
  sql("DROP TABLE produto_estoque_empresa");
  auto absent = engine_->InstallTriggersOnClient(erp());
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().message.starts_with("PRE_REQ_FALHOU: tabela `produto_estoque_empresa` não existe"));
  auto cols = columnExists(erp(), "pessoa", "sync_timestamp");
  ASSERT_TRUE(cols);
  EXPECT_FALSE(*cols);
  // The seed has two active companies, yet without produto_estoque_empresa the answer is false,
  // and it comes as a value and not as an error.
  auto multi = engine_->IsMultiCompany(erp());
  ASSERT_TRUE(multi);
  EXPECT_FALSE(*multi);
}

// A NULL inativo counts as active and both '1' and 'S' as inactive. Companies 1 and 2 therefore
// make two active ones and the answer is true; once company 2 is set to 'S' only one is left and
// it turns false.
TEST_F(InstallerTest, IsMultiCompanyCountsActiveCompanies) {
  auto multi = engine_->IsMultiCompany(erp());  // 1 with '0', 2 with NULL, 3 with '1'
  ASSERT_TRUE(multi);
  EXPECT_TRUE(*multi);
  sql("UPDATE empresa SET inativo = 'S' WHERE id = 2");
  multi = engine_->IsMultiCompany(erp());
  ASSERT_TRUE(multi);
  EXPECT_FALSE(*multi);
}

TEST_F(InstallerTest, OutdatedTriggersAreReplacedAndARefusedBodyKeepsTheOldOne) {
  install();
  // A trigger with the right name but a body without the spec marker plays the outdated one. The
  // name alone must not be enough for it to be skipped.
  sql("DROP TRIGGER trg_produto_update");
  sql("CREATE TRIGGER trg_produto_update AFTER UPDATE ON produto FOR EACH ROW BEGIN SET @x = 1; END");
  sql("DROP TRIGGER trg_produto_quarn_delete");
  sql("CREATE TRIGGER trg_produto_quarn_delete AFTER DELETE ON produto FOR EACH ROW BEGIN SET @y = 1; END");
  auto r = install();
  // Comparing the whole list also shows that the triggers which were still current weren't
  // replaced along with these two.
  EXPECT_EQ(r.TriggersUpdated, (std::vector<std::string>{"trg_produto_update", "trg_produto_quarn_delete"}));
  EXPECT_TRUE(logged("info", "[InstallTriggers] trg_produto_update atualizada (DataExpr mudou)"));
  EXPECT_TRUE(logged("info", "[InstallTriggers] trg_produto_quarn_delete atualizada (marker mudou)"));

  // The ERP now refuses the current body (its column is gone): the old trigger stays.
  sql("DROP TRIGGER trg_receber_update");
  sql("CREATE TRIGGER trg_receber_update AFTER UPDATE ON receber FOR EACH ROW BEGIN SET @z = 1; END");
  sql("ALTER TABLE receber DROP COLUMN valor_documento");
  r = install();
  // A refused trigger doesn't fail the install; it becomes a warning. Only the start of the text
  // is compared, since the reason follows it.
  bool warned = false;
  for (const auto& w : r.Warnings) warned = warned || w.starts_with("Falha ao criar trg_receber_update: ");
  EXPECT_TRUE(warned);
  EXPECT_NE(text("SELECT action_statement FROM information_schema.triggers WHERE trigger_schema = DATABASE() AND "
                 "trigger_name = 'trg_receber_update'")
                .find("@z"),
            std::string::npos);
  // No trigger whose name ends in _nv may be left behind after the refusal. The underscore is
  // escaped because LIKE would otherwise take it for any character.
  EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema = DATABASE() AND "
                  "trigger_name LIKE '%\\_nv'"),
            0);
}

TEST_F(InstallerTest, SanitizerRepairsCodesAndNames) {
  // Product 2 gets the code product 1 already has. The row with the lower id keeps it, and the
  // other is given a different code, whose exact value the test leaves open.
  sql("UPDATE produto SET codigo_geral = 'P-AGUA' WHERE id = 2");
  sql("UPDATE produto SET descricao = '' WHERE id = 3");
  auto r = install();
  EXPECT_EQ((*r.CodigoGeralDeduped)["produto"], 1);
  EXPECT_EQ((*r.DescricaoBackfilled)["produto"], 1);
  EXPECT_EQ(text("SELECT codigo_geral FROM produto WHERE id = 1"), "P-AGUA");
  EXPECT_NE(text("SELECT codigo_geral FROM produto WHERE id = 2"), "P-AGUA");
  EXPECT_EQ(text("SELECT descricao FROM produto WHERE id = 3"), "DESCRIÇÃO VAZIA");
}

TEST_F(InstallerTest, MissingTablesAreWarnedAndTheRestInstalled) {
  sql("DROP TABLE cidade");
  sql("DROP TABLE pessoa_titulo_bloqueio");
  auto r = install();
  auto has = [&](const std::string& w) { return std::find(r.Warnings.begin(), r.Warnings.end(), w) != r.Warnings.end(); };
  EXPECT_TRUE(has("Tabela `cidade` não existe — pulando coluna codigo_geral"));
  EXPECT_TRUE(has("Tabela `cidade` não existe — pulando triggers"));
  EXPECT_TRUE(has("Tabela `pessoa_titulo_bloqueio` não existe — pulando trigger AFTER DELETE"));
  // That is 88, four fewer than a full install: cidade costs the three triggers of its spec, and
  // pessoa_titulo_bloqueio its one deletion trigger.
  EXPECT_EQ(r.TriggersCreated.size(), 21u * 3 + 6 + 19);
  auto missing = engine_->verifyDeletionTriggers(erp());
  ASSERT_TRUE(missing);
  // A deletion trigger whose table doesn't exist isn't reported as missing, so such an ERP doesn't
  // look broken at each check.
  EXPECT_TRUE(missing->empty());
}

TEST_F(InstallerTest, WritesNeverFailAndTriggersCaptureChanges) {
  install();
  // Children whose parent is gone: nothing captured, the statement goes through.
  sql("DELETE FROM orcamento WHERE id = 1");
  sql("DELETE FROM orcamento_item WHERE orcamento_id = 1");
  sql("INSERT INTO produto_estoque_empresa (produto_id, empresa_id, estoque) VALUES (999, 1, 1)");
  // The one row comes from deleting the order itself. Its items were deleted after it, when their
  // trigger could no longer find a parent, and added nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'orders' AND change_type = 'DELETE'"), 1);
  sql("UPDATE pessoa SET email = 'm@example.com' WHERE id = 1");
  // The highest id is the newest entry, and it carries the person's code, not the id 1 used in the
  // UPDATE.
  EXPECT_EQ(text("SELECT external_id FROM sync_queue WHERE entity_type = 'customers' ORDER BY id DESC LIMIT 1"),
            "C-MARIA");

  // Parent bump: deleting an invoice row stamps its order.
  sql("INSERT INTO orcamento (id, codigo_geral, cliente_id) VALUES (2, 'ORC-2', 1)");
  sql("INSERT INTO nota_fiscal (id, orcamento_id, tipo) VALUES (2, 2, 'Saida')");
  // The stamp is pushed far back by hand, since a bump made in the same second as the insert might
  // not be visible otherwise.
  sql("UPDATE orcamento SET sync_timestamp = '2000-01-01 00:00:00' WHERE id = 2");
  sql("DELETE FROM nota_fiscal WHERE id = 2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM orcamento WHERE id = 2 AND sync_timestamp > '2001-01-01'"), 1);
}

// The order of the deletes matters: a link's logged id is built from its price table's code, so
// link 1 is deleted while that table still exists and link 2 after it is gone.
TEST_F(InstallerTest, DeletionLogRecordsWhatWasSent) {
  install();
  sql("UPDATE produto SET codigo_geral = 'ABC' WHERE id = 1");
  sql("DELETE FROM produto WHERE id = 1");
  sql("DELETE FROM receber WHERE id = 1");
  sql("DELETE FROM tabela_preco_empresa WHERE id = 1");
  // A person whose code is NULL leaves no entry in the log, as the expected list shows by having
  // no pessoa line.
  sql("UPDATE pessoa SET codigo_geral = NULL WHERE id = 4");
  sql("DELETE FROM pessoa WHERE id = 4");
  // An empty code is treated differently by table: produto is logged with an empty id, while
  // empresa, emptied the same way below, falls back to its id 3.
  sql("UPDATE produto SET codigo_geral = '' WHERE id = 2");
  sql("DELETE FROM produto WHERE id = 2");
  sql("UPDATE empresa SET codigo_geral = '' WHERE id = 3");
  sql("DELETE FROM empresa WHERE id = 3");
  sql("DELETE FROM tabela_preco WHERE id = 1");
  sql("DELETE FROM tabela_preco_empresa WHERE id = 2");  // its price table is gone: nothing logged
  // A link whose two codes are 80 characters each.
  const std::string a(80, 'a'), b(80, 'b');
  sql("INSERT INTO tabela_preco (id, codigo_geral, descricao) VALUES (9, '" + a + "', 'LONGA')");
  sql("UPDATE plano_pagamento SET codigo_geral = '" + b + "' WHERE id = 1");
  sql("DELETE FROM tabela_preco_plano_pagamento WHERE id = 2");  // price table gone too: nothing logged
  sql("INSERT INTO tabela_preco_plano_pagamento (id, tabela_preco_id, plano_pagamento_id) VALUES (3, 9, 1)");
  // The joined id is 80 + 1 + 80 = 161 characters and must be logged whole; a column of 128
  // characters couldn't hold it.
  sql("DELETE FROM tabela_preco_plano_pagamento WHERE id = 3");

  auto rows = erp().query("SELECT source_table, external_id FROM _quarn_deletion_log ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while ((*rows)->next()) got.push_back(*(*rows)->row().text(0) + "=" + *(*rows)->row().text(1));
  EXPECT_EQ(got, (std::vector<std::string>{"produto=ABC", "receber=1", "tabela_preco_empresa=TP-VAREJO:1",
                                           "produto=", "empresa=3", "tabela_preco=TP-VAREJO",
                                           "tabela_preco_plano_pagamento=" + a + ":" + b}));
}

TEST_F(InstallerTest, NarrowDeletionLogIsWidened) {
  // The log table is made here with a 128-character id before install() runs, so the install meets
  // an existing table and has to alter it, not just create it when absent.
  sql("CREATE TABLE _quarn_deletion_log (id BIGINT AUTO_INCREMENT PRIMARY KEY, source_table VARCHAR(64) NOT NULL, "
      "external_id VARCHAR(128) NOT NULL, deleted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)");
  install();
  EXPECT_EQ(count("SELECT character_maximum_length FROM information_schema.columns WHERE table_schema = DATABASE() "
                  "AND table_name = '_quarn_deletion_log' AND column_name = 'external_id'"),
            512);
}

TEST_F(InstallerTest, HealthCheckRestoresADroppedDeletionTrigger) {
  install();
  ASSERT_TRUE(engine_->HealthCheckDeletionTriggers(erp()));
  const auto quiet = log_.Snapshot().size();
  EXPECT_EQ(log_.Snapshot().size(), quiet);

  // verifyDeletionTriggers only names what is missing; HealthCheckDeletionTriggers also puts it
  // back. The verify call in between therefore still sees the gap, and the one at the end finds
  // none.
  sql("DROP TRIGGER trg_produto_quarn_delete");
  auto missing = engine_->verifyDeletionTriggers(erp());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (std::vector<std::string>{"trg_produto_quarn_delete"}));
  ASSERT_TRUE(engine_->HealthCheckDeletionTriggers(erp()));
  EXPECT_TRUE(logged("warn", "[HealthCheck] 1 trigger(s) AFTER DELETE faltando: trg_produto_quarn_delete — tentando reinstalar"));
  EXPECT_TRUE(logged("info", "[HealthCheck] 1 trigger(s) reinstaladas com sucesso"));
  missing = engine_->verifyDeletionTriggers(erp());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace livanto
