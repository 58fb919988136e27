// The integrations page's rules that do not depend on the browser: what a card
// says about an integration, the run panel's figures, the form's checks and the
// answers of the per-integration routes read safely (a field of the wrong type
// reads as absent, a null list as empty).
import { asList, asRecord } from './json';
import { countWord, formatCount, recordsWord } from './format';
import { deriveIntegrationName } from './names';
import type { EntityProgress, Run } from './tracker';

export interface Integration {
  id: string;
  name: string;
  description: string;
  connection_id: string;
  database: string;
  server_url: string;
  status: string;
  last_sync?: string;
}

export interface WorkerInfo {
  registered: boolean;
  worker_id?: number;
  status?: string;
  account_id?: number;
}

export interface RunEntityRow {
  entity_type: string;
  record_count: number;
  error_count: number;
  status: string;
  batches_count: number;
}

export interface RunSummary {
  sync_id: string;
  started_at: string;
  ended_at?: string;
  total_records: number;
  error_count: number;
  status: string;
  entities: RunEntityRow[];
}

export interface SyncLogEntry {
  id: number;
  entity_type?: string;
  level: string;
  message: string;
  details?: string;
  record_count?: number;
  batch_number?: number;
  sync_id?: string;
  created_at: string;
}

type Raw = Record<string, unknown>;
const str = (r: Raw, k: string): string => (typeof r[k] === 'string' ? (r[k] as string) : '');
const num = (r: Raw, k: string): number => (typeof r[k] === 'number' && Number.isFinite(r[k]) ? (r[k] as number) : 0);
const optStr = (r: Raw, k: string): string | undefined => (typeof r[k] === 'string' && r[k] ? (r[k] as string) : undefined);
const optNum = (r: Raw, k: string): number | undefined =>
  typeof r[k] === 'number' && Number.isFinite(r[k]) ? (r[k] as number) : undefined;

export function readIntegrations(data: unknown): Integration[] {
  return asList<unknown>(data)
    .map(asRecord)
    .filter((r) => str(r, 'id'))
    .map((r) => ({
      id: str(r, 'id'),
      name: str(r, 'name'),
      description: str(r, 'description'),
      connection_id: str(r, 'connection_id'),
      database: str(r, 'database'),
      server_url: str(r, 'server_url'),
      status: str(r, 'status'),
      last_sync: optStr(r, 'last_sync'),
    }));
}

// The name a person reads for an integration: its own description, else its
// technical name.
export function integrationLabel(i: Integration): string {
  return i.description || i.name;
}

export function readWorker(data: unknown): WorkerInfo {
  const r = asRecord(data);
  if (r.registered !== true) return { registered: false };
  return { registered: true, worker_id: optNum(r, 'worker_id'), status: str(r, 'status'), account_id: optNum(r, 'account_id') };
}

export function readRuns(data: unknown): RunSummary[] {
  return asList<unknown>(data)
    .map(asRecord)
    .map((r) => ({
      sync_id: str(r, 'sync_id'),
      started_at: str(r, 'started_at'),
      ended_at: optStr(r, 'ended_at'),
      total_records: num(r, 'total_records'),
      error_count: num(r, 'error_count'),
      status: str(r, 'status'),
      entities: asList<unknown>(r.entities)
        .map(asRecord)
        .map((e) => ({
          entity_type: str(e, 'entity_type'),
          record_count: num(e, 'record_count'),
          error_count: num(e, 'error_count'),
          status: str(e, 'status'),
          batches_count: num(e, 'batches_count'),
        })),
    }));
}

export function readLogEntries(data: unknown): SyncLogEntry[] {
  return asList<unknown>(data)
    .map(asRecord)
    .map((r) => ({
      id: num(r, 'id'),
      entity_type: optStr(r, 'entity_type'),
      level: str(r, 'level'),
      message: str(r, 'message'),
      details: optStr(r, 'details'),
      record_count: optNum(r, 'record_count'),
      batch_number: optNum(r, 'batch_number'),
      sync_id: optStr(r, 'sync_id'),
      created_at: str(r, 'created_at'),
    }));
}

