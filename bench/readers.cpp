// Reader throughput against a floor: the products and customers initial loads and
// the orders change poll (pages of 200 with items, instalments and invoices) over
// the private MariaDB server that `scripts/mariadb start` exports. The floor of
// each reader (floorRun below) is its rows streamed and queued with nothing else
// done; the printed ratio is reader time over floor. Targets: products and
// customers at most 2x, the orders poll at most 2x its floor and at most 1.5x a
// floor that also streams its three child tables whole (items, instalments and
// invoices: what the poll reads besides the headers).
#include <chrono>
#include <functional>
#include <sstream>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "capture/cdc_engine.h"
#include "capture/reader_frame.h"
#include "capture/readers/customers.h"
#include "capture/readers/orders.h"
#include "capture/readers/products.h"
#include "base/logger.h"
#include "store/store.h"
#include "support/mariadb_fixture.h"
#include "support/scratch_dir.h"

using namespace livanto;

namespace {

constexpr int kProducts = 20000;
constexpr int kPersons = 20000;
constexpr int kOrders = 4000;

double seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rows in chunks of 1000, each row from `row(i)`.
bool insertMany(testsupport::MariaDBDatabase& db, const std::string& head, int n,
                const std::function<std::string(int)>& row) {
  for (int from = 0; from < n; from += 1000) {
    std::string sql = head;
    for (int i = from; i < std::min(n, from + 1000); ++i) sql += (i == from ? "" : ",") + row(i);
    if (auto r = db.runSQL(sql); !r) return fmt::print(stderr, "seed: {}\n", r.error().message), false;
  }
  return true;
}

// The floor of a reader: stream its rows from the ERP touching every cell, and
// queue one row per ERP row with a record of the reader's average size, in one
// transaction through one prepared insert. That is the work no reader can skip;
// what a reader adds above it is its record, checksum, dedupe and child queries.
double floorRun(Store& store, erp::Querier& erp, const std::string& sql, const erp::Args& args,
                std::size_t recordBytes) {
  const std::string data(recordBytes, 'x');
  return seconds([&] {
    auto tx = store.begin();
    SQLite::Statement ins(tx->db(),
                          "INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, "
                          "checksum) VALUES ('floor', 'floor', ?, 'INSERT', ?, ?)");
    auto rows = erp.query(sql, args);
    if (!rows) return (void)fmt::print(stderr, "floor: {}\n", rows.error().message);
    std::string key;
    while ((*rows)->next()) {
      const auto& row = (*rows)->row();
      key.clear();
      for (std::size_t i = 0; i < row.size(); ++i)
        if (row.raw(i)) key += *row.raw(i);
      ins.reset();
      ins.bind(1, key.substr(0, 16));
      ins.bind(2, data);
      ins.bind(3, key);
      ins.exec();
    }
    (void)tx->commit();
  });
}

// Streams a query touching every cell, keeping nothing.
double streamRun(erp::Querier& erp, const std::string& sql) {
  return seconds([&] {
    auto rows = erp.query(sql);
    if (!rows) return (void)fmt::print(stderr, "stream: {}\n", rows.error().message);
    std::size_t bytes = 0;
    while ((*rows)->next()) {
      const auto& row = (*rows)->row();
      for (std::size_t i = 0; i < row.size(); ++i)
        if (row.raw(i)) bytes += row.raw(i)->size();
    }
    if (bytes == 0) fmt::print(stderr, "stream: no rows\n");
  });
}

// The orders poll's child tables, whole, with the columns and joins the poll reads.
const char* const kOrderChildTables[] = {
    "SELECT oi.orcamento_id, oi.id, oi.codigo_geral, oi.sequencia, prod.codigo_geral, oi.quantidade,"
    " oi.valor_unitario, oi.preco_venda, oi.preco_custo, oi.tipo_preco, oi.valor_desconto, oi.valor_acrescimo,"
    " oi.valor_bruto, oi.valor_liquido, emp.codigo_geral, oi.observacao FROM orcamento_item oi"
    " LEFT JOIN produto prod ON prod.id = oi.produto_id LEFT JOIN empresa emp ON emp.id = oi.empresa_estoque_origem_id",
    "SELECT op.orcamento_id, op.id, op.codigo_geral, op.sequencia, op.vencimento, op.valor_pago, t.codigo_geral"
    " FROM orcamento_pag op LEFT JOIN titulo t ON t.id = op.titulo_id",
    "SELECT nf.orcamento_id, nf.id, nf.numero, nf.chave_acesso, nf.serie_nfe, nf.modelo, nf.situacao, nf.protocolo,"
    " nf.protocolo_dh, nf.cstat, nf.data_emissao, nf.justificativa_cancelamento, nf.valor_nota FROM nota_fiscal nf"
    " WHERE nf.tipo = 'Saida'",
};

std::size_t averageRecordBytes(Store& store) {
  auto l = store.lease();
  SQLite::Statement q(l.db(), "SELECT COALESCE(AVG(LENGTH(data)), 0) FROM sync_queue");
  q.executeStep();
  return static_cast<std::size_t>(q.getColumn(0).getDouble());
}

void clearQueue(Store& store) {
  auto l = store.lease();
  l.db().exec("DELETE FROM sync_queue; DELETE FROM image_uploads");
}

}  // namespace

