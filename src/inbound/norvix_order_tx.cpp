/*
 * Runs one order's statements on its open transaction and turns their answers into ids, product
 * keys and title keys. Lookups and writes go through row(), query() or exec(), which share the
 * caller's counter. The combined lookups ask for many codes at once and use byPosition to tie each
 * returned row to the code that was asked, while the single ones read one row. Errors are passed
 * up with the lookup's name, apart from headerStands, which answers false.
 */
#include "inbound/norvix_order_tx.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace livanto::inbound {
namespace {

using erp::Args;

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
    // A NULL, zero or out-of-range position ties the row to no code, so it is skipped; FIELD gives
    // 0 when nothing in its list matches.
    if (!*pos || **pos < 1 || static_cast<std::size_t>(**pos) > codes.size()) continue;
    // The key is the code as it was asked, not as the row stores it, so the caller finds it with
    // its own text. With codes A1 and B7, position 2 means B7.
    const std::string& code = codes[static_cast<std::size_t>(**pos - 1)];
    if (out.contains(code)) continue;  // rows come by id: the lowest id of a code wins
    auto v = scan(r);
    if (!v) return fail(v.error());
    out.emplace(code, std::move(*v));
  }
  // next() also returns false when reading breaks off; without this check a half-read answer would
  // look like codes that do not exist.
  if (auto e = rows.err(); !e) return fail(e.error());
  return out;
}

// Shared by the single and the combined lookup, so both queries must select id and unidade_id as
// their first two columns. A NULL unit stays empty, and the stock company is left unset.
Result<ItemFK> produto(const erp::Row& r) {
  auto pid = r.i64(0);
  if (!pid) return fail(pid.error());
  auto un = r.i64(1);
  if (!un) return fail(un.error());
  ItemFK fk;
  fk.ProdutoID = pid->value_or(0);
  fk.UnidadeID = *un;
  return fk;
}

// The codes twice: once for FIELD, once for IN.
Args twice(const std::vector<std::string>& codes) {
  Args args;
  // The whole list is repeated, not each code: A, B becomes A, B, A, B, which fits the marks of
  // FIELD followed by those of IN.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : codes) args.emplace_back(c);
  return args;
}

}  // namespace

std::string NorvixOrderTx::marks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// A table name cannot be bound as an argument and goes into the text as it is, so it must come
// from a fixed set and not from order data.
std::string NorvixOrderTx::idByCodeSQL(std::string_view table) {
  return fmt::format("SELECT id FROM {} WHERE codigo_geral = ? LIMIT 1", table);
}

Result<std::optional<erp::Row>> NorvixOrderTx::row(std::string_view sql, const Args& args) {
  // Counted before the call, so a statement that fails is counted too.
  ++n_;
  return tx_.queryRow(sql, args);
}

Result<std::unique_ptr<erp::Rows>> NorvixOrderTx::query(std::string_view sql, const Args& args) {
  ++n_;
  return tx_.query(sql, args);
}

Result<erp::ExecResult> NorvixOrderTx::exec(std::string_view sql, const Args& args) {
  ++n_;
  return tx_.exec(sql, args);
}

Result<std::optional<std::int64_t>> NorvixOrderTx::id(std::string_view what, std::string_view sql, const Args& args) {
  auto r = row(sql, args);
  if (!r) return fail(wrap(fmt::format("lookup {}", what), r.error()));
  // No row is an answer and not an error; a row whose id is NULL also ends as an empty optional.
  if (!*r) return std::optional<std::int64_t>{};
  auto v = (*r)->i64(0);
  if (!v) return fail(wrap(fmt::format("lookup {}", what), v.error()));
  return *v;
}

Result<std::optional<std::int64_t>> NorvixOrderTx::lookupIDByCodigoGeral(std::string_view table,
                                                                         const std::string& code) {
  static constexpr std::array<std::string_view, 5> kTables = {"pessoa", "empresa", "plano_pagamento", "tabela_preco",
                                                              "titulo"};
  bool known = false;
  for (auto t : kTables) known = known || t == table;
  // Keeps any other table name out of the SQL text; the refusal comes before a statement is run or
  // counted.
  if (!known) return fail(errorf("lookup {}: tabela não permitida", table));
  return id(table, idByCodeSQL(table), {code});
}

Result<std::optional<ItemFK>> NorvixOrderTx::lookupProdutoIDAndUnidade(const std::string& code) {
  auto r = row("SELECT id, unidade_id FROM produto WHERE codigo_geral = ? LIMIT 1", {code});
  if (!r) return fail(wrap("lookup produto", r.error()));
  if (!*r) return std::optional<ItemFK>{};
  auto fk = produto(**r);
  if (!fk) return fail(wrap("lookup produto", fk.error()));
  return std::optional<ItemFK>(*fk);
}

