// The health answer of the agent as the shell reads it. Every field is checked for
// its type: a missing or wrongly typed field is undefined (shown as "—"), so an old
// or broken agent can never crash a page.

export interface AppliedUpdate {
  from?: string;
  to?: string;
  at?: string;
}

export interface Health {
  app?: string;
  version?: string;
  status?: string;
  mode?: string;
  uptime_seconds?: number;
  integrations_active?: number;
  integrations_total?: number;
  db_path?: string;
  update_required?: boolean;
  update_available?: boolean;
  latest_version?: string;
  min_version?: string;
  download_url?: string;
  auto_update_enabled?: boolean;
  auto_update_applied?: AppliedUpdate;
}

type Raw = Record<string, unknown>;

function obj(v: unknown): Raw | undefined {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Raw) : undefined;
}
function str(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}
function num(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}
function bool(v: unknown): boolean | undefined {
  return typeof v === 'boolean' ? v : undefined;
}

export function readHealth(raw: unknown): Health {
  const r = obj(raw) ?? {};
  const applied = obj(r.auto_update_applied);
  return {
    app: str(r.app),
    version: str(r.version),
    status: str(r.status),
    mode: str(r.mode),
    uptime_seconds: num(r.uptime_seconds),
    integrations_active: num(r.integrations_active),
    integrations_total: num(r.integrations_total),
    db_path: str(r.db_path),
    update_required: bool(r.update_required),
    update_available: bool(r.update_available),
    latest_version: str(r.latest_version),
    min_version: str(r.min_version),
    download_url: str(r.download_url),
    auto_update_enabled: bool(r.auto_update_enabled),
    auto_update_applied: applied ? { from: str(applied.from), to: str(applied.to), at: str(applied.at) } : undefined,
  };
}

// A text field for display: the value, or "—" when missing or empty.
export function shown(v: string | number | undefined): string {
  if (v === undefined || v === '') return '—';
  return String(v);
}
