#pragma once
// One order's statements inside its transaction in the Norvix ERP, each one
// counted, and the lookups of the order's keys one at a time: the fallbacks of the
// combined lookups (NorvixHeaderAnswers, the products and the titles by code).
//
// Given the open transaction and the adapter's statement counter; owns neither.
// Lookups answer "no row" as an empty optional and a failed query as an error
// named "lookup <what>", so a broken connection is never mistaken for a missing
// customer or product. Used on the order puller's thread only, for one order.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "erp/erp.h"
#include "inbound/order_model.h"

namespace livanto::inbound {

// A product as an item refers to it.
struct ItemFK {
  std::int64_t ProdutoID = 0;
  std::optional<std::int64_t> UnidadeID;
  std::optional<std::int64_t> EmpresaEstoqueOrigemID;
};

// A payment title as an instalment refers to it.
struct TitleFK {
  std::int64_t TituloID = 0;
  std::string TipoRecebimento;
};

class NorvixOrderTx {
 public:
  NorvixOrderTx(erp::Tx& tx, std::uint64_t& counter) : tx_(tx), n_(counter) {}

  // The statements as the transaction runs them, each adding one to the counter.
  Result<std::optional<erp::Row>> row(std::string_view sql, const erp::Args& args);
  Result<std::unique_ptr<erp::Rows>> query(std::string_view sql, const erp::Args& args);
  Result<erp::ExecResult> exec(std::string_view sql, const erp::Args& args);

  // The first column of the first row as an id; nullopt when there is no row.
  Result<std::optional<std::int64_t>> id(std::string_view what, std::string_view sql, const erp::Args& args);

  // The id of a row of `table` (one of a fixed list) by its codigo_geral.
  Result<std::optional<std::int64_t>> lookupIDByCodigoGeral(std::string_view table, const std::string& code);
  Result<std::optional<ItemFK>> lookupProdutoIDAndUnidade(const std::string& code);

  // The products of `codes` (distinct, none empty) in one query, by code. A code
  // is found exactly as `codigo_geral = ?` would find it; one missing from the
  // answer is looked up alone by the caller.
  Result<std::map<std::string, ItemFK>> produtosByCode(const std::vector<std::string>& codes);
  // The payment titles of `codes` with their receipt types, as produtosByCode.
  Result<std::map<std::string, TitleFK>> titulosByCode(const std::vector<std::string>& codes);

  // The company of `code`, or the first active one when `code` is empty.
  Result<std::optional<std::int64_t>> resolveEmpresaID(const std::string& code);
  // The company's configured sales movement type; nullopt when it is missing,
  // blank, not a positive integer, or names no tipo_movimentacao row.
  Result<std::optional<std::int64_t>> resolveTipoMovimentacaoVendaID(std::int64_t empresaID);
  // The configured value as a movement type, as resolveTipoMovimentacaoVendaID
  // judges it. `found` is a tipo_movimentacao id already read for it; only one
  // equal to the value spares the lookup.
  Result<std::optional<std::int64_t>> movementFromConfig(const std::optional<std::string>& valor,
                                                         std::optional<std::int64_t> found);
  // The title's receipt type; empty when the title is gone.
  Result<std::string> tipoRecebimento(std::int64_t tituloID);
  // The delivery city by its code, else by its name and state.
  Result<std::optional<std::int64_t>> deliveryCity(const DeliveryAddress& d);

  // Whether the order's header, written in this transaction, is still there: a
  // failed statement undoes itself alone, but a deadlock undoes the transaction.
  bool headerStands(std::int64_t orcamentoID);

  // "?, ?, ?" for n arguments.
  static std::string marks(std::size_t n);

  // The distinct non-empty codes of a list, in their first order: what the
  // lookups by code are asked.
  template <class T, class Code>
  static std::vector<std::string> distinctCodes(const std::vector<T>& v, Code code) {
    std::vector<std::string> out;
    for (const T& x : v) {
      const std::string& c = code(x);
      if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
    return out;
  }

  // The header's lookups, each as it runs alone; NorvixHeaderAnswers runs them together.
  static constexpr std::string_view kFirstActiveCompanySQL =
      "SELECT id FROM empresa WHERE inativo = 0 OR inativo IS NULL ORDER BY id LIMIT 1";
  // The company's configured value; `{}` is its id, a mark or a subquery.
  static constexpr std::string_view kConfiguredMovementOf =
      "SELECT valor FROM configuracao WHERE empresa_id = {} AND chave = 'tipo_movimentacao_venda_id' LIMIT 1";
  static constexpr std::string_view kCityByNameSQL =
      "SELECT id FROM cidade WHERE LOWER(TRIM(nome)) = LOWER(TRIM(?)) AND (uf IS NULL OR ? = '' OR uf = ?) LIMIT 1";
  // The id of a row of `table` by its code.
  static std::string idByCodeSQL(std::string_view table);

 private:
  erp::Tx& tx_;
  std::uint64_t& n_;
};

}  // namespace livanto::inbound
