#include "inbound/norvix_erp_adapter.h"

#include <array>
#include <charconv>
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <date/date.h>
#include <fmt/format.h>

namespace livanto::inbound {
namespace {

using erp::Arg;
using erp::Args;

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

Arg textOrNull(const std::string& s) {
  if (s.empty()) return std::monostate{};
  return s;
}
Arg idOrNull(const std::optional<std::int64_t>& v) {
  if (!v) return std::monostate{};
  return *v;
}

// MariaDB client codes that mean the server could not be reached or the
// connection went away: the order may well be fine and must be offered again.
bool unreachableText(std::string_view msg) {
  for (std::string_view code : {"2002", "2003", "2005", "2006", "2013", "2055"}) {
    if (msg.find(fmt::format("Error {} (", code)) != std::string_view::npos) return true;
  }
  return false;
}

Error technical(std::string_view context, const Error& cause) {
  Error e = wrap(context, cause);
  if (e.kind.empty() && unreachableText(cause.message)) e.kind = std::string(kErrErpUnreachable);
  return e;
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

struct ItemFK {
  std::int64_t ProdutoID = 0;
  std::optional<std::int64_t> UnidadeID;
  std::optional<std::int64_t> EmpresaEstoqueOrigemID;
};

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
  Result<erp::ExecResult> exec(std::string_view sql, const Args& args) {
    ++n_;
    return tx_.exec(sql, args);
  }

  // The first column of the first row as an id; nullopt when there is no row.
  Result<std::optional<std::int64_t>> id(std::string_view what, std::string_view sql, const Args& args) {
    auto r = row(sql, args);
    if (!r) return fail(technical(fmt::format("lookup {}", what), r.error()));
    if (!*r) return std::optional<std::int64_t>{};
    auto v = (*r)->i64(0);
    if (!v) return fail(technical(fmt::format("lookup {}", what), v.error()));
    return *v;
  }

  Result<std::optional<std::int64_t>> lookupIDByCodigoGeral(std::string_view table, const std::string& code) {
    static constexpr std::array<std::string_view, 5> kTables = {"pessoa", "empresa", "plano_pagamento",
                                                                "tabela_preco", "titulo"};
    bool known = false;
    for (auto t : kTables) known = known || t == table;
    if (!known) return fail(errorf("lookup {}: tabela não permitida", table));
    return id(table, fmt::format("SELECT id FROM {} WHERE codigo_geral = ? LIMIT 1", table), {code});
  }

  Result<std::optional<ItemFK>> lookupProdutoIDAndUnidade(const std::string& code) {
    auto r = row("SELECT id, unidade_id FROM produto WHERE codigo_geral = ? LIMIT 1", {code});
    if (!r) return fail(technical("lookup produto", r.error()));
    if (!*r) return std::optional<ItemFK>{};
    auto pid = (*r)->i64(0);
    if (!pid) return fail(technical("lookup produto", pid.error()));
    auto un = (*r)->i64(1);
    if (!un) return fail(technical("lookup produto", un.error()));
    ItemFK fk;
    fk.ProdutoID = pid->value_or(0);
    fk.UnidadeID = *un;
    return std::optional<ItemFK>(fk);
  }

  Result<std::optional<std::int64_t>> resolveEmpresaID(const std::string& code) {
    if (!code.empty()) return lookupIDByCodigoGeral("empresa", code);
    return id("empresa", "SELECT id FROM empresa WHERE inativo = 0 OR inativo IS NULL ORDER BY id LIMIT 1", {});
  }

  // The company's configured sales movement type; nullopt when it is missing,
  // blank, not a positive integer, or names no tipo_movimentacao row.
  Result<std::optional<std::int64_t>> resolveTipoMovimentacaoVendaID(std::int64_t empresaID) {
    auto r = row("SELECT valor FROM configuracao WHERE empresa_id = ? AND chave = 'tipo_movimentacao_venda_id' LIMIT 1",
                 {empresaID});
    if (!r) return fail(technical("lookup configuracao", r.error()));
    if (!*r) return std::optional<std::int64_t>{};
    const std::string value = trim((*r)->text(0).value_or(""));
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (value.empty() || ec != std::errc{} || p != value.data() + value.size() || v <= 0)
      return std::optional<std::int64_t>{};
    auto exists = row("SELECT 1 FROM tipo_movimentacao WHERE id = ? LIMIT 1", {v});
    if (!exists) return fail(technical("lookup tipo_movimentacao", exists.error()));
    if (!*exists) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(v);
  }

  Result<std::string> tipoRecebimento(std::int64_t tituloID) {
    auto r = row("SELECT tipo_recebimento FROM titulo WHERE id = ?", {tituloID});
    if (!r) return fail(technical("lookup titulo.tipo_recebimento", r.error()));
    if (!*r) return std::string();
    return (*r)->text(0).value_or("");
  }

  Result<std::optional<std::int64_t>> deliveryCity(const DeliveryAddress& d) {
    if (!d.CityExternalID.empty()) {
      auto byCode = id("cidade", "SELECT id FROM cidade WHERE codigo_geral = ? LIMIT 1", {d.CityExternalID});
      if (!byCode || *byCode) return byCode;
    }
    if (trim(d.City).empty()) return std::optional<std::int64_t>{};
    return id("cidade",
              "SELECT id FROM cidade WHERE LOWER(TRIM(nome)) = LOWER(TRIM(?)) AND (uf IS NULL OR ? = '' OR uf = ?)"
              " LIMIT 1",
              {d.City, d.State, d.State});
  }

 private:
  erp::Tx& tx_;
  std::uint64_t& n_;
};

constexpr std::string_view kInsertOrcamento =
    "INSERT INTO orcamento (codigo_geral, empresa_id, cliente_id, vendedor_id, faturador_id, data_emissao,"
    " hora_emissao, data_faturamento, hora_faturamento, valor_bruto, valor_liquido, valor_pago, valor_informado,"
    " valor_produtos, desconto_itens, valor_acrescimo, valor_desconto, percentual_desconto, plano_pagamento_id,"
    " plano_pagamento, observacoes, situacao, cliente_nome, cliente_fantasia, cliente_cnpj_cpf, origem,"
    " tipo_movimentacao_id, valor_icms_st, tabela_preco_id, tipo_recebimento, entrega_logradouro, entrega_numero,"
    " entrega_complemento, entrega_bairro, entrega_uf, entrega_cidade_id, entrega_telefone_cliente,"
    " valor_taxa_entrega) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
    " ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kInsertItem =
    "INSERT INTO orcamento_item (codigo_geral, orcamento_id, sequencia, produto_id, descricao, quantidade,"
    " quantidade_reservada, valor_unitario, preco_venda, preco_custo, preco_compra, tipo_preco, valor_desconto,"
    " desconto_venda, valor_acrescimo, valor_bruto, valor_liquido, unidade_id, funcionario_id, data, hora,"
    " empresa_estoque_origem_id, observacao, valor_icms_st, percentual_comissao, percentual_comissao_produto)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kReserveStock =
    "UPDATE produto SET estoque_reservado = COALESCE(estoque_reservado, 0) + ? WHERE id = ?";

constexpr std::string_view kInsertPag =
    "INSERT INTO orcamento_pag (codigo_geral, orcamento_id, sequencia, vencimento, valor_pago, valor_informado,"
    " titulo_id, funcionario_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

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
  const std::string& num = o.OrderNumber;
  // Checks of the order's own content, before the database is touched.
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
  const std::int64_t vendedor = *o.Seller.PessoaID;