// FIELD gives the code each row matched, compared as the column compares (its
// collation). A code missing from the answer names no product, or another code of
// the list that the collation takes for the same was matched first.
Result<std::map<std::string, ItemFK>> NorvixOrderTx::produtosByCode(const std::vector<std::string>& codes) {
  // An empty list would make IN () invalid SQL, so it is answered without a statement.
  if (codes.empty()) return std::map<std::string, ItemFK>{};
  // ORDER BY id is needed by byPosition, which keeps the first row it meets for a code. The
  // position is the third column, index 2 below.
  auto rows = query(fmt::format("SELECT id, unidade_id, FIELD(codigo_geral, {0}) FROM produto"
                                " WHERE codigo_geral IN ({0}) ORDER BY id",
                                marks(codes.size())),
                    twice(codes));
  if (!rows) return fail(wrap("lookup produto", rows.error()));
  auto out = byPosition<ItemFK>(**rows, codes, 2, [](const erp::Row& r) { return produto(r); });
  if (!out) return fail(wrap("lookup produto", out.error()));
  return out;
}

Result<std::map<std::string, TitleFK>> NorvixOrderTx::titulosByCode(const std::vector<std::string>& codes) {
  if (codes.empty()) return std::map<std::string, TitleFK>{};
  auto rows = query(fmt::format("SELECT id, tipo_recebimento, FIELD(codigo_geral, {0}) FROM titulo"
                                " WHERE codigo_geral IN ({0}) ORDER BY id",
                                marks(codes.size())),
                    twice(codes));
  if (!rows) return fail(wrap("lookup titulo", rows.error()));
  auto out = byPosition<TitleFK>(**rows, codes, 2, [](const erp::Row& r) -> Result<TitleFK> {
    auto id = r.i64(0);
    if (!id) return fail(id.error());
    // A NULL receipt type becomes an empty text, which insertHeader does not count as "APrazo".
    return TitleFK{id->value_or(0), r.text(1).value_or("")};
  });
  if (!out) return fail(wrap("lookup titulo", out.error()));
  return out;
}

Result<std::optional<std::int64_t>> NorvixOrderTx::resolveEmpresaID(const std::string& code) {
  if (!code.empty()) return lookupIDByCodigoGeral("empresa", code);
  return id("empresa", kFirstActiveCompanySQL, {});
}

Result<std::optional<std::int64_t>> NorvixOrderTx::resolveTipoMovimentacaoVendaID(std::int64_t empresaID) {
  static const std::string sql = fmt::format(fmt::runtime(kConfiguredMovementOf), "?");
  auto r = row(sql, {empresaID});
  if (!r) return fail(wrap("lookup configuracao", r.error()));
  if (!*r) return std::optional<std::int64_t>{};
  // No movement id has been read beforehand on this path, so a usable value is checked by a query.
  return movementFromConfig((*r)->text(0), std::nullopt);
}

Result<std::optional<std::int64_t>> NorvixOrderTx::movementFromConfig(const std::optional<std::string>& valor,
                                                                      std::optional<std::int64_t> found) {
  const std::string value(trimBlanks(valor.value_or("")));
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // The whole trimmed text must be a positive number: " 12 " gives 12, while "12a" stops before
  // its end, "0" and "-3" are not positive, and a number too large for 64 bits sets ec.
  if (value.empty() || ec != std::errc{} || p != value.data() + value.size() || v <= 0)
    return std::optional<std::int64_t>{};
  if (found == v) return std::optional<std::int64_t>(v);
  auto exists = row("SELECT 1 FROM tipo_movimentacao WHERE id = ? LIMIT 1", {v});
  if (!exists) return fail(wrap("lookup tipo_movimentacao", exists.error()));
  if (!*exists) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(v);
}

Result<std::string> NorvixOrderTx::tipoRecebimento(std::int64_t tituloID) {
  auto r = row("SELECT tipo_recebimento FROM titulo WHERE id = ?", {tituloID});
  if (!r) return fail(wrap("lookup titulo.tipo_recebimento", r.error()));
  // A missing row and a NULL type give the same empty text; only a failed query is an error.
  if (!*r) return std::string();
  return (*r)->text(0).value_or("");
}

Result<std::optional<std::int64_t>> NorvixOrderTx::deliveryCity(const DeliveryAddress& d) {
  if (!d.CityExternalID.empty()) {
    auto byCode = id("cidade", idByCodeSQL("cidade"), {d.CityExternalID});
    // Returns both a failure and a city found. Only a code that matched no row goes on to the
    // name, so a broken query is not hidden by a second one.
    if (!byCode || *byCode) return byCode;
  }
  if (trimBlanks(d.City).empty()) return std::optional<std::int64_t>{};
  // The state is passed twice because the query tests it in two places.
  return id("cidade", kCityByNameSQL, {d.City, d.State, d.State});
}

bool NorvixOrderTx::headerStands(std::int64_t orcamentoID) {
  auto r = row("SELECT 1 FROM orcamento WHERE id = ?", {orcamentoID});
  // A failed check counts as no header, so batchOrEach reports the first error instead of retrying
  // on a transaction in doubt.
  return r && *r;
}

}  // namespace livanto::inbound
