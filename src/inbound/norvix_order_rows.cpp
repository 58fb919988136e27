/*
 * Builds the arguments of an order's header, items, stock reservation and instalments and runs
 * them through the order's transaction. write() inserts the header first and hands its generated
 * id to the later steps, which pair the order's items and titles with their resolved keys by
 * index. Those steps share batchOrEach, which tries one statement for the whole step and falls
 * back to single rows. Nothing here commits or rolls back, so after an error the rows of earlier
 * steps may still be in the transaction until the caller ends it.
 */
#include "inbound/norvix_order_rows.h"

#include <charconv>
#include <map>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/text.h"

namespace livanto::inbound {
namespace {

using erp::Arg;
using erp::Args;
using erp::textOrNull;

// An absent key is bound as NULL through monostate, not as 0, which would read as a reference to a
// row with id 0.
Arg idOrNull(const std::optional<std::int64_t>& v) {
  if (!v) return std::monostate{};
  return *v;
}

// Accepts exactly ten characters shaped as 2024-02-29, and then only if the day exists in the
// calendar.
bool validDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  auto num = [](std::string_view p, int& out) {
    // The digits are checked first because from_chars takes a leading minus and stops quietly at
    // the first other character: "1x" would otherwise pass as 1.
    for (char c : p)
      if (c < '0' || c > '9') return false;
    return std::from_chars(p.data(), p.data() + p.size(), out).ec == std::errc{};
  };
  if (!num(s.substr(0, 4), y) || !num(s.substr(5, 2), m) || !num(s.substr(8, 2), d)) return false;
  // ok() refuses what the digits alone let through, such as month 13 or 2024-02-30.
  return date::year_month_day{date::year{y}, date::month{static_cast<unsigned>(m)}, date::day{static_cast<unsigned>(d)}}
      .ok();
}

// "(?, ?), (?, ?)": `rows` rows of `cols` arguments, for a multi-row INSERT.
std::string tuples(std::size_t cols, std::size_t rows) {
  const std::string one = "(" + NorvixOrderTx::marks(cols) + ")";
  std::string out;
  for (std::size_t i = 0; i < rows; ++i) out += (i ? ", " : "") + one;
  return out;
}

// Writes the rows of one step (items, stock, instalments) in one statement,
// `batch`. When it fails, the server has undone that statement alone; while the
// order's header still stands the rows are written again one at a time with
// `one(k)`, so a refused row is named (`context(k)`) as it always was, and a
// passing fault (a lock wait) leaves the order written all the same. When the
// transaction itself is gone, the failure is reported on the first row.
Result<> batchOrEach(NorvixOrderTx& tx, std::int64_t orcamentoID, std::size_t rows,
                     const std::function<Result<erp::ExecResult>()>& batch,
                     const std::function<Result<erp::ExecResult>(std::size_t)>& one,
                     const std::function<std::string(std::size_t)>& context) {
  // A step without rows must end here: the batch text built for it would be an incomplete
  // statement.
  if (rows == 0) return {};
  auto all = batch();
  if (all) return {};
  // The unreachable case is tested first, so no further query is sent over a lost connection. If
  // the header is gone, the rows must not be retried, since they would refer to an id that was
  // undone with the transaction.
  if (all.error().is(kErrErpUnreachable) || !tx.headerStands(orcamentoID))
    return fail(wrap(context(0), all.error()));
  // Stops at the first row refused; the rows written before it stay in the transaction. When every
  // row goes in, the error of the batch is dropped and the step counts as done.
  for (std::size_t k = 0; k < rows; ++k) {
    if (auto r = one(k); !r) return fail(wrap(context(k), r.error()));
  }
  return {};
}

// The columns are matched by position with the argument list in insertHeader, 38 of each, so a
// column added or moved here needs the same change there.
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
// Must equal both the columns named above and the values insertItems pushes per line, because
// tuples() makes its marks from this number.
constexpr std::size_t kItemColumns = 26;

constexpr std::string_view kInsertPagHead =
    "INSERT INTO orcamento_pag (codigo_geral, orcamento_id, sequencia, vencimento, valor_pago, valor_informado,"
    " titulo_id, funcionario_id) VALUES ";
// Same rule as kItemColumns, for the values pushed in insertTitles.
constexpr std::size_t kPagColumns = 8;

// The form for a single item, used when the combined update fails. COALESCE matters because NULL
// plus a quantity is NULL, and the reservation would be lost.
constexpr std::string_view kReserveStock =
    "UPDATE produto SET estoque_reservado = COALESCE(estoque_reservado, 0) + ? WHERE id = ?";

}  // namespace