// The statistics dialog's answer: its "stats" object.
export interface EntityStat {
  entity_type: string;
  initial_load_done: boolean;
  record_count: number;
  last_sync_at?: string;
}

export interface IntegrationStats {
  pending: number;
  today: number;
  errors: number;
  entities: EntityStat[];
}

const figure = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function readStats(data: unknown): IntegrationStats {
  const s = asRecord(asRecord(data).stats);
  return {
    pending: figure(s.pending_count),
    today: figure(s.processed_today),
    errors: figure(s.error_count),
    entities: asList<unknown>(s.entities)
      .map(asRecord)
      .map((e) => ({
        entity_type: typeof e.entity_type === 'string' ? e.entity_type : '',
        initial_load_done: e.initial_load_done === true,
        record_count: figure(e.record_count),
        last_sync_at: typeof e.last_sync_at === 'string' && e.last_sync_at ? e.last_sync_at : undefined,
      })),
  };
}

// ---- the card ----

export type Tone = 'green' | 'red' | 'amber' | 'gray' | 'blue';

const WORKER_STATUS: Record<string, { label: string; message?: string; tone: Tone }> = {
  online: { label: 'Online', tone: 'green' },
  offline: {
    label: 'Sem conexão',
    message: 'Sem conexão com a central — verifique a rede ou se o serviço local está em execução.',
    tone: 'gray',
  },
  revoked: {
    label: 'Revogado',
    message: 'Este worker foi revogado no painel central. Refaça o pareamento para voltar a sincronizar.',
    tone: 'red',
  },
  deleted: { label: 'Excluído', message: 'Este worker foi excluído no painel central. Refaça o pareamento.', tone: 'red' },
  unauthorized: {
    label: 'Chave inválida',
    message: 'A chave (worker key) deste worker é inválida. Refaça o pareamento.',
    tone: 'red',
  },
  error: { label: 'Erro', message: 'Erro ao comunicar com a central. Consulte os logs do serviço.', tone: 'red' },
  blocked: {
    label: 'Atualização obrigatória',
    message: 'Versão abaixo da mínima exigida — sincronização pausada até atualizar.',
    tone: 'amber',
  },
};
WORKER_STATUS.update_required = WORKER_STATUS.blocked;

export function workerStatusDisplay(status: string | undefined): { label: string; message?: string; tone: Tone } {
  const s = status ?? '';
  if (Object.hasOwn(WORKER_STATUS, s)) return WORKER_STATUS[s];
  return { label: s || '—', tone: 'gray' };
}

const RUN_STATUS_LABELS: Record<string, string> = {
  success: 'Sucesso',
  partial: 'Parcial',
  failed: 'Falhou',
  running: 'Em andamento',
  // A run cut off by a deactivation (aborted) or by a stop of the agent
  // (interrupted): the run panel already calls it "Falhou", and the card and the
  // history say the same instead of the raw word.
  aborted: 'Falhou',
  interrupted: 'Falhou',
};

// The run statuses that mean the run did not get through.
const FAILED_RUN = new Set(['failed', 'aborted', 'interrupted']);

export function runStatusLabel(status: string): string {
  return Object.hasOwn(RUN_STATUS_LABELS, status) ? RUN_STATUS_LABELS[status] : status;
}

export function runStatusTone(status: string): Tone {
  if (status === 'success') return 'green';
  if (status === 'partial') return 'amber';
  if (status === 'running') return 'blue';
  if (FAILED_RUN.has(status)) return 'red';
  return 'gray';
}

export type BadgeKind = 'inactive' | 'loading' | 'done' | 'failed' | 'pending';
export type ResyncButton = 'sync_now' | 'redo' | null;

export interface CardBadge {
  kind: BadgeKind;
  label: string;
  button: ResyncButton;
}

