// "Estatísticas": the queue figures and the per-entity state of one integration,
// with a forced re-read per entity type.
import { useEffect, useState } from 'react';
import { RefreshCw } from 'lucide-react';
import { Modal } from '../../components/Modal';
import { Spinner } from '../../components/Spinner';
import { Tile } from '../../components/ui';
import { fetchStats, rereadEntity } from '../../api/integrations';
import { entityLabel } from '../../lib/entities';
import { recordsWord } from '../../lib/format';
import type { Integration, IntegrationStats } from '../../lib/integrations';
import { formatStamp } from '../../lib/times';
import { reportActionFailure } from '../../services/dialogs';
import { notify } from '../../services/notify';

export function StatsDialog({ integration, onClose, onChanged }: { integration: Integration; onClose: () => void; onChanged: () => void }) {
  const [stats, setStats] = useState<IntegrationStats | null>(null);
  const [loading, setLoading] = useState(true);
  const [reading, setReading] = useState<Record<string, boolean>>({});

  useEffect(() => {
    let alive = true;
    fetchStats(integration.id)
      .then((s) => alive && setStats(s))
      .catch(() => alive && notify.error('Erro ao carregar estatísticas'))
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [integration.id]);

  const reread = async (type: string) => {
    const label = entityLabel(type);
    setReading((r) => ({ ...r, [type]: true }));
    try {
      const r = await rereadEntity(integration.id, type);
      notify.success(`${label}: ${r.message} (${recordsWord(r.queued)})`);
      onChanged();
    } catch (e) {
      reportActionFailure(e, `Erro ao sincronizar ${label}`);
    } finally {
      setReading((r) => ({ ...r, [type]: false }));
    }
  };

  return (
    <Modal
      title={`Estatísticas - ${integration.name}`}
      onClose={onClose}
      width="max-w-2xl"
      footer={
        <button type="button" className="btn-secondary" onClick={onClose}>
          Fechar
        </button>
      }
    >
      {loading ? (
        <div className="flex justify-center py-10">
          <Spinner className="h-6 w-6" />
        </div>
      ) : (
        <div className="space-y-5">
          <div className="grid grid-cols-[repeat(auto-fit,minmax(9.5rem,1fr))] gap-3">
            <Tile label="Pendentes" value={stats?.pending ?? 0} tone="amber" />
            <Tile label="Processados Hoje" value={stats?.today ?? 0} tone="green" />
            <Tile label="Erros" value={stats?.errors ?? 0} tone="red" />
          </div>
          <div>
            <h3 className="mb-2 text-sm font-semibold text-gray-900">Status por Entidade</h3>
            {stats && stats.entities.length ? (
              <ul className="divide-y divide-gray-100 rounded-lg border border-gray-200">
                {stats.entities.map((e, n) => {
                  const label = entityLabel(e.entity_type);
                  return (
                    <li key={`${e.entity_type}-${n}`} className="flex items-center gap-3 px-3 py-2" data-testid="stats-entity" data-entity={e.entity_type}>
                      <span
                        className={`h-2.5 w-2.5 shrink-0 rounded-full ${e.initial_load_done ? 'bg-green-500' : 'bg-amber-400'}`}
                        title={e.initial_load_done ? 'Carga inicial concluída' : 'Carga inicial pendente'}
                      />
                      <div className="min-w-0 flex-1">
                        <div className="truncate text-sm font-medium text-gray-900">{label}</div>
                        <div className="truncate text-xs text-gray-500">{e.entity_type}</div>
                      </div>
                      <div className="text-right text-xs text-gray-600">
                        <div className="tabular-nums">{recordsWord(e.record_count)}</div>
                        {e.last_sync_at ? <div className="text-gray-500">{formatStamp(e.last_sync_at)}</div> : null}
                      </div>
                      {/* Off while its re-read runs, but it keeps the focus: the
                          next entity is one Tab away. */}
                      <button
                        type="button"
                        className="rounded p-1.5 text-gray-500 hover:bg-gray-100 hover:text-primary-600 aria-disabled:opacity-50"
                        title={`Sincronizar ${label}`}
                        aria-label={`Sincronizar ${label}`}
                        aria-disabled={reading[e.entity_type] || undefined}
                        onClick={() => {
                          if (!reading[e.entity_type]) void reread(e.entity_type);
                        }}
                      >
                        <RefreshCw className={`h-4 w-4 ${reading[e.entity_type] ? 'animate-spin' : ''}`} />
                      </button>
                    </li>
                  );
                })}
              </ul>
            ) : (
              <p className="rounded-lg bg-gray-50 p-4 text-center text-sm text-gray-500">Nenhuma entidade sincronizada ainda.</p>
            )}
          </div>
        </div>
      )}
    </Modal>
  );
}