  if (auto ok = pingMySQLWithRetry(); !ok) return fail(wrap("ping MySQL Norvix antes de InsertOrder", ok.error()));

  ++statements_;
  auto began = db_->begin();
  if (!began) return fail(technical("begin tx", began.error()));
  erp::Tx& rawTx = **began;  // rolled back on every way out but the commit
  OrderTx tx(rawTx, statements_);

  // Already written (a lost acknowledgement, a retry): answer its id, write nothing.
  // FOR UPDATE holds a concurrent delivery of the same order until this one ends.
  auto existing = tx.id("orcamento", "SELECT id FROM orcamento WHERE codigo_geral = ? ORDER BY id LIMIT 1 FOR UPDATE",
                        {o.SyncID});
  if (!existing) return fail(existing.error());
  if (*existing) {
    rawTx.rollback();
    ErpOrderResult r;
    r.Status = std::string(kStatusProcessando);
    r.ErpOrderID = **existing;
    return r;
  }

  auto cliente = tx.lookupIDByCodigoGeral("pessoa", o.Client.ExternalID);
  if (!cliente) return fail(cliente.error());
  if (!*cliente)
    return refused("CLIENT_NOT_FOUND", fmt::format("order {}: pessoa codigo_geral={} não existe no NorvixERP", num,
                                                   o.Client.ExternalID));

  auto empresa = tx.resolveEmpresaID(o.CompanyExternalID);
  if (!empresa) return fail(empresa.error());
  if (!*empresa)
    return refused("COMPANY_NOT_FOUND", fmt::format("order {}: empresa não resolvida (external_id={})", num,
                                                    quoted(o.CompanyExternalID)));
  const std::int64_t empresaID = **empresa;