// The status badge and the resync button of a card, decided in this order. A
// recorded run that still says "running" while the tracker holds no run of the
// integration may be one cut off by an abort or a restart: it never ends in the
// history, so the card still offers the reload (a live run is refused with 409).
export function decideBadge(status: string, trackerHasRun: boolean, lastRun: RunSummary | undefined): CardBadge {
  if (status !== 'active') return { kind: 'inactive', label: 'Inativo', button: null };
  if (trackerHasRun) return { kind: 'loading', label: 'Carga inicial…', button: null };
  if (lastRun?.status === 'running') return { kind: 'loading', label: 'Carga inicial…', button: 'redo' };
  if (lastRun?.status === 'success') return { kind: 'done', label: 'Ativo', button: 'sync_now' };
  if (lastRun?.status === 'failed' || lastRun?.status === 'partial')
    return { kind: 'failed', label: 'Carga inicial falhou', button: 'redo' };
  return { kind: 'pending', label: 'Carga inicial pendente', button: 'redo' };
}

export function iconBoxTone(worker: WorkerInfo, badge: CardBadge): Tone {
  if (worker.registered && worker.status !== 'online') return workerStatusDisplay(worker.status).tone;
  if (badge.kind === 'done') return 'green';
  return 'gray';
}

// The dot beside "Execuções": how the last run went, read from its status first
// (a run that did not get through is red whatever its error count); green only
// for a run that succeeded without errors, grey for a status this page does not know.
export function runsDotTone(lastRun: RunSummary): Tone | 'pulse' {
  const s = lastRun.status;
  if (FAILED_RUN.has(s)) return 'red';
  if (s === 'running') return 'pulse';
  if (s === 'partial') return 'amber';
  if (s === 'success') return lastRun.error_count > 0 ? 'amber' : 'green';
  return 'gray';
}

// The tooltip of "Instalar triggers/CDC": the database it works on, "(?)" when
// the integration names none.
export function installTriggersTitle(database: string): string {
  const db = database.trim();
  return `Instala as colunas e triggers de CDC no banco ${db || '(?)'} da integração (idempotente)`;
}

// ---- the run panel ----

export function errorsWord(n: number): string {
  return countWord(n, 'erro', 'erros');
}

function entityTotal(e: EntityProgress): number {
  return Math.max(e.total, e.sent + e.errors);
}

export function entityPercent(e: EntityProgress): number {
  const t = entityTotal(e);
  if (t > 0) return Math.min(100, Math.round(((e.sent + e.errors) / t) * 100));
  return e.status === 'done' ? 100 : 0;
}

export function entityProgressText(e: EntityProgress): string {
  const t = entityTotal(e);
  if (e.status === 'done' && t === 0) return 'Sem dados';
  if (e.status === 'queued' && e.sent === 0 && t === 0) return 'Aguardando';
  return `${formatCount(e.sent + e.errors)}/${t > 0 ? formatCount(t) : '?'}`;
}

export interface RunPanelFigures {
  done: number; // entities "done" or "error"
  count: number;
  percent: number;
  line: string;
  badge: { label: string; tone: Tone };
  rows: EntityProgress[];
}

export function runPanelFigures(run: Run): RunPanelFigures {
  const rows = Object.values(run.entities).sort((a, b) =>
    a.entity_type < b.entity_type ? -1 : a.entity_type > b.entity_type ? 1 : 0,
  );
  const count = rows.length;
  const done = rows.filter((e) => e.status === 'done' || e.status === 'error').length;
  let line = `${formatCount(done)} de ${countWord(count, 'tabela concluída', 'tabelas concluídas')} · ${recordsWord(run.total_records)}`;
  if (run.errors > 0) line += ` · ${errorsWord(run.errors)}`;
  let badge: { label: string; tone: Tone };
  if (!run.finished) badge = { label: 'Em andamento', tone: 'blue' };
  else if (run.status === 'success') badge = { label: 'Concluído', tone: 'green' };
  else if (run.status === 'partial') badge = { label: 'Parcial', tone: 'amber' };
  else badge = { label: 'Falhou', tone: 'red' };
  return { done, count, percent: count ? Math.round((done / count) * 100) : 0, line, badge, rows };
}