// Date and time of day are both taken from one instant, so they agree after the shift to the
// account's zone: 01:00 UTC in a zone three hours behind is written as 22:00 of the day before.
// The clock is read only when the order has neither an issue nor a creation time.
OrderDates orderDates(const Order& o, const ZoneLocator& locate, const std::function<SysTime()>& now) {
  const AccountZone zone = resolveTimezone(o.AccountTimezone, locate);
  const SysTime emissao = !o.IssuedAt.isZero()    ? o.IssuedAt.time()
                          : !o.CreatedAt.isZero() ? o.CreatedAt.time()
                                                  : now();
  const SysTime faturamento = !o.InvoicedAt.isZero() ? o.InvoicedAt.time() : emissao;
  return {zone.dateText(emissao), zone.timeText(emissao), zone.dateText(faturamento), zone.timeText(faturamento)};
}

// "2024-03-15T00:00:00" gives "2024-03-15", while "15/03/2024" and "2024-02-30" come back
// unchanged. The length test comes first so that substr has ten characters to take.
std::string dueDateText(const std::string& dueDate) {
  if (dueDate.size() >= 10 && validDate(std::string_view(dueDate).substr(0, 10))) return dueDate.substr(0, 10);
  return dueDate;
}

// Works on its own copy, so the caller's order keeps its full texts. The returned order is the one
// to give to NorvixOrderRows, which does no fitting itself.
Order fittedOrderTexts(Order o, TextFitter& fitter) {
  auto header = [&](std::string_view column, std::string& text) { fitter.fit("orcamento", column, text); };
  header("plano_pagamento", o.PaymentMethod);
  // Fitted to the same column as the payment method, because insertHeader writes this name there
  // when the method is blank.
  if (o.Movement) header("plano_pagamento", o.Movement->Name);
  header("observacoes", o.Notes);
  header("cliente_nome", o.Client.Name);
  header("cliente_fantasia", o.Client.TradeName);
  header("cliente_cnpj_cpf", o.Client.Document);
  header("entrega_logradouro", o.Delivery.Street);
  header("entrega_numero", o.Delivery.Number);
  header("entrega_complemento", o.Delivery.Complement);
  header("entrega_bairro", o.Delivery.Neighborhood);
  header("entrega_uf", o.Delivery.State);
  header("entrega_telefone_cliente", o.Delivery.Phone);
  for (Item& it : o.Items) {
    fitter.fit("orcamento_item", "descricao", it.ProductName);
    fitter.fit("orcamento_item", "tipo_preco", it.TipoPreco);
  }
  return o;
}

// The transaction, order, keys and dates are held by reference, so they must outlive this object;
// a temporary passed for any of them would dangle. Only the UUID maker is kept by value.
NorvixOrderRows::NorvixOrderRows(NorvixOrderTx& tx, const Order& o, const NorvixOrderKeys& keys,
                                 const OrderDates& dates, std::function<std::string()> newUUID)
    : tx_(tx), o_(o), k_(keys), d_(dates), newUUID_(std::move(newUUID)) {}

// The header has to come first, since the other steps need its id both for their rows and for the
// check that the header still stands. The first failing step ends the run, and the steps after it
// are not tried.
Result<std::int64_t> NorvixOrderRows::write() {
  auto id = insertHeader();
  if (!id) return fail(id.error());
  if (auto r = insertItems(*id); !r) return fail(r.error());
  if (auto r = reserveStock(*id); !r) return fail(r.error());
  if (auto r = insertTitles(*id); !r) return fail(r.error());
  return *id;
}

