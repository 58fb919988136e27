// One integration: its titles, connection, worker and last run, the status badge
// with the resync button, the actions, the "Mais ações" menu, the live run panel
// and the recent errors.
import {
  ChartColumn,
  CircleAlert,
  Database,
  EllipsisVertical,
  FileText,
  History,
  Pencil,
  Play,
  Power,
  RefreshCw,
  ScrollText,
  Trash2,
  Wrench,
} from 'lucide-react';
import { MenuButton, type MenuEntry } from '../../components/MenuButton';
import { Spinner } from '../../components/Spinner';
import { Badge, type BadgeTone } from '../../components/ui';
import {
  decideBadge,
  errorsWord,
  iconBoxTone,
  installTriggersTitle,
  integrationLabel,
  runStatusLabel,
  runStatusTone,
  runsDotTone,
  workerStatusDisplay,
  type Integration,
  type RunSummary,
  type WorkerInfo,
} from '../../lib/integrations';
import { formatCount } from '../../lib/format';
import { formatStamp } from '../../lib/times';
import type { RecentError, Run } from '../../lib/tracker';
import type { StoredTriggerResult } from '../../lib/triggers';
import { RunPanel } from './RunPanel';

export type CardAction =
  | 'resync'
  | 'activate'
  | 'deactivate'
  | 'edit'
  | 'delete'
  | 'stats'
  | 'runs'
  | 'logs'
  | 'triggers'
  | 'report';

interface Props {
  integration: Integration;
  connectionName?: string;
  worker: WorkerInfo;
  lastRun?: RunSummary;
  run?: Run;
  recentErrors: RecentError[];
  stored?: StoredTriggerResult;
  busy: Partial<Record<CardAction, boolean>>;
  onAction: (a: CardAction) => void;
}

const BOX: Record<string, string> = {
  green: 'bg-green-50 text-green-600',
  red: 'bg-red-50 text-red-600',
  amber: 'bg-amber-50 text-amber-600',
  gray: 'bg-gray-100 text-gray-500',
  blue: 'bg-blue-50 text-blue-600',
};

const TEXT: Record<string, string> = {
  green: 'text-green-700',
  red: 'text-red-700',
  amber: 'text-amber-700',
  gray: 'text-gray-600',
  blue: 'text-blue-700',
};

const BADGE_TONE: Record<string, BadgeTone> = { inactive: 'gray', loading: 'blue', done: 'green', failed: 'red', pending: 'amber' };

const DOT: Record<string, string> = {
  red: 'bg-red-500',
  amber: 'bg-amber-500',
  green: 'bg-green-500',
  gray: 'bg-gray-400',
  pulse: 'animate-pulse bg-blue-500',
};

function Dot({ tone, label }: { tone: string; label: string }) {
  return <span className={`inline-block h-2 w-2 shrink-0 rounded-full ${DOT[tone]}`} aria-label={label} title={label} data-testid="dot" data-tone={tone} />;
}

function MoreMenu({
  database,
  lastRun,
  stored,
  onAction,
  installing,
}: {
  database: string;
  lastRun?: RunSummary;
  stored?: StoredTriggerResult;
  onAction: (a: CardAction) => void;
  installing: boolean;
}) {
  const reportWarnings = (stored?.report.warnings.length ?? 0) > 0;
  const marked = (lastRun?.error_count ?? 0) > 0 || reportWarnings;
  const icon = (I: typeof ChartColumn) => <I className="h-4 w-4 shrink-0" />;
  const entries: MenuEntry[] = [
    { key: 'stats', label: 'Estatísticas', icon: icon(ChartColumn), onSelect: () => onAction('stats') },
    {
      key: 'runs',
      label: 'Execuções',
      icon: icon(History),
      after: lastRun ? <Dot tone={runsDotTone(lastRun)} label={runStatusLabel(lastRun.status)} /> : null,
      onSelect: () => onAction('runs'),
    },
    { key: 'logs', label: 'Logs de sincronização', icon: icon(ScrollText), onSelect: () => onAction('logs') },
    'separator',
    {
      key: 'triggers',
      label: 'Instalar triggers/CDC',
      icon: icon(Wrench),
      title: installTriggersTitle(database),
      disabled: installing,
      onSelect: () => onAction('triggers'),
    },
  ];
  if (stored)
    entries.push({
      key: 'report',
      label: 'Último relatório',
      icon: icon(FileText),
      after: reportWarnings ? <Dot tone="amber" label="Com avisos" /> : null,
      onSelect: () => onAction('report'),
    });
  return (
    <MenuButton label="Mais ações" buttonClass="btn-secondary relative px-2.5" entries={entries}>
      <EllipsisVertical className="h-4 w-4" />
      {marked ? <span className="absolute -right-0.5 -top-0.5 h-2.5 w-2.5 rounded-full bg-amber-500 ring-2 ring-white" data-testid="menu-dot" /> : null}
    </MenuButton>
  );
}