// ---- the run history ----

// From start to end (or to now while a run has no end): 42s, or 3m 5s.
export function formatDuration(startedAt: string, endedAt: string | undefined, nowMs: number): string {
  const start = Date.parse(startedAt);
  const end = endedAt ? Date.parse(endedAt) : nowMs;
  if (Number.isNaN(start) || Number.isNaN(end) || end < start) return '—';
  const s = Math.floor((end - start) / 1000);
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m ${s % 60}s`;
}

export interface HistoryTiles {
  newest?: RunSummary;
  runs: number;
  succeeded: number;
  records: number;
  errors: number;
}

export function historyTiles(runs: RunSummary[]): HistoryTiles {
  return {
    newest: runs[0],
    runs: runs.length,
    succeeded: runs.filter((r) => r.status === 'success').length,
    records: runs.reduce((a, r) => a + r.total_records, 0),
    errors: runs.reduce((a, r) => a + r.error_count, 0),
  };
}

export function entitiesWithErrors(run: RunSummary): string[] {
  return run.entities.filter((e) => e.error_count > 0 || e.status === 'error').map((e) => e.entity_type);
}

// ---- the form ----

export interface IntegrationForm {
  name: string;
  description: string;
  connection_id: string;
  database: string;
  server_url: string;
  install_token: string;
}

export interface NamedConnection {
  id: string;
  name: string;
}

// The proposed server address: a setting of the dashboard build, else the
// central service's address for local development.
export const DEFAULT_SERVER_URL: string =
  (import.meta.env?.VITE_CENTRAL_API_URL as string | undefined) || 'http://127.0.0.1:3090';

export const INSTALL_TOKEN_PREFIX = 'wit_';

export function withDerivedIntegrationName(f: IntegrationForm, connections: NamedConnection[]): IntegrationForm {
  const conn = connections.find((c) => c.id === f.connection_id);
  const name = deriveIntegrationName(conn?.name, f.database);
  return name ? { ...f, name } : f;
}

export function newIntegrationForm(connections: NamedConnection[]): IntegrationForm {
  const f: IntegrationForm = {
    name: '',
    description: '',
    connection_id: connections[0]?.id ?? '',
    database: 'norvix',
    server_url: DEFAULT_SERVER_URL,
    install_token: '',
  };
  return withDerivedIntegrationName(f, connections);
}

export function editIntegrationForm(i: Integration): IntegrationForm {
  return {
    name: i.name,
    description: i.description,
    connection_id: i.connection_id,
    database: i.database,
    server_url: i.server_url,
    install_token: '',
  };
}

export interface IntegrationBody {
  name: string;
  description: string;
  connection_id: string;
  database: string;
  server_url: string;
}

// The checks of "Criar e registrar" / "Salvar": the body and the trimmed token, or
// the text that stops the save.
export function prepareIntegration(
  f: IntegrationForm,
  connections: NamedConnection[],
  isNew: boolean,
): { body: IntegrationBody; token: string } | { error: string } {
  const body: IntegrationBody = {
    name: f.name.trim(),
    description: f.description.trim(),
    connection_id: f.connection_id,
    database: f.database.trim(),
    server_url: f.server_url.trim().replace(/\/+$/, ''),
  };
  const token = f.install_token.trim();
  if (!body.connection_id) return { error: 'Selecione uma conexão' };
  if (!body.database) return { error: 'Nome do banco é obrigatório' };
  if (!body.name) {
    const conn = connections.find((c) => c.id === body.connection_id);
    body.name = deriveIntegrationName(conn?.name, body.database);
  }
  if (!body.name) return { error: 'Nome é obrigatório (preencha ou selecione conexão + banco)' };
  if (!body.server_url) return { error: 'URL do servidor é obrigatória' };
  if (isNew && !token) return { error: 'Token de instalação é obrigatório' };
  return { body, token };
}
