// Names of the entity types as the pages show them. The integrations page names
// all 26 outbound types; the queue page has its own shorter labels and offers 20
// of them in its filter, naming the other six as the integrations page does. A
// type neither knows is shown as it comes.

export const INTEGRATION_ENTITY_LABELS: Record<string, string> = {
  companies: 'Empresas',
  cities: 'Cidades',
  product_groups: 'Grupos de Produtos',
  customers: 'Clientes',
  products: 'Produtos',
  product_company_stocks: 'Estoque por Empresa',
  payment_titles: 'Títulos de Pagamento',
  payment_plans: 'Planos de Pagamento',
  payment_plan_titles: 'Vínculos Plano × Título',
  mobile_user_groups: 'Grupos de Usuário Mobile',
  mobile_permissions: 'Permissões Mobile',
  movement_types: 'Tipos de Movimentação',
  external_employees: 'Funcionários (ERP)',
  company_configs: 'Configurações de Empresa',
  payment_plan_blocks: 'Bloqueios de Plano',
  title_blocks: 'Bloqueios de Título',
  accounts_receivable: 'Contas a Receber',
  promotions: 'Promoções',
  promotion_items: 'Itens de Promoção',
  orders: 'Vendas (Norvix)',
  price_tables: 'Tabelas de Preço',
  price_table_items: 'Itens de Tabela de Preço',
  price_table_companies: 'Empresas da Tabela de Preço',
  price_table_payment_plans: 'Planos da Tabela de Preço',
  tax_rules: 'Regras Fiscais',
  tax_rule_movements: 'Movimentações de Regra Fiscal',
};

export function entityLabel(type: string | undefined | null): string {
  const t = typeof type === 'string' ? type : '';
  return Object.hasOwn(INTEGRATION_ENTITY_LABELS, t) ? INTEGRATION_ENTITY_LABELS[t] : t;
}

// The queue page's labels, in the order of its entity filter.
export const QUEUE_ENTITIES: ReadonlyArray<readonly [string, string]> = [
  ['customers', 'Clientes'],
  ['products', 'Produtos'],
  ['product_groups', 'Grupos de produtos'],
  ['product_company_stocks', 'Estoque por empresa'],
  ['orders', 'Vendas'],
  ['payment_titles', 'Títulos de pagamento'],
  ['payment_plans', 'Planos de pagamento'],
  ['payment_plan_titles', 'Plano ↔ título'],
  ['payment_plan_blocks', 'Bloqueios de plano'],
  ['title_blocks', 'Bloqueios de título'],
  ['mobile_user_groups', 'Grupos do mobile'],
  ['mobile_permissions', 'Permissões do mobile'],
  ['external_employees', 'Vendedores (ERP)'],
  ['movement_types', 'Tipos de movimentação'],
  ['companies', 'Empresas'],
  ['cities', 'Cidades'],
  ['company_configs', 'Configurações por empresa'],
  ['accounts_receivable', 'Contas a receber'],
  ['promotions', 'Promoções'],
  ['promotion_items', 'Itens de promoção'],
];

const QUEUE_LABELS: Record<string, string> = Object.fromEntries(QUEUE_ENTITIES);

export function queueEntityLabel(type: string | undefined | null): string {
  const t = typeof type === 'string' ? type : '';
  return Object.hasOwn(QUEUE_LABELS, t) ? QUEUE_LABELS[t] : entityLabel(t);
}