Result<std::int64_t> NorvixOrderRows::insertHeader() {
  bool aPrazo = false;
  // One title of type "APrazo" is enough to mark the whole order so; an order without titles is
  // written as "AVista".
  for (const auto& t : k_.titles) aPrazo = aPrazo || t.TipoRecebimento == "APrazo";
  std::string pagamento(trimBlanks(o_.PaymentMethod));
  if (pagamento.empty() && o_.Movement && !o_.Movement->Name.empty()) pagamento = o_.Movement->Name;
  double somaTitulos = 0;
  // The sum of the titles goes to valor_informado, separately from the order's own PaidAmount in
  // valor_pago.
  for (const auto& t : o_.Titles) somaTitulos += t.Amount;
  // A discount of 10 on products of 200 gives 5 percent. The test keeps a products amount of zero
  // from being a divisor.
  const double percDesconto = o_.ProductsAmount > 0 ? o_.DiscountAmount / o_.ProductsAmount * 100 : 0;
  std::string fantasia(trimBlanks(o_.Client.TradeName));
  if (fantasia.empty()) fantasia = o_.Client.Name;
  // Read without a test here and in the item and title steps, so the seller's id must be set
  // before write() is called.
  const std::int64_t vendedor = *o_.Seller.PessoaID;

  // The order of these values is that of the columns in kInsertOrcamento. A gross or net amount of
  // zero is taken as not given, and TotalAmount is written in its place.
  const Args header = {o_.SyncID,
                       k_.empresa,
                       k_.cliente,
                       vendedor,
                       vendedor,
                       d_.dataEmissao,
                       d_.horaEmissao,
                       d_.dataFaturamento,
                       d_.horaFaturamento,
                       o_.GrossAmount != 0 ? o_.GrossAmount : o_.TotalAmount,
                       o_.NetAmount != 0 ? o_.NetAmount : o_.TotalAmount,
                       o_.PaidAmount,
                       somaTitulos,
                       o_.ProductsAmount,
                       o_.ItemsDiscount,
                       o_.SurchargeAmount,
                       o_.DiscountAmount,
                       percDesconto,
                       idOrNull(k_.plano),
                       pagamento,
                       o_.Notes,
                       std::string("Confirmado"),
                       o_.Client.Name,
                       fantasia,
                       o_.Client.Document,
                       std::string("VendaExterna"),
                       k_.tipoMov,
                       o_.IcmsStTotal,
                       idOrNull(k_.tabela),
                       std::string(aPrazo ? "APrazo" : "AVista"),
                       textOrNull(o_.Delivery.Street),
                       textOrNull(o_.Delivery.Number),
                       textOrNull(o_.Delivery.Complement),
                       textOrNull(o_.Delivery.Neighborhood),
                       textOrNull(o_.Delivery.State),
                       idOrNull(k_.cidade),
                       textOrNull(o_.Delivery.Phone),
                       o_.FreightAmount};
  auto ins = tx_.exec(kInsertOrcamento, header);
  if (!ins) return fail(wrap("insert orcamento", ins.error()));
  // Every later row stores this id, so an insert that reports none is treated as a failure.
  if (ins->lastInsertId <= 0) return fail(errorf("orcamento LastInsertId: id inválido {}", ins->lastInsertId));
  return ins->lastInsertId;
}

// Rows of one table in one multi-row INSERT; `head` is the INSERT up to VALUES.
Result<> NorvixOrderRows::insertRows(std::int64_t orcamentoID, std::string_view head, std::size_t cols,
                                     const std::vector<Args>& rows, std::string_view table) {
  Args all;
  // Lays the rows end to end in the order of the marks: three item lines of 26 values become 78
  // arguments.
  for (const auto& r : rows) all.insert(all.end(), r.begin(), r.end());
  const std::string batch = std::string(head) + tuples(cols, rows.size());
  const std::string one = std::string(head) + tuples(cols, 1);
  // The rows, with their UUIDs, are made before the first attempt, so a retry writes the same
  // codigo_geral values. Rows are named from 1, as sequencia is: the third line is
  // orcamento_item[3].
  return batchOrEach(
      tx_, orcamentoID, rows.size(), [&] { return tx_.exec(batch, all); },
      [&](std::size_t k) { return tx_.exec(one, rows[k]); },
      [&](std::size_t k) { return fmt::format("insert {}[{}]", table, k + 1); });
}