export function IntegrationCard({ integration: i, connectionName, worker, lastRun, run, recentErrors, stored, busy, onAction }: Props) {
  const badge = decideBadge(i.status, !!run, lastRun);
  const boxTone = iconBoxTone(worker, badge);
  const ws = workerStatusDisplay(worker.status);
  const title = integrationLabel(i);
  const active = i.status === 'active';
  const resyncBusy = !!busy.resync;
  return (
    <li className="card p-5" data-testid="integration-card" data-integration={i.id}>
      <div className="flex flex-wrap items-start gap-4">
        <div className={`rounded-lg p-2.5 ${BOX[boxTone]}`} data-testid="icon-box" data-tone={boxTone}>
          <Database className="h-6 w-6" />
        </div>
        <div className="min-w-0 flex-1 basis-72">
          <div className="flex flex-wrap items-center gap-2">
            <h2 className="break-anywhere font-semibold text-gray-900" data-testid="card-title">
              {title}
            </h2>
            <Badge tone={BADGE_TONE[badge.kind]} testId="status-badge">
              {badge.label}
            </Badge>
          </div>
          {i.description ? <p className="break-anywhere text-xs text-gray-500">técnico: {i.name}</p> : null}
          <div className="mt-2 space-y-0.5 text-sm text-gray-600">
            <p className="break-anywhere">
              {connectionName ?? 'Conexão não encontrada'}
              {i.database ? ` · banco ${i.database}` : ''}
            </p>
            <p className="break-anywhere text-gray-500">{i.server_url}</p>
            {worker.registered ? (
              <div data-testid="worker-line">
                <p className={TEXT[ws.tone]}>
                  Worker #{worker.worker_id ?? '—'} · {ws.label}
                  {worker.account_id ? ` · conta ${worker.account_id}` : ''}
                </p>
                {ws.message ? <p className={`text-xs ${TEXT[ws.tone]}`}>{ws.message}</p> : null}
              </div>
            ) : (
              <p className="text-amber-700" data-testid="worker-line">
                ⚠ Worker não registrado
              </p>
            )}
            {i.last_sync ? <p className="text-xs text-gray-500">Último sync: {formatStamp(i.last_sync)}</p> : null}
            {lastRun ? (
              <p className="text-xs" data-testid="last-run">
                <span className="text-gray-500">Última execução · </span>
                <span className={TEXT[runStatusTone(lastRun.status)] ?? ''}>{runStatusLabel(lastRun.status)}</span>
                <span className="text-gray-500"> · {formatCount(lastRun.total_records)} reg</span>
                {lastRun.error_count > 0 ? <span className="text-red-600"> · {errorsWord(lastRun.error_count)}</span> : null}
              </p>
            ) : null}
          </div>
        </div>
        <div className="flex flex-wrap items-center gap-2">
          {badge.button ? (
            <button
              type="button"
              className={`btn-secondary ${badge.button === 'redo' ? 'border-amber-300 text-amber-800 hover:bg-amber-50' : ''} ${resyncBusy ? 'animate-pulse' : ''}`}
              disabled={resyncBusy}
              title={badge.button === 'redo' ? 'A carga inicial não foi concluída com sucesso. Refaça a carga inicial.' : undefined}
              onClick={() => onAction('resync')}
            >
              <RefreshCw className={`h-4 w-4 ${resyncBusy ? 'animate-spin' : ''}`} />
              {badge.button === 'redo' ? 'Refazer carga inicial' : 'Sincronizar agora'}
            </button>
          ) : null}
          {active ? (
            <button type="button" className="btn-secondary" disabled={!!busy.deactivate} onClick={() => onAction('deactivate')}>
              <Power className="h-4 w-4" /> Desativar
            </button>
          ) : (
            <button type="button" className="btn-primary" onClick={() => onAction('activate')}>
              <Play className="h-4 w-4" /> Ativar
            </button>
          )}
          <button type="button" className="btn-secondary" onClick={() => onAction('edit')}>
            <Pencil className="h-4 w-4" /> Editar
          </button>
          <button type="button" className="btn-secondary text-red-600 hover:bg-red-50" disabled={!!busy.delete} onClick={() => onAction('delete')}>
            <Trash2 className="h-4 w-4" /> Excluir
          </button>
          <MoreMenu database={i.database} lastRun={lastRun} stored={stored} onAction={onAction} installing={!!busy.triggers} />
        </div>
      </div>
      {run || recentErrors.length ? (
        <div className="mt-4 space-y-3">
          {run ? <RunPanel run={run} /> : null}
          {recentErrors.length ? (
            <section className="rounded-lg border border-red-100 bg-red-50 p-3" data-testid="recent-errors">
              <h3 className="flex items-center gap-1.5 text-sm font-semibold text-red-800">
                <CircleAlert className="h-4 w-4" /> Erros recentes
              </h3>
              <ul className="mt-1 space-y-1 text-xs text-red-800">
                {recentErrors.slice(0, 3).map((e, n) => (
                  <li key={`${e.at}-${n}`} className="break-anywhere whitespace-pre-wrap">
                    <span className="tabular-nums text-red-600">{new Date(e.at).toLocaleTimeString('pt-BR')}</span>
                    {e.entity_type ? ` [${e.entity_type}]` : ''} {e.message}
                  </li>
                ))}
              </ul>
            </section>
          ) : null}
        </div>
      ) : null}
    </li>
  );
}

// The place of a card whose worker and last run are still on their way.
export function CardPlaceholder({ integration: i }: { integration: Integration }) {
  return (
    <li className="card p-5" data-testid="integration-card-loading" data-integration={i.id} aria-busy="true">
      <div className="flex items-start gap-4">
        <div className="rounded-lg bg-gray-100 p-2.5 text-gray-400">
          <Database className="h-6 w-6" />
        </div>
        <div className="min-w-0 flex-1">
          <h2 className="break-anywhere font-semibold text-gray-900">{integrationLabel(i)}</h2>
          <p className="mt-2">
            <Spinner className="h-4 w-4" label="Carregando…" />
          </p>
        </div>
      </div>
    </li>
  );
}
