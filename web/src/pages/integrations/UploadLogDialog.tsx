// "Logs de sincronização": the newest 100 upload-log rows of one integration,
// all levels, INFO or ERROR only.
import { useCallback, useEffect, useRef, useState } from 'react';
import { CircleAlert, Info, RefreshCw } from 'lucide-react';
import { Modal } from '../../components/Modal';
import { Spinner } from '../../components/Spinner';
import { Badge } from '../../components/ui';
import { fetchUploadLog } from '../../api/integrations';
import { entityLabel } from '../../lib/entities';
import { countWord, recordsWord } from '../../lib/format';
import type { Integration, SyncLogEntry } from '../../lib/integrations';
import { LatestRequest } from '../../lib/latest';
import { formatStamp } from '../../lib/times';
import { notify } from '../../services/notify';

const FILTERS = [
  ['', 'Todos'],
  ['INFO', 'Info'],
  ['ERROR', 'Erros'],
] as const;

export function LogRowText({ e }: { e: SyncLogEntry }) {
  return (
    <>
      <p className="break-anywhere whitespace-pre-wrap text-sm text-gray-800">{e.message}</p>
      {e.details ? <p className="break-anywhere mt-0.5 whitespace-pre-wrap text-xs text-gray-500">{e.details}</p> : null}
    </>
  );
}

export function UploadLogDialog({ integration, onClose }: { integration: Integration; onClose: () => void }) {
  const [level, setLevel] = useState('');
  const [rows, setRows] = useState<SyncLogEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const latest = useRef(new LatestRequest());

  const load = useCallback(
    async (lv: string) => {
      const ticket = latest.current.take();
      setLoading(true);
      try {
        const list = await fetchUploadLog(integration.id, lv);
        if (latest.current.isLatest(ticket)) setRows(list);
      } catch {
        if (latest.current.isLatest(ticket)) {
          notify.error('Erro ao carregar logs');
          setRows([]);
        }
      } finally {
        if (latest.current.isLatest(ticket)) setLoading(false);
      }
    },
    [integration.id],
  );

  useEffect(() => {
    void load(level);
  }, [load, level]);
  useEffect(() => () => latest.current.cancel(), []);

  return (
    <Modal
      title={`Logs de Sincronização - ${integration.name}`}
      onClose={onClose}
      width="max-w-3xl"
      footer={
        <div className="flex w-full items-center justify-between">
          <span className="text-sm text-gray-500" data-testid="log-count">
            {countWord(rows.length, 'registro encontrado', 'registros encontrados')}
          </span>
          <button type="button" className="btn-secondary" onClick={onClose}>
            Fechar
          </button>
        </div>
      }
    >
      <div className="mb-3 flex flex-wrap items-center justify-between gap-2">
        <p className="text-sm text-gray-500">Últimos 100 registros</p>
        <div className="flex items-center gap-2">
          <div className="flex rounded-lg border border-gray-300 p-0.5" role="group" aria-label="Nível">
            {FILTERS.map(([v, l]) => (
              <button
                key={v}
                type="button"
                aria-pressed={level === v}
                className={`rounded-md px-3 py-1 text-sm ${level === v ? 'bg-primary-600 text-white' : 'text-gray-700 hover:bg-gray-100'}`}
                onClick={() => setLevel(v)}
              >
                {l}
              </button>
            ))}
          </div>
          <button type="button" className="btn-secondary px-2.5" title="Atualizar" aria-label="Atualizar" onClick={() => void load(level)}>
            <RefreshCw className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
          </button>
        </div>
      </div>
      {loading && rows.length === 0 ? (
        <div className="flex justify-center py-10">
          <Spinner className="h-6 w-6" />
        </div>
      ) : rows.length === 0 ? (
        <p className="rounded-lg bg-gray-50 p-6 text-center text-sm text-gray-500">Nenhum log encontrado</p>
      ) : (
        <ul className="space-y-2">
          {rows.map((e) => {
            const isError = e.level === 'ERROR';
            return (
              <li key={e.id} className={`flex gap-3 rounded-lg border p-3 ${isError ? 'border-red-100 bg-red-50/50' : 'border-gray-100'}`} data-testid="upload-log-row" data-level={e.level}>
                {isError ? <CircleAlert className="mt-0.5 h-4 w-4 shrink-0 text-red-600" /> : <Info className="mt-0.5 h-4 w-4 shrink-0 text-blue-600" />}
                <div className="min-w-0 flex-1">
                  <div className="flex flex-wrap items-center gap-2 text-xs text-gray-500">
                    <Badge tone={isError ? 'red' : 'blue'}>{e.level || '—'}</Badge>
                    <span>{formatStamp(e.created_at)}</span>
                    {e.entity_type ? <span className="font-medium text-gray-700">{entityLabel(e.entity_type)}</span> : null}
                  </div>
                  <LogRowText e={e} />
                  {(e.record_count ?? 0) > 0 ? (
                    <p className="mt-0.5 text-xs text-gray-500">
                      {recordsWord(e.record_count ?? 0)}
                      {e.batch_number ? ` (batch ${e.batch_number})` : ''}
                    </p>
                  ) : null}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </Modal>
  );
}
