// The "Filtros" box of the listing pages: entity, integration and status, and
// "Limpar filtros" while any is set.
import { Filter, X } from 'lucide-react';
import type { Integration } from '../lib/integrations';
import { SelectField } from './ui';

export interface Filters {
  entity_type: string;
  integration_id: string;
  status: string;
}

export const NO_FILTERS: Filters = { entity_type: '', integration_id: '', status: '' };

export function FilterBar({
  value,
  onChange,
  entities,
  statuses,
  integrations,
}: {
  value: Filters;
  onChange: (f: Filters) => void;
  entities: ReadonlyArray<readonly [string, string]>;
  statuses: ReadonlyArray<readonly [string, string]>;
  integrations: Integration[];
}) {
  const any = value.entity_type || value.integration_id || value.status;
  return (
    <section className="card p-4" aria-label="Filtros">
      <div className="mb-3 flex items-center justify-between">
        <h2 className="flex items-center gap-2 text-sm font-semibold text-gray-900">
          <Filter className="h-4 w-4 text-gray-400" /> Filtros
        </h2>
        {any ? (
          <button type="button" className="inline-flex items-center gap-1 text-sm text-primary-600 hover:underline" onClick={() => onChange(NO_FILTERS)}>
            <X className="h-4 w-4" /> Limpar filtros
          </button>
        ) : null}
      </div>
      <div className="grid gap-3 md:grid-cols-3">
        <SelectField id="filter-entity" label="Entidade" value={value.entity_type} options={entities} onChange={(v) => onChange({ ...value, entity_type: v })} />
        <SelectField
          id="filter-integration"
          label="Integração"
          value={value.integration_id}
          options={[['', 'Todas as integrações'], ...integrations.map((i) => [i.id, i.name] as const)]}
          onChange={(v) => onChange({ ...value, integration_id: v })}
        />
        <SelectField id="filter-status" label="Status" value={value.status} options={statuses} onChange={(v) => onChange({ ...value, status: v })} />
      </div>
    </section>
  );
}
