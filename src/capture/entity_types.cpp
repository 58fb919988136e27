#include "capture/entity_types.h"

#include <algorithm>
#include <array>
#include <utility>

namespace livanto {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kTables{{
    {"customers", "pessoa"},
    {"products", "produto"},
    {"product_groups", "produto_grupo"},
    {"companies", "empresa"},
    {"cities", "cidade"},
    {"payment_titles", "titulo"},
    {"payment_plans", "plano_pagamento"},
    {"payment_plan_titles", "plano_pagamento_titulo"},
    {"mobile_user_groups", "grupo_usuario"},
    {"mobile_permissions", "grupo_usuario_permissao"},
    {"external_employees", "pessoa"},
    {"movement_types", "tipo_movimentacao"},
    {"product_company_stocks", "produto_estoque_empresa"},
    {"company_configs", "configuracao"},
    {"payment_plan_blocks", "pessoa_plano_pagamento_bloqueio"},
    {"title_blocks", "pessoa_titulo_bloqueio"},
    {"accounts_receivable", "receber"},
    {"promotions", "promocao"},
    {"promotion_items", "promocao_item"},
    {"price_tables", "tabela_preco"},
    {"price_table_items", "tabela_preco_item"},
    {"price_table_companies", "tabela_preco_empresa"},
    {"price_table_payment_plans", "tabela_preco_plano_pagamento"},
    {"tax_rules", "tributo"},
    {"tax_rule_movements", "tributo_tipo_mov_sai"},
}};

constexpr std::array<std::string_view, kTables.size()> kNames = [] {
  std::array<std::string_view, kTables.size()> v{};
  for (std::size_t i = 0; i < kTables.size(); ++i) v[i] = kTables[i].first;
  return v;
}();

}  // namespace

std::span<const std::string_view> validEntityTypeNames() { return kNames; }

bool validEntityTypes(std::string_view name) {
  return std::any_of(kTables.begin(), kTables.end(), [&](const auto& e) { return e.first == name; });
}

std::string getTableNameForEntity(std::string_view entityType) {
  for (const auto& [name, table] : kTables)
    if (name == entityType) return std::string(table);
  return {};
}

}  // namespace livanto