  std::int64_t tipoMov = 0;
  if (o.Movement && o.Movement->ErpID && *o.Movement->ErpID > 0) {
    tipoMov = *o.Movement->ErpID;
  } else {
    auto t = tx.resolveTipoMovimentacaoVendaID(empresaID);
    if (!t) return fail(t.error());
    if (!*t)
      return refused("MOVEMENT_TYPE_NOT_CONFIGURED",
                     fmt::format("order {}: empresa {} sem configuracao 'tipo_movimentacao_venda_id' (cadastrar a "
                                 "chave na tabela configuracao do NorvixERP)",
                                 num, empresaID));
    tipoMov = **t;
  }

  std::optional<std::int64_t> plano;
  if (!o.PaymentPlanExternalID.empty()) {
    auto p = tx.lookupIDByCodigoGeral("plano_pagamento", o.PaymentPlanExternalID);
    if (!p) return fail(p.error());
    if (!*p)
      return refused("PAYMENT_PLAN_NOT_FOUND", fmt::format("order {}: plano_pagamento codigo_geral={} não existe", num,
                                                           o.PaymentPlanExternalID));
    plano = *p;
  }

  std::optional<std::int64_t> tabela;
  if (!o.PriceTableExternalID.empty()) {
    auto t = tx.lookupIDByCodigoGeral("tabela_preco", o.PriceTableExternalID);
    if (!t) return fail(t.error());
    if (!*t)
      return refused("PRICE_TABLE_NOT_FOUND", fmt::format("order {}: tabela_preco codigo_geral={} não existe no "
                                                          "NorvixERP",
                                                          num, o.PriceTableExternalID));
    tabela = *t;
  }

  std::vector<ItemFK> fks;
  fks.reserve(o.Items.size());
  for (std::size_t i = 0; i < o.Items.size(); ++i) {
    const Item& it = o.Items[i];
    const std::size_t pos = i + 1;
    if (it.ProductExternalID.empty())
      return refused("PRODUCT_NOT_LINKED", fmt::format("order {} item {}: produto sem external_id", num, pos));
    auto fk = tx.lookupProdutoIDAndUnidade(it.ProductExternalID);
    if (!fk) return fail(fk.error());
    if (!*fk)
      return refused("PRODUCT_NOT_FOUND", fmt::format("order {} item {}: produto codigo_geral={} não existe", num, pos,
                                                      it.ProductExternalID));
    ItemFK line = **fk;
    line.EmpresaEstoqueOrigemID = empresaID;
    if (!it.SourceCompanyExternalID.empty()) {
      auto src = tx.lookupIDByCodigoGeral("empresa", it.SourceCompanyExternalID);
      if (!src) return fail(src.error());
      if (!*src)
        return refused("SOURCE_COMPANY_NOT_FOUND",
                       fmt::format("order {} item {}: empresa de origem codigo_geral={} não existe", num, pos,
                                   it.SourceCompanyExternalID));
      line.EmpresaEstoqueOrigemID = *src;
    }
    fks.push_back(line);
  }

  std::vector<std::int64_t> titulos;
  bool aPrazo = false;
  for (std::size_t i = 0; i < o.Titles.size(); ++i) {
    const Title& t = o.Titles[i];
    const std::size_t pos = i + 1;
    if (t.PaymentTitleExternalID.empty())
      return refused("PAYMENT_TITLE_NOT_LINKED", fmt::format("order {} parcela {}: título sem external_id", num, pos));
    auto tid = tx.lookupIDByCodigoGeral("titulo", t.PaymentTitleExternalID);
    if (!tid) return fail(tid.error());
    if (!*tid)
      return refused("PAYMENT_TITLE_NOT_FOUND", fmt::format("order {} parcela {}: titulo codigo_geral={} não existe",
                                                            num, pos, t.PaymentTitleExternalID));
    auto tipo = tx.tipoRecebimento(**tid);
    if (!tipo) return fail(tipo.error());
    if (*tipo == "APrazo") aPrazo = true;
    titulos.push_back(**tid);
  }

  const AccountZone zone = resolveTimezone(o.AccountTimezone, opts_.locateZone);
  const SysTime emissao = !o.IssuedAt.isZero()    ? o.IssuedAt.time()
                          : !o.CreatedAt.isZero() ? o.CreatedAt.time()
                                                  : opts_.now();
  const SysTime faturamento = !o.InvoicedAt.isZero() ? o.InvoicedAt.time() : emissao;
  const std::string dataEmissao = zone.dateText(emissao), horaEmissao = zone.timeText(emissao);
  const std::string_view tipoRecebimento = aPrazo ? std::string_view("APrazo") : std::string_view("AVista");

