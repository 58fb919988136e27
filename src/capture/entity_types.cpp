/*
 * Holds one compile-time table of entity types and derives from it the orders in which other code
 * walks them: tick, operator, initial load and upload. Each ranked order is an array of pointers
 * into the table, built and checked by the compiler, with a parallel array of names. The lookups
 * by name or trigger table scan the same rows, so a new type is added in one place. Everything
 * handed out points to static storage and stays valid for the whole run. The row order matters in
 * itself: it is the tick order and settles which match comes first.
 */
#include "capture/entity_types.h"

#include <algorithm>
#include <iterator>

namespace livanto {
namespace {

using M = PollMode;

// In tick order. The columns: name, ERP table, poll mode, operator rank, load
// step, upload rank, change-trigger tables, drain table.
constexpr EntityType kTypes[] = {
    {"customers", "pessoa", M::CursorDelta, 1, 4, 4, {"pessoa"}, "pessoa"},
    {"products", "produto", M::CursorDelta, 2, 5, 5, {"produto", "produto_estoque_empresa"}, "produto"},
    {"product_groups", "produto_grupo", M::WholeTable, 3, 3, 3, {"produto_grupo"}, "produto_grupo"},
    {"payment_titles", "titulo", M::FullReRead, 6, 7, 7, {"titulo"}, "titulo"},
    {"payment_plans", "plano_pagamento", M::FullReRead, 7, 8, 8, {"plano_pagamento"}, "plano_pagamento"},
    {"payment_plan_titles", "plano_pagamento_titulo", M::FullReRead, 8, 9, 22,
     {"plano_pagamento_titulo"}, "plano_pagamento_titulo"},
    {"mobile_user_groups", "grupo_usuario", M::FullReRead, 9, 10, 9, {"grupo_usuario"}, "grupo_usuario"},
    {"mobile_permissions", "grupo_usuario_permissao", M::FullReRead, 10, 11, 23, {"grupo_usuario_permissao"}, ""},
    {"external_employees", "pessoa", M::CursorDelta, 11, 12, 11, {}, "pessoa"},
    {"movement_types", "tipo_movimentacao", M::FullReRead, 12, 13, 10, {"tipo_movimentacao"}, "tipo_movimentacao"},
    {"companies", "empresa", M::FullReRead, 4, 1, 1, {"empresa"}, "empresa"},
    {"cities", "cidade", M::FullReRead, 5, 2, 2, {"cidade"}, ""},
    {"product_company_stocks", "produto_estoque_empresa", M::CursorDelta, 13, 6, 6, {}, ""},
    {"company_configs", "configuracao", M::FullReRead, 14, 14, 12, {}, ""},
    {"payment_plan_blocks", "pessoa_plano_pagamento_bloqueio", M::FullReRead, 15, 15, 13,
     {}, "pessoa_plano_pagamento_bloqueio"},
    {"title_blocks", "pessoa_titulo_bloqueio", M::FullReRead, 16, 16, 14, {}, "pessoa_titulo_bloqueio"},
    {"accounts_receivable", "receber", M::CursorDelta, 17, 17, 15, {"receber"}, "receber"},
    {"promotions", "promocao", M::FullReRead, 18, 18, 16, {"promocao"}, "promocao"},
    {"promotion_items", "promocao_item", M::FullReRead, 19, 19, 17, {"promocao_item"}, "promocao_item"},
    {"price_tables", "tabela_preco", M::FullReRead, 20, 20, 18, {"tabela_preco"}, "tabela_preco"},
    // Its change poll falls back to its full pull on an ERP without the stamp column.
    {"price_table_items", "tabela_preco_item", M::CursorDelta, 21, 21, 19, {"tabela_preco_item"}, "tabela_preco_item"},
    {"price_table_companies", "tabela_preco_empresa", M::FullReRead, 22, 22, 20,
     {"tabela_preco_empresa"}, "tabela_preco_empresa"},
    {"price_table_payment_plans", "tabela_preco_plano_pagamento", M::FullReRead, 23, 23, 21,
     {"tabela_preco_plano_pagamento"}, "tabela_preco_plano_pagamento"},
    {"tax_rules", "tributo", M::FullReRead, 24, 24, 24, {}, "tributo"},
    {"tax_rule_movements", "tributo_tipo_mov_sai", M::FullReRead, 25, 25, 25, {}, ""},
    // Read by the initial-load run and the change passes only.
    {"orders", "orcamento", M::CursorDelta, 0, 26, 26, {"orcamento", "orcamento_item", "orcamento_pag"}, "orcamento"},
};

constexpr bool noDrainType() {
  for (const auto& e : kTypes)
    if (e.pollMode == M::DeletionDrain) return false;
  return true;
}
static_assert(noDrainType(), "the deletion drain is a step of the tick, not an entity type");

// A rank of 0 keeps a type out of a list. "orders" has operator rank 0, so the operator list has
// 25 places while the table has 26 rows.
template <int EntityType::*Rank>
constexpr std::size_t rankedCount() {
  return static_cast<std::size_t>(std::count_if(std::begin(kTypes), std::end(kTypes), [](const EntityType& e) {
    return e.*Rank > 0;
  }));
}

// The types with a place in one list, by that place; the places must run from 1
// without a gap or a repeat.
template <int EntityType::*Rank>
constexpr auto ranked() {
  // The size is the number of types with a positive rank, which is why one pass over the places
  // finds both mistakes. Ranks 1, 2, 4 give three places and nobody holds place 3; ranks 1, 2, 2
  // give place 2 two holders.
  std::array<const EntityType*, rankedCount<Rank>()> out{};
  for (std::size_t place = 1; place <= out.size(); ++place) {
    std::size_t holders = 0;
    for (const auto& e : kTypes) {
      if (e.*Rank != static_cast<int>(place)) continue;
      out[place - 1] = &e;
      ++holders;
    }
    // The function runs only to initialise constexpr arrays, so reaching this throw stops the
    // build and never happens at run time.
    if (holders != 1) throw "each place of a list is held by exactly one entity type";
  }
  return out;
}

constexpr auto inTableOrder() {
  std::array<const EntityType*, std::size(kTypes)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = &kTypes[i];
  return out;
}

// Keeps the order of its input, so index i in a name array and in its type array is the same
// entity type.
template <std::size_t N>
constexpr std::array<std::string_view, N> namesOf(const std::array<const EntityType*, N>& types) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = types[i]->name;
  return out;
}

constexpr auto kTick = inTableOrder();
constexpr auto kOperator = ranked<&EntityType::operatorRank>();
constexpr auto kInitialLoad = ranked<&EntityType::loadStep>();
constexpr auto kUpload = ranked<&EntityType::uploadRank>();
// Together with the check in ranked(), equal sizes mean that no type has rank 0 in these two
// lists, so each is a full reordering of the table. The operator list is left out because it may
// lack types.
static_assert(kInitialLoad.size() == kTick.size() && kUpload.size() == kTick.size(),
              "every type is a step of the initial load and has its upload place");

constexpr auto kTickNames = namesOf(kTick);
constexpr auto kOperatorNames = namesOf(kOperator);
constexpr auto kInitialLoadNames = namesOf(kInitialLoad);
constexpr auto kUploadNames = namesOf(kUpload);

}  // namespace

