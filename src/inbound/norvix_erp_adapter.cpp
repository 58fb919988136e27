#include "inbound/norvix_erp_adapter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <date/date.h>
#include <fmt/format.h>

#include "base/text.h"

namespace livanto::inbound {
namespace {

// Times an order undone by a lock conflict is written again before its failure stands.
constexpr int kLockConflictRetries = 3;

using erp::Arg;
using erp::Args;
using erp::textOrNull;

Arg idOrNull(const std::optional<std::int64_t>& v) {
  if (!v) return std::monostate{};
  return *v;
}

ErpOrderResult refused(std::string code, std::string msg) {
  ErpOrderResult r;
  r.Status = std::string(kStatusErroErp);
  r.ErrorCode = std::move(code);
  r.ErrorMsg = std::move(msg);
  return r;
}

bool validDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  auto num = [](std::string_view p, int& out) {
    for (char c : p)
      if (c < '0' || c > '9') return false;
    return std::from_chars(p.data(), p.data() + p.size(), out).ec == std::errc{};
  };
  if (!num(s.substr(0, 4), y) || !num(s.substr(5, 2), m) || !num(s.substr(8, 2), d)) return false;
  return date::year_month_day{date::year{y}, date::month{static_cast<unsigned>(m)}, date::day{static_cast<unsigned>(d)}}
      .ok();
}

// "?, ?, ?" for n arguments.
std::string marks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// "(?, ?), (?, ?)": `rows` rows of `cols` arguments, for a multi-row INSERT.
std::string tuples(std::size_t cols, std::size_t rows) {
  const std::string one = "(" + marks(cols) + ")";
  std::string out;
  for (std::size_t i = 0; i < rows; ++i) out += (i ? ", " : "") + one;
  return out;
}

struct ItemFK {
  std::int64_t ProdutoID = 0;
  std::optional<std::int64_t> UnidadeID;
  std::optional<std::int64_t> EmpresaEstoqueOrigemID;
};

struct TitleFK {
  std::int64_t TituloID = 0;
  std::string TipoRecebimento;
};

// Everything an order's rows refer to, resolved before anything is written.
struct OrderKeys {
  std::int64_t cliente = 0;
  std::int64_t empresa = 0;
  std::int64_t tipoMov = 0;
  std::optional<std::int64_t> plano;
  std::optional<std::int64_t> tabela;
  std::optional<std::int64_t> cidade;
  std::vector<ItemFK> items;  // one per item, in order
  std::vector<TitleFK> titles;  // one per title, in order
};

// The order's times as the ERP keeps them: dates and times of day in the account's zone.
struct OrderDates {
  std::string dataEmissao, horaEmissao, dataFaturamento, horaFaturamento;
};

// Position i of `codes` (FIELD counts from 1) for each row of `rows`, first row
// first; the column at `fieldCol` carries the position.
template <class T, class Scan>
Result<std::map<std::string, T>> byPosition(erp::Rows& rows, const std::vector<std::string>& codes, std::size_t fieldCol,
                                            Scan scan) {
  std::map<std::string, T> out;
  while (rows.next()) {
    const erp::Row& r = rows.row();
    auto pos = r.i64(fieldCol);
    if (!pos) return fail(pos.error());
    if (!*pos || **pos < 1 || static_cast<std::size_t>(**pos) > codes.size()) continue;
    const std::string& code = codes[static_cast<std::size_t>(**pos - 1)];
    if (out.contains(code)) continue;  // rows come by id: the lowest id of a code wins
    auto v = scan(r);
    if (!v) return fail(v.error());
    out.emplace(code, std::move(*v));
  }
  if (auto e = rows.err(); !e) return fail(e.error());
  return out;
}

// The distinct non-empty codes of a list, in their first order.
template <class T, class Code>
std::vector<std::string> distinctCodes(const std::vector<T>& v, Code code) {
  std::vector<std::string> out;
  for (const T& x : v) {
    const std::string& c = code(x);
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

// The header's lookups, each as it runs alone; HeaderAnswers runs them together.
constexpr std::string_view kFirstActiveCompanySQL =
    "SELECT id FROM empresa WHERE inativo = 0 OR inativo IS NULL ORDER BY id LIMIT 1";
// The company's configured value; `{}` is its id, a mark or a subquery.
constexpr std::string_view kConfiguredMovementOf =
    "SELECT valor FROM configuracao WHERE empresa_id = {} AND chave = 'tipo_movimentacao_venda_id' LIMIT 1";
// The id of a row of `table` by its code.
std::string idByCodeSQL(std::string_view table) {
  return fmt::format("SELECT id FROM {} WHERE codigo_geral = ? LIMIT 1", table);
}
constexpr std::string_view kCityByNameSQL =
    "SELECT id FROM cidade WHERE LOWER(TRIM(nome)) = LOWER(TRIM(?)) AND (uf IS NULL OR ? = '' OR uf = ?) LIMIT 1";

// One order's statements inside its transaction. Lookups answer "no row" as an
// empty optional and a failed query as an error, so a broken connection is never
// mistaken for a missing customer or product.
class OrderTx {
 public:
  OrderTx(erp::Tx& tx, std::uint64_t& counter) : tx_(tx), n_(counter) {}

  Result<std::optional<erp::Row>> row(std::string_view sql, const Args& args) {
    ++n_;
    return tx_.queryRow(sql, args);
  }
  Result<std::unique_ptr<erp::Rows>> query(std::string_view sql, const Args& args) {
    ++n_;
    return tx_.query(sql, args);
  }
  Result<erp::ExecResult> exec(std::string_view sql, const Args& args) {
    ++n_;
    return tx_.exec(sql, args);
  }

  // The first column of the first row as an id; nullopt when there is no row.
  Result<std::optional<std::int64_t>> id(std::string_view what, std::string_view sql, const Args& args) {
    auto r = row(sql, args);
    if (!r) return fail(wrap(fmt::format("lookup {}", what), r.error()));
    if (!*r) return std::optional<std::int64_t>{};
    auto v = (*r)->i64(0);
    if (!v) return fail(wrap(fmt::format("lookup {}", what), v.error()));
    return *v;
  }

  Result<std::optional<std::int64_t>> lookupIDByCodigoGeral(std::string_view table, const std::string& code) {
    static constexpr std::array<std::string_view, 5> kTables = {"pessoa", "empresa", "plano_pagamento",
                                                                "tabela_preco", "titulo"};
    bool known = false;
    for (auto t : kTables) known = known || t == table;
    if (!known) return fail(errorf("lookup {}: tabela não permitida", table));
    return id(table, idByCodeSQL(table), {code});
  }

  Result<std::optional<ItemFK>> lookupProdutoIDAndUnidade(const std::string& code) {
    auto r = row("SELECT id, unidade_id FROM produto WHERE codigo_geral = ? LIMIT 1", {code});
    if (!r) return fail(wrap("lookup produto", r.error()));
    if (!*r) return std::optional<ItemFK>{};
    auto fk = produto(**r);
    if (!fk) return fail(wrap("lookup produto", fk.error()));
    return std::optional<ItemFK>(*fk);
  }

  // The products of `codes` (distinct, none empty) in one query. FIELD gives the
  // code each row matched, compared as the column compares (its collation), so a
  // code is found exactly as `codigo_geral = ?` would find it. A code missing from
  // the answer is looked up alone by the caller: it names no product, or another
  // code of the list that the collation takes for the same was matched first.
  Result<std::map<std::string, ItemFK>> produtosByCode(const std::vector<std::string>& codes) {
    if (codes.empty()) return std::map<std::string, ItemFK>{};
    auto rows = query(fmt::format("SELECT id, unidade_id, FIELD(codigo_geral, {0}) FROM produto"
                                  " WHERE codigo_geral IN ({0}) ORDER BY id",
                                  marks(codes.size())),
                      twice(codes));
    if (!rows) return fail(wrap("lookup produto", rows.error()));
    auto out = byPosition<ItemFK>(**rows, codes, 2, [](const erp::Row& r) { return produto(r); });
    if (!out) return fail(wrap("lookup produto", out.error()));
    return out;
  }

  // The payment titles of `codes` with their receipt types, as produtosByCode.
  Result<std::map<std::string, TitleFK>> titulosByCode(const std::vector<std::string>& codes) {
    if (codes.empty()) return std::map<std::string, TitleFK>{};
    auto rows = query(fmt::format("SELECT id, tipo_recebimento, FIELD(codigo_geral, {0}) FROM titulo"
                                  " WHERE codigo_geral IN ({0}) ORDER BY id",
                                  marks(codes.size())),
                      twice(codes));
    if (!rows) return fail(wrap("lookup titulo", rows.error()));
    auto out = byPosition<TitleFK>(**rows, codes, 2, [](const erp::Row& r) -> Result<TitleFK> {
      auto id = r.i64(0);
      if (!id) return fail(id.error());
      return TitleFK{id->value_or(0), r.text(1).value_or("")};
    });
    if (!out) return fail(wrap("lookup titulo", out.error()));
    return out;
  }

  Result<std::optional<std::int64_t>> resolveEmpresaID(const std::string& code) {
    if (!code.empty()) return lookupIDByCodigoGeral("empresa", code);
    return id("empresa", kFirstActiveCompanySQL, {});
  }

  // The company's configured sales movement type; nullopt when it is missing,
  // blank, not a positive integer, or names no tipo_movimentacao row.
  Result<std::optional<std::int64_t>> resolveTipoMovimentacaoVendaID(std::int64_t empresaID) {
    static const std::string sql = fmt::format(fmt::runtime(kConfiguredMovementOf), "?");
    auto r = row(sql, {empresaID});
    if (!r) return fail(wrap("lookup configuracao", r.error()));
    if (!*r) return std::optional<std::int64_t>{};
    return movementFromConfig((*r)->text(0), std::nullopt);
  }

  // The configured value as a movement type: nullopt when it is blank, not a
  // positive integer, or names no tipo_movimentacao row. `found` is a
  // tipo_movimentacao id already read for it; only one equal to the value spares
  // the lookup.
  Result<std::optional<std::int64_t>> movementFromConfig(const std::optional<std::string>& valor,
                                                         std::optional<std::int64_t> found) {
    const std::string value(trimBlanks(valor.value_or("")));
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (value.empty() || ec != std::errc{} || p != value.data() + value.size() || v <= 0)
      return std::optional<std::int64_t>{};
    if (found == v) return std::optional<std::int64_t>(v);
    auto exists = row("SELECT 1 FROM tipo_movimentacao WHERE id = ? LIMIT 1", {v});
    if (!exists) return fail(wrap("lookup tipo_movimentacao", exists.error()));
    if (!*exists) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(v);
  }

  Result<std::string> tipoRecebimento(std::int64_t tituloID) {
    auto r = row("SELECT tipo_recebimento FROM titulo WHERE id = ?", {tituloID});
    if (!r) return fail(wrap("lookup titulo.tipo_recebimento", r.error()));
    if (!*r) return std::string();
    return (*r)->text(0).value_or("");
  }

  Result<std::optional<std::int64_t>> deliveryCity(const DeliveryAddress& d) {
    if (!d.CityExternalID.empty()) {
      auto byCode = id("cidade", idByCodeSQL("cidade"), {d.CityExternalID});
      if (!byCode || *byCode) return byCode;
    }
    if (trimBlanks(d.City).empty()) return std::optional<std::int64_t>{};
    return id("cidade", kCityByNameSQL, {d.City, d.State, d.State});
  }

  // Whether the order's header, written in this transaction, is still there: a
  // failed statement undoes itself alone, but a deadlock undoes the transaction.
  bool headerStands(std::int64_t orcamentoID) {
    auto r = row("SELECT 1 FROM orcamento WHERE id = ?", {orcamentoID});
    return r && *r;
  }

 private:
  static Result<ItemFK> produto(const erp::Row& r) {
    auto pid = r.i64(0);
    if (!pid) return fail(pid.error());
    auto un = r.i64(1);
    if (!un) return fail(un.error());
    ItemFK fk;
    fk.ProdutoID = pid->value_or(0);
    fk.UnidadeID = *un;
    return fk;
  }
  static Args twice(const std::vector<std::string>& codes) {
    Args args;
    for (int round = 0; round < 2; ++round)
      for (const auto& c : codes) args.emplace_back(c);
    return args;
  }

  erp::Tx& tx_;
  std::uint64_t& n_;
};

// The header's keys, the delivery city and the items' stock companies, read in
// one statement of scalar subqueries where each lookup alone was a round trip of
// its own. Every subquery is the lookup as it runs alone, in the same transaction
// and so on the same snapshot, and only the lookups this order needs are asked:
// the answers are the ones the lookups give one by one. A NULL answers "no row"
// (the ids are keys; a configured value that is NULL is refused as a missing one).
struct HeaderAnswers {
  std::optional<std::int64_t> cliente, empresa, plano, tabela, cidadeByCode, cidadeByName;
  std::optional<std::string> configured;  // configuracao.valor, asked when the order names no movement type
  std::optional<std::int64_t> movementFound;  // the tipo_movimentacao row that value names, when it is one
  std::map<std::string, std::optional<std::int64_t>> sources;  // the items' stock companies, by code

  // The answer for an item's stock company; nullptr when it was not asked.
  const std::optional<std::int64_t>* source(const std::string& code) const {
    auto it = sources.find(code);
    return it == sources.end() ? nullptr : &it->second;
  }

  static bool needsConfiguredMovement(const Order& o) {
    return !(o.Movement && o.Movement->ErpID && *o.Movement->ErpID > 0);
  }

  // The answers; nullopt when the statement failed in a way the lookups one by
  // one report better (a missing table or column, named by the lookup it breaks);
  // an error when the ERP was lost or the transaction undone.
  static Result<std::optional<HeaderAnswers>> read(OrderTx& tx, const Order& o) {
    std::string sql = "SELECT ";
    Args args;
    int asked = 0;
    auto ask = [&](std::string_view sub, const Args& a) {
      if (asked++ > 0) sql += ", ";
      sql += '(';
      sql += sub;
      sql += ')';
      args.insert(args.end(), a.begin(), a.end());
    };
    const bool companyByCode = !o.CompanyExternalID.empty();
    const std::string empresa = companyByCode ? idByCodeSQL("empresa") : std::string(kFirstActiveCompanySQL);
    const Args empresaArgs = companyByCode ? Args{o.CompanyExternalID} : Args{};
    ask(idByCodeSQL("pessoa"), {o.Client.ExternalID});
    ask(empresa, empresaArgs);
    const bool configured = needsConfiguredMovement(o);
    if (configured) {
      // The company's id comes from its own subquery again, and the value's
      // movement type from the value's subquery: each binds the company's code.
      const std::string valor = fmt::format(fmt::runtime(kConfiguredMovementOf), "(" + empresa + ")");
      ask(valor, empresaArgs);
      ask(fmt::format("SELECT id FROM tipo_movimentacao WHERE id = ({}) LIMIT 1", valor), empresaArgs);
    }
    const bool plano = !o.PaymentPlanExternalID.empty(), tabela = !o.PriceTableExternalID.empty();
    if (plano) ask(idByCodeSQL("plano_pagamento"), {o.PaymentPlanExternalID});
    if (tabela) ask(idByCodeSQL("tabela_preco"), {o.PriceTableExternalID});
    const DeliveryAddress& d = o.Delivery;
    const bool cityByCode = !d.CityExternalID.empty(), cityByName = !trimBlanks(d.City).empty();
    if (cityByCode) ask(idByCodeSQL("cidade"), {d.CityExternalID});
    if (cityByName) ask(kCityByNameSQL, {d.City, d.State, d.State});
    const auto sourceCodes = distinctCodes(o.Items, [](const Item& it) -> const std::string& {
      return it.SourceCompanyExternalID;
    });
    for (const auto& code : sourceCodes) ask(idByCodeSQL("empresa"), {code});

    auto r = tx.row(sql, args);
    if (!r) {
      // Named as the lookups one by one name it: the customer's comes first.
      if (r.error().is(kErrErpUnreachable) || r.error().is(erp::kErrLockConflict))
        return fail(wrap("lookup pessoa", r.error()));
      return std::optional<HeaderAnswers>{};
    }
    if (!*r) return std::optional<HeaderAnswers>{};
    const erp::Row& row = **r;
    std::size_t col = 0;
    bool readable = true;
    auto next = [&]() -> std::optional<std::int64_t> {
      auto v = row.i64(col++);
      if (!v) {
        readable = false;
        return std::nullopt;
      }
      return *v;
    };
    HeaderAnswers a;
    a.cliente = next();
    a.empresa = next();
    if (configured) {
      a.configured = row.text(col++);
      a.movementFound = next();
    }
    if (plano) a.plano = next();
    if (tabela) a.tabela = next();
    if (cityByCode) a.cidadeByCode = next();
    if (cityByName) a.cidadeByName = next();
    for (const auto& code : sourceCodes) a.sources.emplace(code, next());
    if (!readable) return std::optional<HeaderAnswers>{};
    return std::optional<HeaderAnswers>(std::move(a));
  }
};

// Writes the rows of one step (items, stock, instalments) in one statement,
// `batch`. When it fails, the server has undone that statement alone; while the
// order's header still stands the rows are written again one at a time with
// `one(k)`, so a refused row is named (`context(k)`) as it always was, and a
// passing fault (a lock wait) leaves the order written all the same. When the
// transaction itself is gone, the failure is reported on the first row.
Result<> batchOrEach(OrderTx& tx, std::int64_t orcamentoID, std::size_t rows,
                     const std::function<Result<erp::ExecResult>()>& batch,
                     const std::function<Result<erp::ExecResult>(std::size_t)>& one,
                     const std::function<std::string(std::size_t)>& context) {
  if (rows == 0) return {};
  auto all = batch();
  if (all) return {};
  if (all.error().is(kErrErpUnreachable) || !tx.headerStands(orcamentoID))
    return fail(wrap(context(0), all.error()));
  for (std::size_t k = 0; k < rows; ++k) {
    if (auto r = one(k); !r) return fail(wrap(context(k), r.error()));
  }
  return {};
}

constexpr std::string_view kInsertOrcamento =
    "INSERT INTO orcamento (codigo_geral, empresa_id, cliente_id, vendedor_id, faturador_id, data_emissao,"
    " hora_emissao, data_faturamento, hora_faturamento, valor_bruto, valor_liquido, valor_pago, valor_informado,"
    " valor_produtos, desconto_itens, valor_acrescimo, valor_desconto, percentual_desconto, plano_pagamento_id,"
    " plano_pagamento, observacoes, situacao, cliente_nome, cliente_fantasia, cliente_cnpj_cpf, origem,"
    " tipo_movimentacao_id, valor_icms_st, tabela_preco_id, tipo_recebimento, entrega_logradouro, entrega_numero,"
    " entrega_complemento, entrega_bairro, entrega_uf, entrega_cidade_id, entrega_telefone_cliente,"
    " valor_taxa_entrega) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
    " ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The column lists of the multi-row inserts; VALUES and the rows follow.
constexpr std::string_view kInsertItemHead =
    "INSERT INTO orcamento_item (codigo_geral, orcamento_id, sequencia, produto_id, descricao, quantidade,"
    " quantidade_reservada, valor_unitario, preco_venda, preco_custo, preco_compra, tipo_preco, valor_desconto,"
    " desconto_venda, valor_acrescimo, valor_bruto, valor_liquido, unidade_id, funcionario_id, data, hora,"
    " empresa_estoque_origem_id, observacao, valor_icms_st, percentual_comissao, percentual_comissao_produto)"
    " VALUES ";
constexpr std::size_t kItemColumns = 26;

constexpr std::string_view kInsertPagHead =
    "INSERT INTO orcamento_pag (codigo_geral, orcamento_id, sequencia, vencimento, valor_pago, valor_informado,"
    " titulo_id, funcionario_id) VALUES ";
constexpr std::size_t kPagColumns = 8;

constexpr std::string_view kReserveStock =
    "UPDATE produto SET estoque_reservado = COALESCE(estoque_reservado, 0) + ? WHERE id = ?";

// ---- the order's steps ------------------------------------------------------

// Checks of the order's own content, before the database is touched.
std::optional<ErpOrderResult> contentRefusal(const Order& o) {
  const std::string& num = o.OrderNumber;
  if (o.Client.ExternalID.empty())
    return refused("CLIENT_NOT_LINKED", fmt::format("order {}: client sem external_id (sincronize clientes)", num));
  if (!o.Seller.PessoaID || *o.Seller.PessoaID == 0)
    return refused("VENDOR_NOT_LINKED",
                   fmt::format("order {}: seller user_id={} sem vínculo external_employees (configurar "
                               "users.external_employee_id)",
                               num, o.Seller.ID));
  if (o.Items.empty()) return refused("EMPTY_ORDER", fmt::format("order {} sem itens", num));
  // The sync id is what makes a re-delivered order recognisable; without it the
  // order could be written twice.
  if (o.SyncID.empty()) return refused(std::string(kAdapterError), fmt::format("order {}: sync_id vazio", num));
  return std::nullopt;
}

// A refusal for the order's content, or nothing when `keys` are filled.
using Refusal = Result<std::optional<ErpOrderResult>>;

// Each lookup answered from `pre` when the header's lookups were read together,
// else asked alone.
Refusal resolveHeaderKeys(OrderTx& tx, const Order& o, OrderKeys& keys, const HeaderAnswers* pre) {
  using Id = Result<std::optional<std::int64_t>>;
  const std::string& num = o.OrderNumber;
  auto cliente = pre ? Id(pre->cliente) : tx.lookupIDByCodigoGeral("pessoa", o.Client.ExternalID);
  if (!cliente) return fail(cliente.error());
  if (!*cliente)
    return refused("CLIENT_NOT_FOUND", fmt::format("order {}: pessoa codigo_geral={} não existe no NorvixERP", num,
                                                   o.Client.ExternalID));
  keys.cliente = **cliente;

  auto empresa = pre ? Id(pre->empresa) : tx.resolveEmpresaID(o.CompanyExternalID);
  if (!empresa) return fail(empresa.error());
  if (!*empresa)
    return refused("COMPANY_NOT_FOUND", fmt::format("order {}: empresa não resolvida (external_id={})", num,
                                                    quoteText(o.CompanyExternalID)));
  keys.empresa = **empresa;

  if (!HeaderAnswers::needsConfiguredMovement(o)) {
    keys.tipoMov = *o.Movement->ErpID;
  } else {
    auto t = pre ? tx.movementFromConfig(pre->configured, pre->movementFound)
                 : tx.resolveTipoMovimentacaoVendaID(keys.empresa);
    if (!t) return fail(t.error());
    if (!*t)
      return refused("MOVEMENT_TYPE_NOT_CONFIGURED",
                     fmt::format("order {}: empresa {} sem configuracao 'tipo_movimentacao_venda_id' (cadastrar a "
                                 "chave na tabela configuracao do NorvixERP)",
                                 num, keys.empresa));
    keys.tipoMov = **t;
  }

  if (!o.PaymentPlanExternalID.empty()) {
    auto p = pre ? Id(pre->plano) : tx.lookupIDByCodigoGeral("plano_pagamento", o.PaymentPlanExternalID);
    if (!p) return fail(p.error());
    if (!*p)
      return refused("PAYMENT_PLAN_NOT_FOUND", fmt::format("order {}: plano_pagamento codigo_geral={} não existe", num,
                                                           o.PaymentPlanExternalID));
    keys.plano = *p;
  }

  if (!o.PriceTableExternalID.empty()) {
    auto t = pre ? Id(pre->tabela) : tx.lookupIDByCodigoGeral("tabela_preco", o.PriceTableExternalID);
    if (!t) return fail(t.error());
    if (!*t)
      return refused("PRICE_TABLE_NOT_FOUND", fmt::format("order {}: tabela_preco codigo_geral={} não existe no "
                                                          "NorvixERP",
                                                          num, o.PriceTableExternalID));
    keys.tabela = *t;
  }
  return std::nullopt;
}

// Each item checked fully (its product, then its stock company) before the next.
Refusal resolveItemKeys(OrderTx& tx, const Order& o, OrderKeys& keys, const HeaderAnswers* pre) {
  const std::string& num = o.OrderNumber;
  auto found = tx.produtosByCode(distinctCodes(o.Items, [](const Item& it) -> const std::string& {
    return it.ProductExternalID;
  }));
  if (!found) return fail(found.error());
  std::map<std::string, std::int64_t> sources;  // stock companies by code, each looked up once
  keys.items.reserve(o.Items.size());
  for (std::size_t i = 0; i < o.Items.size(); ++i) {
    const Item& it = o.Items[i];
    const std::size_t pos = i + 1;
    if (it.ProductExternalID.empty())
      return refused("PRODUCT_NOT_LINKED", fmt::format("order {} item {}: produto sem external_id", num, pos));
    auto known = found->find(it.ProductExternalID);
    if (known == found->end()) {
      auto fk = tx.lookupProdutoIDAndUnidade(it.ProductExternalID);
      if (!fk) return fail(fk.error());
      if (!*fk)
        return refused("PRODUCT_NOT_FOUND", fmt::format("order {} item {}: produto codigo_geral={} não existe", num,
                                                        pos, it.ProductExternalID));
      known = found->emplace(it.ProductExternalID, **fk).first;
    }
    ItemFK line = known->second;
    line.EmpresaEstoqueOrigemID = keys.empresa;
    if (const std::string& code = it.SourceCompanyExternalID; !code.empty()) {
      auto src = sources.find(code);
      if (src == sources.end()) {
        const auto* answered = pre ? pre->source(code) : nullptr;
        auto id = answered ? Result<std::optional<std::int64_t>>(*answered) : tx.lookupIDByCodigoGeral("empresa", code);
        if (!id) return fail(id.error());
        if (!*id)
          return refused("SOURCE_COMPANY_NOT_FOUND",
                         fmt::format("order {} item {}: empresa de origem codigo_geral={} não existe", num, pos, code));
        src = sources.emplace(code, **id).first;
      }
      line.EmpresaEstoqueOrigemID = src->second;
    }
    keys.items.push_back(line);
  }
  return std::nullopt;
}

Refusal resolveTitleKeys(OrderTx& tx, const Order& o, OrderKeys& keys) {
  const std::string& num = o.OrderNumber;
  auto found = tx.titulosByCode(distinctCodes(o.Titles, [](const Title& t) -> const std::string& {
    return t.PaymentTitleExternalID;
  }));
  if (!found) return fail(found.error());
  for (std::size_t i = 0; i < o.Titles.size(); ++i) {
    const Title& t = o.Titles[i];
    const std::size_t pos = i + 1;
    if (t.PaymentTitleExternalID.empty())
      return refused("PAYMENT_TITLE_NOT_LINKED", fmt::format("order {} parcela {}: título sem external_id", num, pos));
    auto known = found->find(t.PaymentTitleExternalID);
    if (known == found->end()) {
      auto tid = tx.lookupIDByCodigoGeral("titulo", t.PaymentTitleExternalID);
      if (!tid) return fail(tid.error());
      if (!*tid)
        return refused("PAYMENT_TITLE_NOT_FOUND", fmt::format("order {} parcela {}: titulo codigo_geral={} não existe",
                                                              num, pos, t.PaymentTitleExternalID));
      auto tipo = tx.tipoRecebimento(**tid);
      if (!tipo) return fail(tipo.error());
      known = found->emplace(t.PaymentTitleExternalID, TitleFK{**tid, *tipo}).first;
    }
    keys.titles.push_back(known->second);
  }
  return std::nullopt;
}

// Every key of the order, in the order the refusals are checked.
Refusal resolveOrderKeys(OrderTx& tx, const Order& o, OrderKeys& keys) {
  auto pre = HeaderAnswers::read(tx, o);
  if (!pre) return fail(pre.error());
  const HeaderAnswers* answers = *pre ? &**pre : nullptr;
  for (auto step : {resolveHeaderKeys, resolveItemKeys}) {
    auto r = step(tx, o, keys, answers);
    if (!r || *r) return r;
  }
  if (auto r = resolveTitleKeys(tx, o, keys); !r || *r) return r;
  if (answers) {
    keys.cidade = answers->cidadeByCode ? answers->cidadeByCode : answers->cidadeByName;
    return std::nullopt;
  }
  auto cidade = tx.deliveryCity(o.Delivery);
  if (!cidade) return fail(cidade.error());
  keys.cidade = *cidade;
  return std::nullopt;
}

OrderDates orderDates(const Order& o, const ZoneLocator& locate, const std::function<SysTime()>& now) {
  const AccountZone zone = resolveTimezone(o.AccountTimezone, locate);
  const SysTime emissao = !o.IssuedAt.isZero()    ? o.IssuedAt.time()
                          : !o.CreatedAt.isZero() ? o.CreatedAt.time()
                                                  : now();
  const SysTime faturamento = !o.InvoicedAt.isZero() ? o.InvoicedAt.time() : emissao;
  return {zone.dateText(emissao), zone.timeText(emissao), zone.dateText(faturamento), zone.timeText(faturamento)};
}

Result<std::int64_t> insertHeader(OrderTx& tx, const Order& o, const OrderKeys& k, const OrderDates& d) {
  bool aPrazo = false;
  for (const auto& t : k.titles) aPrazo = aPrazo || t.TipoRecebimento == "APrazo";
  std::string pagamento(trimBlanks(o.PaymentMethod));
  if (pagamento.empty() && o.Movement && !o.Movement->Name.empty()) pagamento = o.Movement->Name;
  double somaTitulos = 0;
  for (const auto& t : o.Titles) somaTitulos += t.Amount;
  const double percDesconto = o.ProductsAmount > 0 ? o.DiscountAmount / o.ProductsAmount * 100 : 0;
  std::string fantasia(trimBlanks(o.Client.TradeName));
  if (fantasia.empty()) fantasia = o.Client.Name;
  const std::int64_t vendedor = *o.Seller.PessoaID;

  const Args header = {o.SyncID,
                       k.empresa,
                       k.cliente,
                       vendedor,
                       vendedor,
                       d.dataEmissao,
                       d.horaEmissao,
                       d.dataFaturamento,
                       d.horaFaturamento,
                       o.GrossAmount != 0 ? o.GrossAmount : o.TotalAmount,
                       o.NetAmount != 0 ? o.NetAmount : o.TotalAmount,
                       o.PaidAmount,
                       somaTitulos,
                       o.ProductsAmount,
                       o.ItemsDiscount,
                       o.SurchargeAmount,
                       o.DiscountAmount,
                       percDesconto,
                       idOrNull(k.plano),
                       pagamento,
                       o.Notes,
                       std::string("Confirmado"),
                       o.Client.Name,
                       fantasia,
                       o.Client.Document,
                       std::string("VendaExterna"),
                       k.tipoMov,
                       o.IcmsStTotal,
                       idOrNull(k.tabela),
                       std::string(aPrazo ? "APrazo" : "AVista"),
                       textOrNull(o.Delivery.Street),
                       textOrNull(o.Delivery.Number),
                       textOrNull(o.Delivery.Complement),
                       textOrNull(o.Delivery.Neighborhood),
                       textOrNull(o.Delivery.State),
                       idOrNull(k.cidade),
                       textOrNull(o.Delivery.Phone),
                       o.FreightAmount};
  auto ins = tx.exec(kInsertOrcamento, header);
  if (!ins) return fail(wrap("insert orcamento", ins.error()));
  if (ins->lastInsertId <= 0) return fail(errorf("orcamento LastInsertId: id inválido {}", ins->lastInsertId));
  return ins->lastInsertId;
}

// Rows of one table in one multi-row INSERT; `head` is the INSERT up to VALUES.
Result<> insertRows(OrderTx& tx, std::int64_t orcamentoID, std::string_view head, std::size_t cols,
                    const std::vector<Args>& rows, std::string_view table) {
  Args all;
  for (const auto& r : rows) all.insert(all.end(), r.begin(), r.end());
  const std::string batch = std::string(head) + tuples(cols, rows.size());
  const std::string one = std::string(head) + tuples(cols, 1);
  return batchOrEach(
      tx, orcamentoID, rows.size(), [&] { return tx.exec(batch, all); },
      [&](std::size_t k) { return tx.exec(one, rows[k]); },
      [&](std::size_t k) { return fmt::format("insert {}[{}]", table, k + 1); });
}

Result<> insertItems(OrderTx& tx, const Order& o, const OrderKeys& k, const OrderDates& d, std::int64_t orcamentoID,
                     const std::function<std::string()>& newUUID) {
  std::vector<Args> lines;
  for (std::size_t i = 0; i < o.Items.size(); ++i) {
    const Item& it = o.Items[i];
    const ItemFK& fk = k.items[i];
    std::string tipoPreco(trimBlanks(it.TipoPreco));
    if (tipoPreco.empty()) tipoPreco.push_back('V');
    lines.push_back({newUUID(),
                     orcamentoID,
                     static_cast<std::int64_t>(i + 1),
                     fk.ProdutoID,
                     std::string(trimBlanks(it.ProductName)),
                     it.Quantity,
                     it.Quantity,
                     it.UnitPrice,
                     it.UnitPriceOriginal != 0 ? it.UnitPriceOriginal : it.UnitPrice,
                     it.CostPrice,
                     it.CostPrice,
                     tipoPreco,
                     it.DiscountAmount,
                     it.DiscountAmount,
                     it.SurchargeItem,
                     it.GrossItemAmount != 0 ? it.GrossItemAmount : it.TotalAmount,
                     it.NetItemAmount != 0 ? it.NetItemAmount : it.TotalAmount,
                     idOrNull(fk.UnidadeID),
                     *o.Seller.PessoaID,
                     d.dataEmissao,
                     d.horaEmissao,
                     idOrNull(fk.EmpresaEstoqueOrigemID),
                     std::monostate{},
                     it.IcmsStAmount,
                     it.CommissionPercent,
                     it.ProductCommissionPercent});
  }
  return insertRows(tx, orcamentoID, kInsertItemHead, kItemColumns, lines, "orcamento_item");
}

// Raises the reserved stock of every product by the quantities of its items
// (those with a quantity above zero), all products in one statement.
Result<> reserveStock(OrderTx& tx, const Order& o, const OrderKeys& k, std::int64_t orcamentoID) {
  std::vector<std::size_t> reserving;  // the items that reserve, by index
  std::map<std::int64_t, double> byProduct;
  for (std::size_t i = 0; i < o.Items.size(); ++i) {
    if (!(o.Items[i].Quantity > 0)) continue;
    reserving.push_back(i);
    byProduct[k.items[i].ProdutoID] += o.Items[i].Quantity;
  }
  Args args;
  std::string cases;
  for (const auto& [id, qty] : byProduct) {
    cases += " WHEN ? THEN ?";
    args.insert(args.end(), {id, qty});
  }
  for (const auto& [id, _] : byProduct) args.emplace_back(id);
  const std::string batch =
      fmt::format("UPDATE produto SET estoque_reservado = COALESCE(estoque_reservado, 0) + CASE id{} END"
                  " WHERE id IN ({})",
                  cases, marks(byProduct.size()));
  return batchOrEach(
      tx, orcamentoID, reserving.size(), [&] { return tx.exec(batch, args); },
      [&](std::size_t n) {
        const std::size_t i = reserving[n];
        return tx.exec(kReserveStock, {o.Items[i].Quantity, k.items[i].ProdutoID});
      },
      [&](std::size_t n) {
        const std::size_t i = reserving[n];
        return fmt::format("update produto.estoque_reservado[{}] (produto_id={}, qtd={})", i + 1, k.items[i].ProdutoID,
                           o.Items[i].Quantity);
      });
}

Result<> insertTitles(OrderTx& tx, const Order& o, const OrderKeys& k, std::int64_t orcamentoID,
                      const std::function<std::string()>& newUUID) {
  std::vector<Args> rows;
  for (std::size_t i = 0; i < o.Titles.size(); ++i) {
    const Title& t = o.Titles[i];
    rows.push_back({newUUID(), orcamentoID, static_cast<std::int64_t>(i + 1), dueDateText(t.DueDate), t.Amount,
                    t.Amount, k.titles[i].TituloID, *o.Seller.PessoaID});
  }
  return insertRows(tx, orcamentoID, kInsertPagHead, kPagColumns, rows, "orcamento_pag");
}

}  // namespace

std::string dueDateText(const std::string& dueDate) {
  if (dueDate.size() >= 10 && validDate(std::string_view(dueDate).substr(0, 10))) return dueDate.substr(0, 10);
  return dueDate;
}

struct NorvixErpAdapter::Impl {
  boost::uuids::random_generator uuid;
  std::string newUUID() { return boost::uuids::to_string(uuid()); }
};

NorvixErpAdapter::NorvixErpAdapter(std::shared_ptr<erp::DB> db) : NorvixErpAdapter(std::move(db), Options{}) {}

NorvixErpAdapter::NorvixErpAdapter(std::shared_ptr<erp::DB> db, Options opts)
    : db_(std::move(db)), opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  if (!opts_.wait) {
    opts_.wait = [](std::chrono::milliseconds d) -> Result<> {
      if (d.count() > 0) std::this_thread::sleep_for(d);
      return {};
    };
  }
  if (!opts_.locateZone) opts_.locateZone = locateSystemZone;
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
  if (!opts_.clock) opts_.clock = [] { return std::chrono::steady_clock::now(); };
}

NorvixErpAdapter::~NorvixErpAdapter() = default;

Result<> NorvixErpAdapter::pingMySQLWithRetry() {
  if (!db_) return fail("adapter sem conexão MySQL (db nil)");
  using std::chrono::milliseconds;
  constexpr std::array<milliseconds, 4> kWaits = {milliseconds(0), milliseconds(500), milliseconds(2000),
                                                  milliseconds(5000)};
  Error last;
  for (auto w : kWaits) {
    if (auto ok = opts_.wait(w); !ok) return fail(ok.error());
    ++statements_;
    auto r = db_->ping();
    if (r) return {};
    last = r.error();
  }
  return fail(Error(fmt::format("MySQL Norvix inacessível após {} pings: {}", kWaits.size(), last.message),
                    std::string(kErrErpUnreachable)));
}

Result<ErpOrderResult> NorvixErpAdapter::InsertOrder(const Order& o) {
  if (auto r = contentRefusal(o)) return *r;
  // Right after a good round with the ERP the pool's session is known to work (and
  // the pool drops one the server closed); only after a pause, or a failure, is the
  // server pinged, with its retries, before the order.
  const bool rested = !lastGood_ || opts_.clock() - *lastGood_ >= opts_.pingAfterIdle;
  if (!db_ || rested) {
    if (auto ok = pingMySQLWithRetry(); !ok) return fail(wrap("ping MySQL Norvix antes de InsertOrder", ok.error()));
  }
  // A lock conflict with another writer of the same rows undoes the order's
  // transaction; it is written again from the start, a few times at most.
  auto r = writeOrder(o);
  for (int again = 0; !r && r.error().is(erp::kErrLockConflict) && again < kLockConflictRetries; ++again)
    r = writeOrder(o);
  if (r) lastGood_ = opts_.clock();
  else lastGood_.reset();
  return r;
}

Result<ErpOrderResult> NorvixErpAdapter::writeOrder(const Order& o) {
  ++statements_;
  auto began = db_->begin();
  if (!began) return fail(wrap("begin tx", began.error()));
  erp::Tx& rawTx = **began;  // rolled back on every way out but the commit
  OrderTx tx(rawTx, statements_);

  // Already written (a lost acknowledgement, a retry): answer its id, write nothing.
  // FOR UPDATE holds a concurrent delivery of the same order until this one ends.
  auto existing = tx.id("orcamento", "SELECT id FROM orcamento WHERE codigo_geral = ? ORDER BY id LIMIT 1 FOR UPDATE",
                        {o.SyncID});
  if (!existing) return fail(existing.error());
  ErpOrderResult done;
  done.Status = std::string(kStatusProcessando);
  if (*existing) {
    rawTx.rollback();
    done.ErpOrderID = **existing;
    return done;
  }

  OrderKeys keys;
  auto refusal = resolveOrderKeys(tx, o, keys);
  if (!refusal) return fail(refusal.error());
  if (*refusal) return **refusal;

  const OrderDates dates = orderDates(o, opts_.locateZone, opts_.now);
  auto newUUID = [this] { return impl_->newUUID(); };
  auto id = insertHeader(tx, o, keys, dates);
  if (!id) return fail(id.error());
  if (auto r = insertItems(tx, o, keys, dates, *id, newUUID); !r) return fail(r.error());
  if (auto r = reserveStock(tx, o, keys, *id); !r) return fail(r.error());
  if (auto r = insertTitles(tx, o, keys, *id, newUUID); !r) return fail(r.error());

  ++statements_;
  if (auto ok = rawTx.commit(); !ok) return fail(wrap("commit", ok.error()));
  done.ErpOrderID = *id;
  return done;
}

}  // namespace livanto::inbound
