#include "support/erp_bulk.h"

#include <fmt/format.h>

namespace livanto::testsupport {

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

Result<> fillSimpleProducts(const MariaDBDatabase& db, long rows) {
  return db.runSQL(fmt::format(
      "INSERT INTO produto (id, codigo_geral, codigo_barra, descricao, unidade_id, grupo_id, tributo_id, estoque, "
      "valor_venda) SELECT seq + 100, CONCAT('BP-', seq), LPAD(seq, 13, '7'), CONCAT('PRODUTO ', seq), 1, "
      "1 + seq % 2, 1, seq % 50, 2.5 + seq FROM seq_1_to_{}",
      rows));
}

Result<std::unique_ptr<MariaDBDatabase>> bulkProductsDatabase(std::string_view prefix, long rows) {
  auto db = MariaDBDatabase::Create(prefix);
  if (!db) return fail(db.error());
  if (auto r = (*db)->runSQLFile(erpSchemaPath()); !r) return fail(r.error());
  if (auto r = (*db)->runSQLFile(erpCaptureColumnsPath()); !r) return fail(r.error());
  if (auto r = fillBulkProducts(**db, rows); !r) return fail(r.error());
  return db;
}

}  // namespace livanto::testsupport