int main() {
  auto db = testsupport::MariaDBDatabase::Create("bench");
  if (!db) return fmt::print(stderr, "no MariaDB: {} (run scripts/mariadb start first)\n", db.error().message), 1;
  auto& mdb = **db;
  if (auto r = mdb.runSQLFile(testsupport::erpSchemaPath()); !r) return fmt::print(stderr, "{}\n", r.error().message), 1;
  if (auto r = mdb.runSQLFile(testsupport::erpCaptureColumnsPath()); !r)
    return fmt::print(stderr, "{}\n", r.error().message), 1;
  const bool seeded =
      insertMany(mdb,
                 "INSERT INTO produto (id, codigo_geral, codigo_barra, descricao, unidade_id, grupo_id, valor_venda, "
                 "valor_custo, inativo, origem, ncm, tipo_mercadoria) VALUES ",
                 kProducts,
                 [](int i) {
                   return fmt::format("({}, 'BP-{}', '789{:010}', 'PRODUTO DE TESTE {}', 1, 1, {}.90, {}.10, NULL, "
                                      "'Nacional', '22011000', 'Revenda')",
                                      100 + i, i, i, i, 10 + i % 90, 5 + i % 40);
                 }) &&
      insertMany(mdb,
                 "INSERT INTO pessoa (id, codigo_geral, razao_social, nome_fantasia, cnpj_cpf, email, telefone, "
                 "logradouro, numero, bairro, cidade_id, uf, cep, limite_credito, tabela_preco_id, cliente) VALUES ",
                 kPersons,
                 [](int i) {
                   return fmt::format("({}, 'BC-{}', 'CLIENTE DE TESTE {}', 'FANTASIA {}', '{:011}', "
                                      "'c{}@example.com', '92{:08}', 'Rua {}', '{}', 'Centro', 1, 'AM', '69010-000', "
                                      "{}, 1, b'1')",
                                      100 + i, i, i, i, i, i, i, i % 300, i % 1000, 1000 + i % 5000);
                 }) &&
      insertMany(mdb,
                 "INSERT INTO orcamento (id, codigo_geral, empresa_id, cliente_id, vendedor_id, data_emissao, "
                 "hora_emissao, valor_bruto, valor_liquido, plano_pagamento_id, situacao, tabela_preco_id, sync_timestamp) "
                 "VALUES ",
                 kOrders,
                 [](int i) {
                   // One change every few seconds, as a day of sales stamps them.
                   return fmt::format("({}, 'BO-{}', 1, {}, 3, CURDATE(), '10:00:00', {}.50, {}.25, 2, 'Faturado', 1, "
                                      "TIMESTAMPADD(SECOND, {}, '2026-03-01 08:00:00'))",
                                      100 + i, i, 100 + i % kPersons, 50 + i % 500, 45 + i % 500, i * 7);
                 }) &&
      insertMany(mdb,
                 "INSERT INTO orcamento_item (codigo_geral, orcamento_id, sequencia, produto_id, quantidade, "
                 "valor_unitario, preco_venda, valor_bruto, valor_liquido, empresa_estoque_origem_id) VALUES ",
                 kOrders * 3,
                 [](int i) {
                   return fmt::format("('BOI-{}', {}, {}, {}, 2, 9.5, 9.5, 19, 19, 1)", i, 100 + i / 3, i % 3 + 1,
                                      100 + i % kProducts);
                 }) &&
      insertMany(mdb,
                 "INSERT INTO orcamento_pag (codigo_geral, orcamento_id, sequencia, vencimento, valor_pago, titulo_id) "
                 "VALUES ",
                 kOrders * 2,
                 [](int i) {
                   return fmt::format("('BOP-{}', {}, {}, CURDATE(), 30.5, 2)", i, 100 + i / 2, i % 2 + 1);
                 }) &&
      insertMany(mdb,
                 "INSERT INTO nota_fiscal (orcamento_id, tipo, numero, chave_acesso, serie_nfe, modelo, situacao, "
                 "protocolo, protocolo_dh, cstat, data_emissao, valor_nota) VALUES ",
                 kOrders, [](int i) {
                   return fmt::format("({}, 'Saida', {}, '{:044}', '1', '55', 'Autorizado', '1132{:011}', NOW(), 100, "
                                      "CURDATE(), 99.9)",
                                      100 + i, 5000 + i, i, i);
                 });
  if (!seeded) return 1;

  livanto::testing::ScratchDir dir;
  std::ostringstream out;
  Logger logger("", 0, Logger::Options{.out = &out, .err = &out});
  auto store = Store::Open(dir.file("merivo.db"));
  if (!store) return fmt::print(stderr, "store: {}\n", store.error().message), 1;
  CDCEngine engine(**store, logger);
  if (auto r = engine.SetupCDCTables(); !r) return fmt::print(stderr, "tables: {}\n", r.error().message), 1;
  {
    // Queueing commits only for an integration that exists.
    auto l = (*store)->lease();
    l.db().exec("CREATE TABLE integrations (id TEXT PRIMARY KEY, status TEXT); "
                "INSERT INTO integrations VALUES ('int-1', 'active')");
  }
  ReaderEnv env{**store, logger, engine.queue(), engine.pictures()};
  auto erp = mdb.db();

  struct Line {
    const char* name;
    const char* figure;
    double floor, reader, target;
    std::size_t recordBytes;
  };
  std::vector<Line> lines;
  bool ok = true;
  auto check = [&](Result<> r) {
    if (!r) fmt::print(stderr, "reader: {}\n", r.error().message), ok = false;
  };

  // Warm the server's buffers once so the first measurement is not the cold one.
  floorRun(**store, *erp, productsInitialLoadQuery(), {}, 16);
  clearQueue(**store);

  // `extra` is further floor work of the same run (the orders' child tables).
  auto measure = [&](const char* name, const char* figure, double target, const std::string& floorSql,
                     const erp::Args& floorArgs, const std::function<void()>& reader,
                     const std::function<double()>& extra = {}) {
    // The best of three runs of each, so one slow moment of the disk does not decide.
    double t = 1e9, f = 1e9, fx = 1e9;
    std::size_t bytes = 0;
    for (int run = 0; run < 3; ++run) {
      t = std::min(t, seconds(reader));
      bytes = averageRecordBytes(**store);
      clearQueue(**store);
      const double base = floorRun(**store, *erp, floorSql, floorArgs, bytes);
      f = std::min(f, base);
      if (extra) fx = std::min(fx, base + extra());
      clearQueue(**store);
    }
    lines.push_back({name, figure, f, t, target, bytes});
    if (extra)
      lines.push_back({"  floor with child tables", "orders_poll_ratio_with_children", fx, t, 1.5, bytes});
  };
  measure("products initial load", "products_reader_ratio", 2, productsInitialLoadQuery(), {},
          [&] { check(queueInitialLoadProducts(env, "int-1", *erp)); });
  measure("customers initial load", "customers_reader_ratio", 2, customersInitialLoadQuery(), {},
          [&] { check(queueInitialLoadCustomers(env, "int-1", *erp)); });
  measure(
      "orders change poll", "orders_poll_ratio", 2,
      ordersHeaderSelect() + " WHERE o.sync_timestamp > ? ORDER BY o.sync_timestamp, o.id",
      {std::string(Since::kZeroBound)},
      [&] {
        auto n = pollChangesOrders(env, "int-1", *erp, Since::Zero());
        check(n ? Result<>() : fail(n.error()));
      },
      [&] {
        double s = 0;
        for (const char* sql : kOrderChildTables) s += streamRun(*erp, sql);
        return s;
      });

  if (!ok) return 1;
  for (const auto& l : lines)
    fmt::print("{:<24} records of {:5} B  floor {:7.3f} s  reader {:7.3f} s  ratio {:5.2f}x  (target <= {:.1f}x) {}\n",
               l.name, l.recordBytes, l.floor, l.reader, l.reader / l.floor, l.target,
               l.reader / l.floor <= l.target ? "ok" : "OVER");
  for (const auto& l : lines) fmt::print("figure: {} {:.3f}\n", l.figure, l.reader / l.floor);
  return 0;
}
