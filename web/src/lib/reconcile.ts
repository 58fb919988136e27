// The deleted-orders reconciliation as the settings page reads its answer: the
// agent relays the central service's status and body unchanged.
import { asList, asRecord } from './json';
import { ApiError, responseField } from './errors';

export const WRONG_PASSWORD = 'Senha de administrador incorreta';

export interface Orphan {
  order_id?: string | number;
  order_number?: string | number;
  client_name?: string;
  issued_at?: string;
  status?: string;
  total_amount?: number | string;
}

export interface ReconcileResult {
  batch_id?: string | number;
  snapshot_size?: number;
  orphan_count?: number;
  orphans: Orphan[];
}

// How the result list names an orphan: its order number, else "#" and the order
// id. The central service sends null (or nothing) for an order that has no number.
export function orphanLabel(o: Orphan): string {
  const shown = (v: unknown) =>
    (typeof v === 'string' && v.trim() !== '') || (typeof v === 'number' && Number.isFinite(v)) ? String(v) : '';
  return shown(o.order_number) || `#${shown(o.order_id) || '—'}`;
}

export function readReconcileResult(body: unknown): ReconcileResult {
  const d = asRecord(asRecord(body).data);
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
  const id = (v: unknown) => (typeof v === 'string' || typeof v === 'number' ? v : undefined);
  const orphans = asList<unknown>(d.orphans).filter((o): o is Orphan => o !== null && typeof o === 'object' && !Array.isArray(o));
  return { batch_id: id(d.batch_id), snapshot_size: n(d.snapshot_size), orphan_count: n(d.orphan_count), orphans };
}

// A 401 is a wrong password only when the agent says so: a 401 relayed from the
// central service (a refused worker key) or the local-token check is another failure.
export function isWrongPassword(err: unknown): boolean {
  return err instanceof ApiError && err.status === 401 && err.serverError === WRONG_PASSWORD;
}

// The text of any other failure: the answer's "error", else its "message", else the
// failure's own message, else the default.
export function reconcileFailureText(err: unknown): string {
  const fromBody = responseField(err, 'error') || responseField(err, 'message');
  if (fromBody) return fromBody;
  if (!(err instanceof ApiError) && err instanceof Error && err.message) return err.message;
  return 'Falha na reconciliação';
}

// The eight counts of the reset report, added up (missing or odd values count 0).
export const RESET_TABLES = [
  'worker_credentials',
  'connections',
  'integrations',
  'sync_queue',
  'sync_control',
  'sync_logs_detail',
  'sync_logs',
  'sync_profiles',
] as const;

export function resetTotal(body: unknown): number {
  const r = asRecord(asRecord(body).report);
  return RESET_TABLES.reduce((sum, k) => {
    const v = r[k];
    return sum + (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  }, 0);
}
