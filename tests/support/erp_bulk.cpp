/*
 * Fills ERP tables with numbered rows through INSERT ... SELECT over the server's sequence tables,
 * so no row data passes through the client. Product fills use ids from 101; whole-shop fills use
 * bulk ids from 1001 and are driven by a ShopShape. shopShape scales a full-size shop to the
 * wanted row count, and fillShop adds the difference between that shape and the seed. The first
 * statement that fails ends the work, and its error goes back to the caller.
 */
#include "support/erp_bulk.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace livanto::testsupport {

// Values derive from seq, so a test can predict them: seq 30 gives id 130, code BP-30, barcode
// 7777777777730, price 32.5, inactive 'S' and picture img-30, because 30 divides by both 10 and 3.
Result<> fillBulkProducts(const MariaDBDatabase& db, long rows) {
  auto products = fmt::format(
      "INSERT INTO produto (id, codigo_geral, codigo_referencia, codigo_barra, descricao, unidade_id, fabricante_id, "
      "grupo_id, tributo_id, estoque_reservado, valor_custo, valor_venda, atacado_valor, atacado_quantidade, "
      "desconto_maximo, comissao_vista, comissao_prazo, inativo, imagem_guid, modalidade_bc_st, percentual_mva, "
      "origem, ncm, cest, tipo_mercadoria, cst_pis_sai, cst_cofins_sai) "
      "SELECT seq + 100, CONCAT('BP-', seq), CONCAT('REF', seq), LPAD(seq, 13, '7'), CONCAT('PRODUTO DE TESTE ', seq), "
      "1, 1, 1 + seq % 2, 1, seq % 3, 1.25, 2.5 + seq % 100, 2.2, 12, 10, 1, 2, IF(seq % 10 = 0, 'S', NULL), "
      "IF(seq % 3 = 0, CONCAT('img-', seq), NULL), 'MargemValorAgregado', 35.5, 'Nacional', '22011000', '0300100', "
      "'Revenda', '01', '01' FROM seq_1_to_{}",
      rows);
  if (auto r = db.runSQL(products); !r) return r;
  return db.runSQL(fmt::format("INSERT INTO produto_estoque_empresa (produto_id, empresa_id, estoque) "
                               "SELECT seq + 100, 1 + seq % 2, seq % 50 FROM seq_1_to_{}",
                               rows * 2));
}

// Gives the same ids and codes as fillBulkProducts, so a database takes one of the two, not both.
// The price does not wrap here: seq 150 costs 152.5, where the other fill gives 52.5.
Result<> fillSimpleProducts(const MariaDBDatabase& db, long rows) {
  return db.runSQL(fmt::format(
      "INSERT INTO produto (id, codigo_geral, codigo_barra, descricao, unidade_id, grupo_id, tributo_id, estoque, "
      "valor_venda) SELECT seq + 100, CONCAT('BP-', seq), LPAD(seq, 13, '7'), CONCAT('PRODUTO ', seq), 1, "
      "1 + seq % 2, 1, seq % 50, 2.5 + seq FROM seq_1_to_{}",
      rows));
}

// The schema comes first because the capture columns are added to its tables, and the rows go in
// last, once the tables are complete. Errors are wrapped again with fail because the steps return
// a Result of another type.
Result<std::unique_ptr<MariaDBDatabase>> bulkProductsDatabase(std::string_view prefix, long rows) {
  auto db = MariaDBDatabase::Create(prefix);
  if (!db) return fail(db.error());
  if (auto r = (*db)->runSQLFile(erpSchemaPath()); !r) return fail(r.error());
  if (auto r = (*db)->runSQLFile(erpCaptureColumnsPath()); !r) return fail(r.error());
  if (auto r = fillBulkProducts(**db, rows); !r) return fail(r.error());
  return db;
}