// The deletion drain fills a source's entity types from this order and takes at most two per drain
// table: for "pessoa" that is customers, then external_employees.
std::span<const EntityType> entityTypes() { return kTypes; }

// The match is exact, including case. An unknown name gives nullptr, which callers must test; any
// other result points into the static table.
const EntityType* findEntityType(std::string_view name) {
  auto it = std::find_if(std::begin(kTypes), std::end(kTypes), [&](const EntityType& e) { return e.name == name; });
  return it == std::end(kTypes) ? nullptr : &*it;
}

// Tick leaves the switch for the final return, so a value outside the enum also gets the tick
// order instead of an empty span.
std::span<const EntityType* const> entityTypesIn(EntityOrder order) {
  switch (order) {
    case EntityOrder::Operator: return kOperator;
    case EntityOrder::InitialLoad: return kInitialLoad;
    case EntityOrder::Upload: return kUpload;
    case EntityOrder::Tick: break;
  }
  return kTick;
}

std::span<const std::string_view> entityTypeNames(EntityOrder order) {
  switch (order) {
    case EntityOrder::Operator: return kOperatorNames;
    case EntityOrder::InitialLoad: return kInitialLoadNames;
    case EntityOrder::Upload: return kUploadNames;
    case EntityOrder::Tick: break;
  }
  return kTickNames;
}

// Includes "orders", unlike validEntityTypeNames(), which leaves it out because it has no operator
// rank.
std::span<const std::string_view> allEntityTypes() { return kTickNames; }

std::span<const std::string_view> validEntityTypeNames() { return kOperatorNames; }

// True for exactly the names in validEntityTypeNames(). "orders" is found in the table but refused
// for its rank of 0.
bool validEntityTypes(std::string_view name) {
  const EntityType* e = findEntityType(name);
  return e && e->operatorRank > 0;
}

// An empty string stands both for an unknown name and for a type without an operator rank, so
// "orders" gives no table although its row names orcamento. The mapping cannot be reversed:
// customers and external_employees both give pessoa.
std::string getTableNameForEntity(std::string_view entityType) {
  const EntityType* e = findEntityType(entityType);
  return e && e->operatorRank > 0 ? std::string(e->erpTable) : std::string();
}

// A table is answered with the type that lists it as a trigger table, which need not be the type
// read from it: produto_estoque_empresa gives "products", since product_company_stocks lists none.
// A table in no list gives an empty view.
std::string_view entityTypeOfTriggerTable(std::string_view table) {
  for (const auto& e : kTypes)
    if (std::find(e.triggerTables.begin(), e.triggerTables.end(), table) != e.triggerTables.end() && !table.empty())
      return e.name;
  return {};
}

}  // namespace livanto
