// "Execuções": the run history of one integration, with one run expanded to its
// tables and its log rows (fetched once per run).
import { useCallback, useEffect, useRef, useState } from 'react';
import { ChevronDown, ChevronRight, CircleCheck, CircleX, LoaderCircle } from 'lucide-react';
import { Modal } from '../../components/Modal';
import { Badge, RefreshButton, Tile } from '../../components/ui';
import { fetchRunLog, listRuns } from '../../api/integrations';
import { entityLabel } from '../../lib/entities';
import { errorText } from '../../lib/errors';
import { countWord, formatCount, recordsWord } from '../../lib/format';
import {
  entitiesWithErrors,
  errorsWord,
  formatDuration,
  historyTiles,
  runStatusLabel,
  runStatusTone,
  type Integration,
  type RunSummary,
  type SyncLogEntry,
} from '../../lib/integrations';
import { formatStamp } from '../../lib/times';
import { notify } from '../../services/notify';

type Details = { state: 'loading' } | { state: 'done'; rows: SyncLogEntry[] } | { state: 'failed' };

export function RunStatusBadge({ status }: { status: string }) {
  return <Badge tone={runStatusTone(status)}>{runStatusLabel(status) || '—'}</Badge>;
}

function RunDetails({ run, details }: { run: RunSummary; details: Details | undefined }) {
  return (
    <div className="mt-3 grid gap-4 border-t border-gray-100 pt-3 lg:grid-cols-2">
      <div>
        <h3 className="mb-1 text-xs font-semibold uppercase text-gray-500">Tabelas</h3>
        <ul className="space-y-1 text-sm">
          {run.entities.map((e) => {
            const bad = e.status === 'error' || e.error_count > 0;
            return (
              <li key={e.entity_type} className="flex items-center gap-2">
                {e.status === 'done' && !bad ? (
                  <CircleCheck className="h-4 w-4 shrink-0 text-green-600" />
                ) : bad ? (
                  <CircleX className="h-4 w-4 shrink-0 text-red-600" />
                ) : (
                  <LoaderCircle className="h-4 w-4 shrink-0 animate-spin text-blue-600" />
                )}
                <span className="min-w-0 flex-1 truncate">{entityLabel(e.entity_type)}</span>
                {e.error_count > 0 ? <span className="text-xs font-semibold text-red-600">{e.error_count}!</span> : null}
                <span className="tabular-nums text-xs text-gray-600">{formatCount(e.record_count)}</span>
                <span className="text-xs text-gray-500">{countWord(e.batches_count, 'batch', 'batches')}</span>
              </li>
            );
          })}
        </ul>
      </div>
      <div className="min-w-0">
        <h3 className="mb-1 text-xs font-semibold uppercase text-gray-500">
          Logs ({details?.state === 'done' ? details.rows.length : 0})
        </h3>
        {!details || details.state === 'loading' ? (
          <p className="text-sm text-gray-500">Carregando...</p>
        ) : details.state === 'failed' || details.rows.length === 0 ? (
          <p className="text-sm text-gray-500">Nenhum log detalhado.</p>
        ) : (
          <ul className="max-h-72 space-y-1 overflow-y-auto pr-1 text-xs">
            {details.rows.map((l) => {
              const err = l.level === 'ERROR';
              return (
                <li key={l.id} className={`rounded px-2 py-1 ${err ? 'bg-red-50' : 'bg-gray-50'}`} data-testid="run-log-row">
                  <div className="flex flex-wrap items-center gap-1.5">
                    <Badge tone={err ? 'red' : 'gray'}>{l.level || '—'}</Badge>
                    <span className="text-gray-500">{formatStamp(l.created_at)}</span>
                    {l.entity_type ? <span className="text-gray-700">[{entityLabel(l.entity_type)}]</span> : null}
                    {(l.record_count ?? 0) > 0 ? <span className="text-gray-500">{formatCount(l.record_count ?? 0)} reg</span> : null}
                  </div>
                  <p className="break-anywhere whitespace-pre-wrap text-gray-800">{l.message}</p>
                  {l.details ? <p className="break-anywhere whitespace-pre-wrap text-gray-500">{l.details}</p> : null}
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </div>
  );
}

export function RunHistoryDialog({ integration, onClose }: { integration: Integration; onClose: () => void }) {
  const [runs, setRuns] = useState<RunSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [details, setDetails] = useState<Record<string, Details>>({});
  const fetched = useRef(new Set<string>());
  const [now, setNow] = useState(() => Date.now());

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setRuns(await listRuns(integration.id, 50));
      setNow(Date.now());
    } catch (e) {
      notify.error(errorText(e, 'Erro ao carregar execuções'));
    } finally {
      setLoading(false);
    }
  }, [integration.id]);

  useEffect(() => {
    void load();
  }, [load]);

  const toggle = (syncId: string) => {
    setExpanded((cur) => (cur === syncId ? null : syncId));
    if (fetched.current.has(syncId)) return;
    fetched.current.add(syncId);
    setDetails((d) => ({ ...d, [syncId]: { state: 'loading' } }));
    fetchRunLog(syncId)
      .then((rows) => setDetails((d) => ({ ...d, [syncId]: { state: 'done', rows } })))
      .catch((e) => {
        notify.error(errorText(e, 'Erro ao carregar detalhes'));
        setDetails((d) => ({ ...d, [syncId]: { state: 'failed' } }));
      });
  };

  const t = historyTiles(runs);
  return (
    <Modal
      title={`Execuções - ${integration.name}`}
      onClose={onClose}
      width="max-w-4xl"
      footer={
        <button type="button" className="btn-secondary" onClick={onClose}>
          Fechar
        </button>
      }
    >
      <div className="mb-4 flex justify-end">
        <RefreshButton busy={loading} onClick={() => void load()} />
      </div>
      {loading && runs.length === 0 ? (
        <p className="py-10 text-center text-sm text-gray-500">Carregando execuções...</p>
      ) : runs.length === 0 ? (
        <p className="rounded-lg bg-gray-50 p-6 text-center text-sm text-gray-500">
          Nenhuma execução registrada ainda. Ative a integração para iniciar.
        </p>
      ) : (
        <>
          <div className="mb-4 grid grid-cols-2 gap-3 lg:grid-cols-4">
            <Tile
              label="Última execução"
              value={t.newest ? <RunStatusBadge status={t.newest.status} /> : '—'}
              note={t.newest ? formatStamp(t.newest.started_at) : undefined}
            />
            <Tile label="Execuções" value={t.runs} note={`${formatCount(t.succeeded)} com sucesso`} />
            <Tile label="Registros" value={t.records} note="total acumulado" />
            <Tile
              label="Erros"
              value={t.errors}
              tone={t.errors > 0 ? 'red' : 'gray'}
              note={t.newest && t.newest.error_count > 0 ? `${formatCount(t.newest.error_count)} na última` : 'última sem erros'}
            />
          </div>
          <ul className="space-y-2">
            {runs.map((r) => {
              const open = expanded === r.sync_id;
              const bad = entitiesWithErrors(r);
              return (
                <li key={r.sync_id} className="rounded-lg border border-gray-200 p-3" data-testid="run-row" data-run={r.sync_id}>
                  <button type="button" className="flex w-full flex-wrap items-center gap-x-3 gap-y-1 text-left text-sm" aria-expanded={open} onClick={() => toggle(r.sync_id)}>
                    {open ? <ChevronDown className="h-4 w-4 text-gray-500" /> : <ChevronRight className="h-4 w-4 text-gray-500" />}
                    <RunStatusBadge status={r.status} />
                    <span className="text-gray-700">{formatStamp(r.started_at)}</span>
                    <span className="tabular-nums text-gray-500" data-testid="run-duration">
                      {formatDuration(r.started_at, r.ended_at, now)}
                    </span>
                    <span className="text-gray-500">{countWord(r.entities.length, 'tabela', 'tabelas')}</span>
                    <span className="text-gray-500">{recordsWord(r.total_records)}</span>
                    {r.error_count > 0 ? <span className="font-medium text-red-600">{errorsWord(r.error_count)}</span> : null}
                  </button>
                  {!open && bad.length ? (
                    <p className="break-anywhere ml-7 mt-1 text-xs text-red-600">Erros em: {bad.map(entityLabel).join(', ')}</p>
                  ) : null}
                  {open ? <RunDetails run={r} details={details[r.sync_id]} /> : null}
                </li>
              );
            })}
          </ul>
        </>
      )}
    </Modal>
  );
}