namespace {

// The seed's rows in the shop's large tables (erp_schema.sql), and in all the others.
constexpr ShopShape kSeedRows{.products = 3,
                              .stocks = 4,
                              .priceItems = 2,
                              .people = 6,
                              .receivables = 7,
                              .promotionItems = 2,
                              .planBlocks = 2,
                              .titleBlocks = 2,
                              .smallTables = 67};
// Seed rows are included: fillShop subtracts kSeedRows, so 50005 products here mean 50002 bulk
// ones.
constexpr ShopShape kFullShop{.products = 50005,
                              .stocks = 50007,
                              .priceItems = 200004,
                              .people = 100004,
                              .receivables = 500003,
                              .promotionItems = 50004,
                              .planBlocks = 25001,
                              .titleBlocks = 25001,
                              .smallTables = kSeedRows.smallTables};

// Ids of bulk rows start above every seed id of their table.
constexpr long kFirstBulkId = 1001;

// The large tables, the ones a shop's size scales.
constexpr long ShopShape::*kLargeTables[] = {&ShopShape::products,       &ShopShape::stocks,
                                              &ShopShape::priceItems,     &ShopShape::people,
                                              &ShopShape::receivables,    &ShopShape::promotionItems,
                                              &ShopShape::planBlocks,     &ShopShape::titleBlocks};

}  // namespace

// Walks kLargeTables, so a new ShopShape field is counted here and scaled in shopShape only once
// it is listed there.
long ShopShape::total() const {
  long n = smallTables;
  for (long ShopShape::*table : kLargeTables) n += this->*table;
  return n;
}

// Rounds each table on its own, so the total can differ a little from `rows`. Half of
// kFullShopRows gives 25002.5 products, which lround takes to 25003. With 10 rows every large
// table stays at its seed count, and total() is 95.
ShopShape shopShape(long rows) {
  const double f = static_cast<double>(rows) / static_cast<double>(kFullShopRows);
  ShopShape s;
  for (long ShopShape::*table : kLargeTables)
    s.*table = std::max(kSeedRows.*table, std::lround(static_cast<double>(kFullShop.*table) * f));
  s.smallTables = kSeedRows.smallTables;
  return s;
}