Result<> NorvixOrderRows::insertItems(std::int64_t orcamentoID) {
  std::vector<Args> lines;
  for (std::size_t i = 0; i < o_.Items.size(); ++i) {
    const Item& it = o_.Items[i];
    // Relies on the keys holding one entry per item in the same order; a shorter list would be
    // read past its end.
    const ItemFK& fk = k_.items[i];
    std::string tipoPreco(trimBlanks(it.TipoPreco));
    if (tipoPreco.empty()) tipoPreco.push_back('V');
    // Some values fill two columns: the quantity is also the reserved quantity, and the cost price
    // is also the purchase price. With UnitPrice 9.5 and UnitPriceOriginal 0, preco_venda is 9.5
    // too.
    lines.push_back({newUUID_(),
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
                     *o_.Seller.PessoaID,
                     d_.dataEmissao,
                     d_.horaEmissao,
                     idOrNull(fk.EmpresaEstoqueOrigemID),
                     std::monostate{},
                     it.IcmsStAmount,
                     it.CommissionPercent,
                     it.ProductCommissionPercent});
  }
  return insertRows(orcamentoID, kInsertItemHead, kItemColumns, lines, "orcamento_item");
}

// Raises the reserved stock of every product by the quantities of its items
// (those with a quantity above zero), all products in one statement.
Result<> NorvixOrderRows::reserveStock(std::int64_t orcamentoID) {
  std::vector<std::size_t> reserving;  // the items that reserve, by index
  std::map<std::int64_t, double> byProduct;
  for (std::size_t i = 0; i < o_.Items.size(); ++i) {
    // Written as a negated comparison so that a quantity that is not a number is skipped as well.
    if (!(o_.Items[i].Quantity > 0)) continue;
    reserving.push_back(i);
    // Items of the same product are summed, because CASE stops at its first matching WHEN:
    // quantities 2 and 3 of product 7 must become one entry of 5, or the 3 would be lost.
    byProduct[k_.items[i].ProdutoID] += o_.Items[i].Quantity;
  }
  Args args;
  std::string cases;
  for (const auto& [id, qty] : byProduct) {
    cases += " WHEN ? THEN ?";
    args.insert(args.end(), {id, qty});
  }
  // The ids follow all the CASE pairs, as the marks do in the text. For product 7 with 5 and
  // product 9 with 1 the arguments are 7, 5, 9, 1, 7, 9.
  for (const auto& [id, _] : byProduct) args.emplace_back(id);
  // The WHERE list must name the same products as the CASE: a product without a WHEN would get
  // NULL from it, and its reserved stock would become NULL.
  const std::string batch =
      fmt::format("UPDATE produto SET estoque_reservado = COALESCE(estoque_reservado, 0) + CASE id{} END"
                  " WHERE id IN ({})",
                  cases, NorvixOrderTx::marks(byProduct.size()));
  // Counts items, not products, so the retry adds item by item; two items of one product then take
  // two updates that reach the same sum.
  return batchOrEach(
      tx_, orcamentoID, reserving.size(), [&] { return tx_.exec(batch, args); },
      [&](std::size_t n) {
        const std::size_t i = reserving[n];
        return tx_.exec(kReserveStock, {o_.Items[i].Quantity, k_.items[i].ProdutoID});
      },
      [&](std::size_t n) {
        // n runs over the reserving items alone and is turned back into the item's place in the
        // order: with quantities 0 and 4, n = 0 is reported as item 2.
        const std::size_t i = reserving[n];
        return fmt::format("update produto.estoque_reservado[{}] (produto_id={}, qtd={})", i + 1, k_.items[i].ProdutoID,
                           o_.Items[i].Quantity);
      });
}

Result<> NorvixOrderRows::insertTitles(std::int64_t orcamentoID) {
  std::vector<Args> rows;
  for (std::size_t i = 0; i < o_.Titles.size(); ++i) {
    const Title& t = o_.Titles[i];
    // The title's amount fills both valor_pago and valor_informado, and its key is found by index
    // as for the items. An order without titles leaves the list empty, and insertRows then writes
    // nothing.
    rows.push_back({newUUID_(), orcamentoID, static_cast<std::int64_t>(i + 1), dueDateText(t.DueDate), t.Amount,
                    t.Amount, k_.titles[i].TituloID, *o_.Seller.PessoaID});
  }
  return insertRows(orcamentoID, kInsertPagHead, kPagColumns, rows, "orcamento_pag");
}

}  // namespace livanto::inbound
