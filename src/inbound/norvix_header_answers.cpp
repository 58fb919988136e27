#include "inbound/norvix_header_answers.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace livanto::inbound {
namespace {

using erp::Args;

// The lookups this order needs beside the customer's and the company's, which
// every order asks.
struct Asked {
  bool configured = false, plano = false, tabela = false, cityByCode = false, cityByName = false;
  std::vector<std::string> sourceCodes;  // the items' distinct stock companies

  explicit Asked(const Order& o)
      : configured(NorvixHeaderAnswers::needsConfiguredMovement(o)),
        plano(!o.PaymentPlanExternalID.empty()),
        tabela(!o.PriceTableExternalID.empty()),
        cityByCode(!o.Delivery.CityExternalID.empty()),
        cityByName(!trimBlanks(o.Delivery.City).empty()),
        sourceCodes(NorvixOrderTx::distinctCodes(
            o.Items, [](const Item& it) -> const std::string& { return it.SourceCompanyExternalID; })) {}
};

// "SELECT (sub), (sub), ..." with the arguments of every subquery in turn.
struct Statement {
  std::string sql = "SELECT ";
  Args args;
  int asked = 0;

  void ask(std::string_view sub, const Args& a) {
    if (asked++ > 0) sql += ", ";
    sql += '(';
    sql += sub;
    sql += ')';
    args.insert(args.end(), a.begin(), a.end());
  }
};

Statement statementFor(const Order& o, const Asked& asked) {
  using Tx = NorvixOrderTx;
  Statement st;
  const bool companyByCode = !o.CompanyExternalID.empty();
  const std::string empresa = companyByCode ? Tx::idByCodeSQL("empresa") : std::string(Tx::kFirstActiveCompanySQL);
  const Args empresaArgs = companyByCode ? Args{o.CompanyExternalID} : Args{};
  st.ask(Tx::idByCodeSQL("pessoa"), {o.Client.ExternalID});
  st.ask(empresa, empresaArgs);
  if (asked.configured) {
    // The company's id comes from its own subquery again, and the value's
    // movement type from the value's subquery: each binds the company's code.
    const std::string valor = fmt::format(fmt::runtime(Tx::kConfiguredMovementOf), "(" + empresa + ")");
    st.ask(valor, empresaArgs);
    st.ask(fmt::format("SELECT id FROM tipo_movimentacao WHERE id = ({}) LIMIT 1", valor), empresaArgs);
  }
  if (asked.plano) st.ask(Tx::idByCodeSQL("plano_pagamento"), {o.PaymentPlanExternalID});
  if (asked.tabela) st.ask(Tx::idByCodeSQL("tabela_preco"), {o.PriceTableExternalID});
  const DeliveryAddress& d = o.Delivery;
  if (asked.cityByCode) st.ask(Tx::idByCodeSQL("cidade"), {d.CityExternalID});
  if (asked.cityByName) st.ask(Tx::kCityByNameSQL, {d.City, d.State, d.State});
  for (const auto& code : asked.sourceCodes) st.ask(Tx::idByCodeSQL("empresa"), {code});
  return st;
}

// The row's columns in the order statementFor asked them; nullopt when one does
// not read as an id.
std::optional<NorvixHeaderAnswers> scan(const erp::Row& row, const Asked& asked) {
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
  NorvixHeaderAnswers a;
  a.cliente = next();
  a.empresa = next();
  if (asked.configured) {
    a.configured = row.text(col++);
    a.movementFound = next();
  }
  if (asked.plano) a.plano = next();
  if (asked.tabela) a.tabela = next();
  if (asked.cityByCode) a.cidadeByCode = next();
  if (asked.cityByName) a.cidadeByName = next();
  for (const auto& code : asked.sourceCodes) a.sources.emplace(code, next());
  if (!readable) return std::nullopt;
  return a;
}

}  // namespace

const std::optional<std::int64_t>* NorvixHeaderAnswers::source(const std::string& code) const {
  auto it = sources.find(code);
  return it == sources.end() ? nullptr : &it->second;
}

bool NorvixHeaderAnswers::needsConfiguredMovement(const Order& o) {
  return !(o.Movement && o.Movement->ErpID && *o.Movement->ErpID > 0);
}

Result<std::optional<NorvixHeaderAnswers>> NorvixHeaderAnswers::read(NorvixOrderTx& tx, const Order& o) {
  const Asked asked(o);
  const Statement st = statementFor(o, asked);
  auto r = tx.row(st.sql, st.args);
  if (!r) {
    // Named as the lookups one by one name it: the customer's comes first.
    if (r.error().is(kErrErpUnreachable) || r.error().is(erp::kErrLockConflict))
      return fail(wrap("lookup pessoa", r.error()));
    return std::optional<NorvixHeaderAnswers>{};
  }
  if (!*r) return std::optional<NorvixHeaderAnswers>{};
  return scan(**r, asked);
}

}  // namespace livanto::inbound