  std::string pagamento = trim(o.PaymentMethod);
  if (pagamento.empty() && o.Movement && !o.Movement->Name.empty()) pagamento = o.Movement->Name;
  double somaTitulos = 0;
  for (const auto& t : o.Titles) somaTitulos += t.Amount;
  const double percDesconto = o.ProductsAmount > 0 ? o.DiscountAmount / o.ProductsAmount * 100 : 0;
  std::string fantasia = trim(o.Client.TradeName);
  if (fantasia.empty()) fantasia = o.Client.Name;

  auto cidade = tx.deliveryCity(o.Delivery);
  if (!cidade) return fail(cidade.error());

  const Args header = {o.SyncID,
                       empresaID,
                       **cliente,
                       vendedor,
                       vendedor,
                       dataEmissao,
                       horaEmissao,
                       zone.dateText(faturamento),
                       zone.timeText(faturamento),
                       o.GrossAmount != 0 ? o.GrossAmount : o.TotalAmount,
                       o.NetAmount != 0 ? o.NetAmount : o.TotalAmount,
                       o.PaidAmount,
                       somaTitulos,
                       o.ProductsAmount,
                       o.ItemsDiscount,
                       o.SurchargeAmount,
                       o.DiscountAmount,
                       percDesconto,
                       idOrNull(plano),
                       pagamento,
                       o.Notes,
                       std::string("Confirmado"),
                       o.Client.Name,
                       fantasia,
                       o.Client.Document,
                       std::string("VendaExterna"),
                       tipoMov,
                       o.IcmsStTotal,
                       idOrNull(tabela),
                       std::string(tipoRecebimento),
                       textOrNull(o.Delivery.Street),
                       textOrNull(o.Delivery.Number),
                       textOrNull(o.Delivery.Complement),
                       textOrNull(o.Delivery.Neighborhood),
                       textOrNull(o.Delivery.State),
                       idOrNull(*cidade),
                       textOrNull(o.Delivery.Phone),
                       o.FreightAmount};
  auto ins = tx.exec(kInsertOrcamento, header);
  if (!ins) return fail(technical("insert orcamento", ins.error()));
  const std::int64_t orcamentoID = ins->lastInsertId;
  if (orcamentoID <= 0) return fail(errorf("orcamento LastInsertId: id inválido {}", orcamentoID));

  for (std::size_t i = 0; i < o.Items.size(); ++i) {
    const Item& it = o.Items[i];
    const ItemFK& fk = fks[i];
    std::string tipoPreco = trim(it.TipoPreco);
    if (tipoPreco.empty()) tipoPreco.push_back('V');
    const Args line = {impl_->newUUID(),
                       orcamentoID,
                       static_cast<std::int64_t>(i + 1),
                       fk.ProdutoID,
                       trim(it.ProductName),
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
                       vendedor,
                       dataEmissao,
                       horaEmissao,
                       idOrNull(fk.EmpresaEstoqueOrigemID),
                       std::monostate{},
                       it.IcmsStAmount,
                       it.CommissionPercent,
                       it.ProductCommissionPercent};
    auto r = tx.exec(kInsertItem, line);
    if (!r) return fail(technical(fmt::format("insert orcamento_item[{}]", i + 1), r.error()));
  }

  for (std::size_t i = 0; i < o.Items.size(); ++i) {
    const Item& it = o.Items[i];
    if (!(it.Quantity > 0)) continue;
    auto r = tx.exec(kReserveStock, {it.Quantity, fks[i].ProdutoID});
    if (!r)
      return fail(technical(fmt::format("update produto.estoque_reservado[{}] (produto_id={}, qtd={})", i + 1,
                                        fks[i].ProdutoID, it.Quantity),
                            r.error()));
  }

  for (std::size_t i = 0; i < o.Titles.size(); ++i) {
    const Title& t = o.Titles[i];
    const Args pag = {impl_->newUUID(), orcamentoID,      static_cast<std::int64_t>(i + 1), dueDateText(t.DueDate),
                      t.Amount,         t.Amount,         titulos[i],                       vendedor};
    auto r = tx.exec(kInsertPag, pag);
    if (!r) return fail(technical(fmt::format("insert orcamento_pag[{}]", i + 1), r.error()));
  }

  ++statements_;
  if (auto ok = rawTx.commit(); !ok) return fail(technical("commit", ok.error()));

  ErpOrderResult r;
  r.Status = std::string(kStatusProcessando);
  r.ErpOrderID = orcamentoID;
  return r;
}

}  // namespace livanto::inbound
