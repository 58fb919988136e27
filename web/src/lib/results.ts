// "Sincronizações": the inbound results of sales and customers written into the
// ERP, as GET /sync-log lists them, and what the page derives from them.
import { asList, asRecord } from './json';
import { formatBRL } from './format';
import { cut } from './times';

export interface ResultRow {
  integration_id: string;
  entity_type: string;
  entity_id: string;
  external_id: string;
  display_name: string;
  secondary_label: string;
  amount: unknown; // a number, or anything else (shown as "—")
  status: string;
  nf_number: string;
  nf_key: string;
  error_code: string;
  error_message: string;
  synced_at: string;
}

export interface Counts {
  by_status: Record<string, number>;
  by_entity_type: Record<string, number>;
}

const s = (r: Record<string, unknown>, k: string) => (typeof r[k] === 'string' ? (r[k] as string) : r[k] == null ? '' : String(r[k]));

function readCounts(v: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [k, n] of Object.entries(asRecord(v))) if (typeof n === 'number' && Number.isFinite(n)) out[k] = n;
  return out;
}

// The answer of a listing route ({"data", "stats"}); "data" or "stats" missing or
// null give no rows and no counts.
export function readListing<T>(data: unknown, row: (r: Record<string, unknown>) => T): { rows: T[]; counts: Counts } {
  const body = asRecord(data);
  const stats = asRecord(body.stats);
  return {
    rows: asList<unknown>(body.data).map(asRecord).map(row),
    counts: { by_status: readCounts(stats.by_status), by_entity_type: readCounts(stats.by_entity_type) },
  };
}

export function readResultRow(r: Record<string, unknown>): ResultRow {
  return {
    integration_id: s(r, 'integration_id'),
    entity_type: s(r, 'entity_type'),
    entity_id: s(r, 'entity_id'),
    external_id: s(r, 'external_id'),
    display_name: s(r, 'display_name'),
    secondary_label: s(r, 'secondary_label'),
    amount: r.amount,
    status: s(r, 'status'),
    nf_number: s(r, 'nf_number'),
    nf_key: s(r, 'nf_key'),
    error_code: s(r, 'error_code'),
    error_message: s(r, 'error_message'),
    synced_at: s(r, 'synced_at'),
  };
}

export type Tone = 'green' | 'blue' | 'yellow' | 'red' | 'gray';

const STATUS: Record<string, { label: string; tone: Tone }> = {
  faturado: { label: 'Faturada', tone: 'green' },
  processando: { label: 'No Norvix', tone: 'blue' },
  enviado: { label: 'Enviada', tone: 'blue' },
  pendente: { label: 'Pendente', tone: 'yellow' },
  erro_erp: { label: 'Erro no ERP', tone: 'red' },
  cancelado: { label: 'Cancelada', tone: 'gray' },
  success: { label: 'OK', tone: 'green' },
  error: { label: 'Erro', tone: 'red' },
};

export function resultStatus(status: string): { label: string; tone: Tone } {
  return Object.hasOwn(STATUS, status) ? STATUS[status] : { label: status, tone: 'gray' };
}

export function resultEntityLabel(type: string): string {
  return type === 'sale' ? 'Venda' : type === 'customer' ? 'Cliente' : type;
}

export const STATUS_FILTER: ReadonlyArray<readonly [string, string]> = [
  ['', 'Todos os status'],
  ['faturado', 'Faturadas'],
  ['enviado', 'Enviadas'],
  ['pendente', 'Pendentes'],
  ['success', 'OK'],
  ['erro_erp', 'Erro no ERP'],
  ['error', 'Erro'],
  ['cancelado', 'Canceladas'],
];

export const RETRYABLE = new Set(['erro_erp', 'error', 'pendente']);

export function amountOf(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

export interface ResultTiles {
  sales: number;
  customers: number;
  ok: number;
  pending: number;
  failed: number;
  showTotal: boolean;
  total: number;
}

export function resultTiles(counts: Counts, rows: ResultRow[], entityFilter: string): ResultTiles {
  const st = (k: string) => counts.by_status[k] ?? 0;
  let total = 0;
  for (const r of rows) {
    if (r.entity_type !== 'sale' || (r.status !== 'faturado' && r.status !== 'enviado')) continue;
    const a = amountOf(r.amount);
    if (a !== null) total += a;
  }
  return {
    sales: counts.by_entity_type.sale ?? 0,
    customers: counts.by_entity_type.customer ?? 0,
    ok: st('faturado') + st('success') + st('enviado'),
    pending: st('pendente'),
    failed: st('erro_erp') + st('error'),
    showTotal: entityFilter === '' || entityFilter === 'sale',
    total,
  };
}

export function valueText(r: ResultRow): string {
  return r.entity_type === 'sale' ? formatBRL(amountOf(r.amount)) : '—';
}

export type Retorno =
  | { kind: 'error'; code: string; short: string; full: string }
  | { kind: 'nf'; number: string; keyHead: string }
  | { kind: 'customer'; externalId: string }
  | { kind: 'none' };

export function retorno(r: ResultRow): Retorno {
  if (r.error_message) return { kind: 'error', code: r.error_code, short: cut(r.error_message, 60), full: r.error_message };
  if (r.entity_type === 'sale' && r.nf_number)
    return { kind: 'nf', number: r.nf_number, keyHead: r.nf_key ? `${Array.from(r.nf_key).slice(0, 12).join('')}…` : '' };
  if (r.entity_type === 'customer' && r.external_id) return { kind: 'customer', externalId: r.external_id };
  return { kind: 'none' };
}

// What "copy" puts on the clipboard: "[code] message", trimmed; empty when there
// is nothing to copy.
export function copyText(r: ResultRow): string {
  return `${r.error_code ? `[${r.error_code}]` : ''} ${r.error_message}`.trim();
}

// A result's key: its integration, entity type and entity id.
export function resultKey(r: ResultRow): string {
  return `${r.integration_id}/${r.entity_type}/${r.entity_id}`;
}

export function identification(r: ResultRow): string {
  return r.display_name || `#${r.entity_id}`;
}
