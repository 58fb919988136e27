// The ERP trigger installation: its report as the route answers it (lists and
// maps may be null), the notice after a run, the report's status, and the last
// result per integration kept in the browser's storage.
import { asList, asRecord } from './json';
import { countWord } from './format';
import { readObject, TRIGGER_REPORTS_KEY, writeObject } from './storage';

export interface TriggerReport {
  timestamp_columns_added: string[];
  timestamp_columns_skipped: string[];
  codigo_geral_columns_added: string[];
  codigo_geral_columns_skipped: string[];
  triggers_created: string[];
  triggers_updated: string[];
  triggers_skipped: string[];
  warnings: string[];
}

export interface StoredTriggerResult {
  report: TriggerReport;
  multi_company: boolean;
  ran_at: string;
  connection_name: string;
}

const LISTS = [
  'timestamp_columns_added',
  'timestamp_columns_skipped',
  'codigo_geral_columns_added',
  'codigo_geral_columns_skipped',
  'triggers_created',
  'triggers_updated',
  'triggers_skipped',
  'warnings',
] as const;

export function readReport(data: unknown): TriggerReport {
  const r = asRecord(data);
  const out = {} as TriggerReport;
  for (const k of LISTS) out[k] = asList<unknown>(r[k]).map((v) => (typeof v === 'string' ? v : JSON.stringify(v)));
  return out;
}

// Columns added (both kinds) and triggers created.
export function createdCount(r: TriggerReport): number {
  return r.timestamp_columns_added.length + r.codigo_geral_columns_added.length + r.triggers_created.length;
}

export function installNotice(r: TriggerReport): { kind: 'warning' | 'info' | 'success'; text: string } {
  const w = r.warnings.length;
  if (w > 0) return { kind: 'warning', text: `Triggers instaladas com ${countWord(w, 'aviso', 'avisos')}.` };
  const c = createdCount(r);
  if (c === 0) return { kind: 'info', text: 'Nada a instalar — tudo já estava no lugar.' };
  return { kind: 'success', text: `${countWord(c, 'item criado', 'itens criados')}.` };
}

// "Falhou" only when warnings came and nothing was created, updated or found in
// place: with the triggers already there, warnings about missing tables are
// side notes of a working installation.
export function reportStatus(r: TriggerReport | null, busy: boolean): string {
  if (busy) return 'Em andamento';
  if (!r) return '—';
  if (r.warnings.length > 0) {
    const anything =
      createdCount(r) +
      r.triggers_updated.length +
      r.timestamp_columns_skipped.length +
      r.codigo_geral_columns_skipped.length +
      r.triggers_skipped.length;
    return anything === 0 ? 'Falhou' : 'Com avisos';
  }
  return 'Sucesso';
}

export function reportIsEmpty(r: TriggerReport): boolean {
  return LISTS.every((k) => r[k].length === 0);
}

// The sections of the report dialog, in their order, with their items.
export const REPORT_SECTIONS: ReadonlyArray<readonly [keyof TriggerReport, string]> = [
  ['warnings', 'Avisos'],
  ['timestamp_columns_added', 'Colunas sync_timestamp adicionadas'],
  ['codigo_geral_columns_added', 'Colunas codigo_geral adicionadas'],
  ['triggers_created', 'Triggers criadas'],
  ['triggers_updated', 'Triggers atualizadas'],
  ['timestamp_columns_skipped', 'Colunas sync_timestamp já existentes'],
  ['codigo_geral_columns_skipped', 'Colunas codigo_geral já existentes'],
  ['triggers_skipped', 'Triggers já existentes'],
];

function readStored(v: unknown): StoredTriggerResult | null {
  const r = asRecord(v);
  if (!('report' in r)) return null;
  return {
    report: readReport(r.report),
    multi_company: r.multi_company === true,
    ran_at: typeof r.ran_at === 'string' ? r.ran_at : '',
    connection_name: typeof r.connection_name === 'string' ? r.connection_name : '',
  };
}

export function loadTriggerResults(): Record<string, StoredTriggerResult> {
  const all = readObject<unknown>(TRIGGER_REPORTS_KEY);
  const out: Record<string, StoredTriggerResult> = {};
  for (const [id, v] of Object.entries(all)) {
    const s = readStored(v);
    if (s) out[id] = s;
  }
  return out;
}

export function saveTriggerResult(integrationId: string, result: StoredTriggerResult): Record<string, StoredTriggerResult> {
  const all = { ...readObject<unknown>(TRIGGER_REPORTS_KEY), [integrationId]: result };
  writeObject(TRIGGER_REPORTS_KEY, all);
  return loadTriggerResults();
}
