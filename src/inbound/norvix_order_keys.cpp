/*
 * Turns the codes of one order into the ERP ids its rows need, or into the first refusal that
 * stops it. contentRefusal judges the order alone, before the ERP is touched; resolveOrderKeys
 * then works inside the order's transaction, filling one NorvixOrderKeys from header to items to
 * titles to city. Each step ends in one of three ways: an error for a technical failure, a filled
 * optional for a refusal, an empty optional to go on. Keys found before a refusal stay in the
 * struct, so it is complete only after an empty optional.
 */
#include "inbound/norvix_order_keys.h"

#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "inbound/norvix_header_answers.h"

namespace livanto::inbound {
namespace {

// A refusal travels as a successful Result, so InsertOrder neither repeats the order nor forgets
// its last good round with the ERP.
ErpOrderResult refused(std::string code, std::string msg) {
  ErpOrderResult r;
  r.Status = std::string(kStatusErroErp);
  r.ErrorCode = std::move(code);
  r.ErrorMsg = std::move(msg);
  return r;
}

// Each lookup answered from `pre` when the header's lookups were read together,
// else asked alone.
Refusal resolveHeaderKeys(NorvixOrderTx& tx, const Order& o, NorvixOrderKeys& keys, const NorvixHeaderAnswers* pre) {
  using Id = Result<std::optional<std::int64_t>>;
  const std::string& num = o.OrderNumber;
  // Id gives both branches one type. An empty optional in `pre` is already the answer "no row" and
  // leads to the refusal, not to a second lookup.
  auto cliente = pre ? Id(pre->cliente) : tx.lookupIDByCodigoGeral("pessoa", o.Client.ExternalID);
  if (!cliente) return fail(cliente.error());
  if (!*cliente)
    return refused("CLIENT_NOT_FOUND", fmt::format("order {}: pessoa codigo_geral={} não existe no NorvixERP", num,
                                                   o.Client.ExternalID));
  keys.cliente = **cliente;

  // Without a company code the combined read takes the first active company, so an empty code
  // alone does not refuse the order.
  auto empresa = pre ? Id(pre->empresa) : tx.resolveEmpresaID(o.CompanyExternalID);
  if (!empresa) return fail(empresa.error());
  if (!*empresa)
    return refused("COMPANY_NOT_FOUND", fmt::format("order {}: empresa não resolvida (external_id={})", num,
                                                    quoteText(o.CompanyExternalID)));
  keys.empresa = **empresa;

  // A movement id above 0 is taken as it stands, with no lookup: 12 is used, while 0, a negative
  // or a missing one goes to the company's configuration. The same test decided what the combined
  // read asked, so the two must agree.
  if (!NorvixHeaderAnswers::needsConfiguredMovement(o)) {
    keys.tipoMov = *o.Movement->ErpID;
  } else {
    // The lookup alone needs keys.empresa, so the company has to be resolved before this point.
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

  // The plan is optional: an empty code leaves the key untouched, but a code that is given and
  // unknown refuses the order. The price table below follows the same rule.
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
Refusal resolveItemKeys(NorvixOrderTx& tx, const Order& o, NorvixOrderKeys& keys, const NorvixHeaderAnswers* pre) {
  const std::string& num = o.OrderNumber;
  auto found = tx.produtosByCode(NorvixOrderTx::distinctCodes(o.Items, [](const Item& it) -> const std::string& {
    return it.ProductExternalID;
  }));
  if (!found) return fail(found.error());
  std::map<std::string, std::int64_t> sources;  // stock companies by code, each looked up once
  keys.items.reserve(o.Items.size());
  // The first failing item decides the answer: if item 1 names an unknown stock company and item 2
  // has no product code, the refusal is SOURCE_COMPANY_NOT_FOUND for item 1.
  for (std::size_t i = 0; i < o.Items.size(); ++i) {
    const Item& it = o.Items[i];
    const std::size_t pos = i + 1;
    if (it.ProductExternalID.empty())
      return refused("PRODUCT_NOT_LINKED", fmt::format("order {} item {}: produto sem external_id", num, pos));
    auto known = found->find(it.ProductExternalID);
    // A code missing from the joint answer is not refused yet; the lookup alone decides. Its
    // result joins the map, so a later item with the same code asks nothing.
    if (known == found->end()) {
      auto fk = tx.lookupProdutoIDAndUnidade(it.ProductExternalID);
      if (!fk) return fail(fk.error());
      if (!*fk)
        return refused("PRODUCT_NOT_FOUND", fmt::format("order {} item {}: produto codigo_geral={} não existe", num,
                                                        pos, it.ProductExternalID));
      known = found->emplace(it.ProductExternalID, **fk).first;
    }
    // A copy, because two items may share a product but draw on different stock companies; the map
    // entry must keep no item's company.
    ItemFK line = known->second;
    line.EmpresaEstoqueOrigemID = keys.empresa;
    if (const std::string& code = it.SourceCompanyExternalID; !code.empty()) {
      auto src = sources.find(code);
      if (src == sources.end()) {
        // Two kinds of empty: a null pointer means the code was not asked and is looked up now,
        // while an empty optional behind the pointer means it was asked and has no row.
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
    // One entry per item in the order's own sequence, repeated products included, so keys.items[i]
    // belongs to o.Items[i].
    keys.items.push_back(line);
  }
  return std::nullopt;
}

// Takes no combined answers, since that read does not cover titles. An order without titles passes
// with no title keys.
Refusal resolveTitleKeys(NorvixOrderTx& tx, const Order& o, NorvixOrderKeys& keys) {
  const std::string& num = o.OrderNumber;
  auto found = tx.titulosByCode(NorvixOrderTx::distinctCodes(o.Titles, [](const Title& t) -> const std::string& {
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
      // The lookup alone gives only the id, so the receipt type is fetched separately before the
      // entry can join the map.
      auto tipo = tx.tipoRecebimento(**tid);
      if (!tipo) return fail(tipo.error());
      known = found->emplace(t.PaymentTitleExternalID, TitleFK{**tid, *tipo}).first;
    }
    keys.titles.push_back(known->second);
  }
  return std::nullopt;
}

}  // namespace

// The order of the checks picks the code: an order with neither a client code nor items answers
// CLIENT_NOT_LINKED. A seller id of 0 counts as missing.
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

// Every key of the order, in the order the refusals are checked.
Refusal resolveOrderKeys(NorvixOrderTx& tx, const Order& o, NorvixOrderKeys& keys) {
  auto pre = NorvixHeaderAnswers::read(tx, o);
  if (!pre) return fail(pre.error());
  // Null when the combined read gave no usable row; every step then asks its lookups one by one.
  const NorvixHeaderAnswers* answers = *pre ? &**pre : nullptr;
  // The header goes first because items without a stock company of their own take keys.empresa.
  for (auto step : {resolveHeaderKeys, resolveItemKeys}) {
    auto r = step(tx, o, keys, answers);
    if (!r || *r) return r;
  }
  if (auto r = resolveTitleKeys(tx, o, keys); !r || *r) return r;
  if (answers) {
    // The city found by code wins over the one found by name; if the code has no row and the name
    // gives 77, the key is 77. With neither, the key stays empty and the order is not refused.
    keys.cidade = answers->cidadeByCode ? answers->cidadeByCode : answers->cidadeByName;
    return std::nullopt;
  }
  auto cidade = tx.deliveryCity(o.Delivery);
  if (!cidade) return fail(cidade.error());
  keys.cidade = *cidade;
  return std::nullopt;
}

}  // namespace livanto::inbound