// Each large table gets its bulk rows from one INSERT ... SELECT over a sequence.
// The rows refer to the bulk products and people by id (kFirstBulkId on), and to
// the seed's companies, price table 1, promotion 1 (in force), plans and titles.
Result<> fillShop(const MariaDBDatabase& db, const ShopShape& s) {
  // The counts come from kSeedRows, not from the database, so the tables must hold just the seed:
  // a second call would start again at id 1001.
  const long products = s.products - kSeedRows.products;
  const long people = s.people - kSeedRows.people;
  const auto bulk = [](long want, long seed) { return want - seed; };
  const auto run = [&](long n, std::string_view sql) -> Result<> {
    // A table already at its seed size gets no statement, as the sequence needs an upper end of at
    // least 1.
    if (n <= 0) return {};
    // The SQL text is put together at run time, hence fmt::runtime. Each statement gets the same
    // four arguments and uses those it needs. The max keeps the divisors at 1 or more, since a
    // modulo by 0 is NULL in MariaDB.
    return db.runSQL(fmt::format(fmt::runtime(sql), n, kFirstBulkId - 1, std::max(products, 1L), std::max(people, 1L)));
  };
  // {0}: rows, {1}: the id before the first bulk id, {2}: bulk products, {3}: bulk people.
  const std::string product = "{1} + 1 + (seq - 1) % {2}";
  // Both fragments cycle through the bulk ids: with 3 bulk products, seq 1 to 4 give 1001, 1002,
  // 1003 and 1001 again. Their placeholders are filled in `run`, after they are joined into a
  // statement.
  const std::string person = "{1} + 1 + (seq - 1) % {3}";
  // Products and people each come before the rows that refer to them by id. In the stock step the
  // first {2} rows go to company 1 and the next {2} to company 2; at full size the last of the
  // 50003 bulk rows is product 1001 at company 2.
  const std::pair<long, std::string> steps[] = {
      {products,
       "INSERT INTO produto (id, codigo_geral, codigo_referencia, codigo_barra, descricao, unidade_id, fabricante_id, "
       "grupo_id, tributo_id, estoque, estoque_reservado, valor_custo, valor_venda, atacado_valor, atacado_quantidade, "
       "desconto_maximo, comissao_vista, comissao_prazo, inativo, imagem_guid, modalidade_bc_st, percentual_mva, "
       "origem, ncm, cest, tipo_mercadoria, cst_pis_sai, cst_cofins_sai) "
       "SELECT seq + {1}, CONCAT('SP-', seq), CONCAT('REF', seq), LPAD(seq, 13, '7'), CONCAT('PRODUTO DA LOJA ', seq), "
       "1, 1, 1 + seq % 2, 1, seq % 40, seq % 3, 1.25, 2.5 + seq % 100, 2.2, 12, 10, 1, 2, IF(seq % 10 = 0, 'S', NULL), "
       "IF(seq % 3 = 0, CONCAT('img-', seq), NULL), 'MargemValorAgregado', 35.5, 'Nacional', '22011000', '0300100', "
       "'Revenda', '01', '01' FROM seq_1_to_{0}"},
      // One company's stock per product, then the other company's.
      {bulk(s.stocks, kSeedRows.stocks),
       "INSERT INTO produto_estoque_empresa (produto_id, empresa_id, estoque) SELECT " + product +
           ", 1 + ((seq - 1) DIV {2}) % 2, seq % 50 FROM seq_1_to_{0}"},
      {bulk(s.priceItems, kSeedRows.priceItems),
       "INSERT INTO tabela_preco_item (id, codigo_geral, tabela_preco_id, produto_id, valor_venda) "
       "SELECT seq + {1}, CONCAT('TPI-', seq), 1, " + product + ", 2 + seq % 97 FROM seq_1_to_{0}"},
      {people,
       "INSERT INTO pessoa (id, codigo_geral, razao_social, nome_fantasia, cnpj_cpf, email, telefone, logradouro, "
       "numero, bairro, cidade_id, uf, cep, limite_credito, limite_credito_utilizado, limite_credito_saldo, "
       "inadimplente, tabela_preco_id, cliente, funcionario, fornecedor) "
       "SELECT seq + {1}, CONCAT('SC-', seq), CONCAT('CLIENTE DA LOJA ', seq), CONCAT('LOJA ', seq), "
       "LPAD(seq, 14, '0'), CONCAT('cliente', seq, '@example.com'), LPAD(seq, 10, '9'), 'Rua das Flores', "
       "CAST(seq % 900 AS CHAR), 'Centro', 1 + seq % 2, 'AM', '69010-000', 1000, seq % 500, 1000 - seq % 500, "
       "IF(seq % 20 = 0, b'1', b'0'), 1, b'1', b'0', b'0' FROM seq_1_to_{0}"},
      {bulk(s.receivables, kSeedRows.receivables),
       "INSERT INTO receber (id, pessoa_id, documento, valor_documento, valor_baixado, data_emissao, data_vencimento, "
       "situacao, historico) SELECT seq + {1}, " + person +
           ", CONCAT('DOC-', seq, '/1'), 100 + seq % 900, IF(seq % 3 = 0, 50, 0), "
           "'2025-02-10' - INTERVAL (seq % 300) DAY, '2025-03-10' + INTERVAL (seq % 300) DAY, "
           "IF(seq % 3 = 0, 'Parcial', 'Aberto'), CONCAT('VENDA ', seq) FROM seq_1_to_{0}"},
      {bulk(s.promotionItems, kSeedRows.promotionItems),
       "INSERT INTO promocao_item (id, promocao_id, produto_id, valor_venda, inativo) SELECT seq + {1}, 1, " + product +
           ", 2.2, b'0' FROM seq_1_to_{0}"},
      {bulk(s.planBlocks, kSeedRows.planBlocks),
       "INSERT INTO pessoa_plano_pagamento_bloqueio (id, pessoa_id, plano_pagamento_id) SELECT seq + {1}, " + person +
           ", 1 + seq % 2 FROM seq_1_to_{0}"},
      {bulk(s.titleBlocks, kSeedRows.titleBlocks),
       "INSERT INTO pessoa_titulo_bloqueio (id, pessoa_id, titulo_id) SELECT seq + {1}, " + person +
           ", 1 + seq % 2 FROM seq_1_to_{0}"},
  };
  for (const auto& [n, sql] : steps) {
    if (auto r = run(n, sql); !r) return r;
  }
  return {};
}

Result<std::unique_ptr<MariaDBDatabase>> shopDatabase(std::string_view prefix, const ShopShape& shape) {
  auto db = MariaDBDatabase::Create(prefix);
  if (!db) return fail(db.error());
  if (auto r = (*db)->runSQLFile(erpSchemaPath()); !r) return fail(r.error());
  if (auto r = fillShop(**db, shape); !r) return fail(r.error());
  return db;
}

}  // namespace livanto::testsupport
