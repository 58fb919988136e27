// "Norvix → API": the rows of the local outbound queue (GET /inbound-sync) and
// what the page derives from them.
import { asRecord } from './json';

export interface QueueRow {
  id: number;
  integration_id: string;
  entity_type: string;
  external_id: string;
  change_type: string;
  status: string;
  checksum: string;
  error_msg: string;
  retry_count: number;
  created_at: string;
  updated_at: string;
  data?: string; // only in the detail
}

const s = (r: Record<string, unknown>, k: string) => (typeof r[k] === 'string' ? (r[k] as string) : r[k] == null ? '' : String(r[k]));
const n = (r: Record<string, unknown>, k: string) => (typeof r[k] === 'number' && Number.isFinite(r[k]) ? (r[k] as number) : 0);

export function readQueueRow(r: Record<string, unknown>): QueueRow {
  const row: QueueRow = {
    id: n(r, 'id'),
    integration_id: s(r, 'integration_id'),
    entity_type: s(r, 'entity_type'),
    external_id: s(r, 'external_id'),
    change_type: s(r, 'change_type'),
    status: s(r, 'status'),
    checksum: s(r, 'checksum'),
    error_msg: s(r, 'error_msg'),
    retry_count: n(r, 'retry_count'),
    created_at: s(r, 'created_at'),
    updated_at: s(r, 'updated_at'),
  };
  if ('data' in r) row.data = typeof r.data === 'string' ? r.data : JSON.stringify(r.data);
  return row;
}

export function readQueueDetail(data: unknown): QueueRow {
  return readQueueRow(asRecord(data));
}

export type Tone = 'green' | 'blue' | 'yellow' | 'red' | 'gray';

export function queueStatus(status: string): { label: string; tone: Tone } {
  if (status === 'pending') return { label: 'Pendente', tone: 'yellow' };
  if (status === 'completed') return { label: 'Enviado', tone: 'green' };
  if (status === 'error') return { label: 'Erro', tone: 'red' };
  return { label: status, tone: 'gray' };
}

export function changeTone(change: string): Tone {
  const c = change.toUpperCase();
  return c === 'INSERT' ? 'green' : c === 'UPDATE' ? 'blue' : c === 'DELETE' ? 'red' : 'gray';
}

export const QUEUE_STATUS_FILTER: ReadonlyArray<readonly [string, string]> = [
  ['', 'Todos os status'],
  ['pending', 'Pendentes'],
  ['completed', 'Enviadas'],
  ['error', 'Erro'],
];

export function queueTiles(counts: { by_status: Record<string, number>; by_entity_type: Record<string, number> }) {
  return {
    total: Object.values(counts.by_entity_type).reduce((a, b) => a + b, 0),
    pending: counts.by_status.pending ?? 0,
    completed: counts.by_status.completed ?? 0,
    failed: counts.by_status.error ?? 0,
  };
}

// The "Por entidade" chips: most rows first (ties by name, so the order is stable).
export function entityChips(byEntity: Record<string, number>): Array<[string, number]> {
  return Object.entries(byEntity).sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}

// The payload re-indented with two spaces when it is JSON, else as it came.
export function prettyPayload(text: string | undefined): string {
  if (text === undefined) return '';
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}
