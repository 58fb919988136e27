// "Norvix → API": what change capture found in the ERP and queued for the
// central service (the local sync_queue), with a side panel per row.
import { memo, useEffect, useRef, useState } from 'react';
import { ArrowRightLeft, CircleCheck, CircleX, Clock, Layers, X } from 'lucide-react';
import { FilterBar, NO_FILTERS, type Filters } from '../components/FilterBar';
import { PageHeader } from '../components/PageHeader';
import { ListingSection } from '../components/ListingSection';
import { Badge, RefreshButton, Tile } from '../components/ui';
import { useDialogKeys } from '../components/useDialogKeys';
import { FOCUS_ROW, useRowNavigation } from '../components/useRowNavigation';
import { fetchQueueRow, listQueue } from '../api/queue';
import { QUEUE_ENTITIES, queueEntityLabel } from '../lib/entities';
import { errorText } from '../lib/errors';
import { formatCount, recordsWord } from '../lib/format';
import { LatestRequest } from '../lib/latest';
import {
  changeTone,
  entityChips,
  prettyPayload,
  QUEUE_STATUS_FILTER,
  queueStatus,
  queueTiles,
  type QueueRow,
} from '../lib/queue';
import { cut, formatStamp } from '../lib/times';
import { usePolledListing, useIntegrationChoices } from '../services/listing';
import { notify } from '../services/notify';

const ENTITY_FILTER: ReadonlyArray<readonly [string, string]> = [['', 'Todas as entidades'], ...QUEUE_ENTITIES];
const stamp = (v: string) => formatStamp(v, { zoneLessUTC: true });

const Row = memo(function Row({ r, index, tabIndex, onOpen }: { r: QueueRow; index: number; tabIndex: number; onOpen: (r: QueueRow) => void }) {
  const st = queueStatus(r.status);
  return (
    <tr
      className={`cursor-pointer align-top hover:bg-primary-50/40 ${FOCUS_ROW}`}
      data-testid="queue-row"
      data-id={r.id}
      data-row={index}
      tabIndex={tabIndex}
      onClick={() => onOpen(r)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onOpen(r);
        }
      }}
    >
      <td className="px-3 py-2">
        <Badge tone="blue" wrap>
          {queueEntityLabel(r.entity_type)}
        </Badge>
      </td>
      <td className="break-anywhere px-3 py-2 font-mono text-xs text-gray-700" title={r.external_id}>
        {cut(r.external_id, 24)}
      </td>
      <td className="px-3 py-2">
        <Badge tone={changeTone(r.change_type)}>{r.change_type.toUpperCase()}</Badge>
      </td>
      <td className="px-3 py-2">
        <Badge tone={st.tone}>{st.label}</Badge>
      </td>
      <td className={`px-3 py-2 tabular-nums ${r.retry_count > 0 ? 'font-semibold text-red-600' : 'text-gray-600'}`} data-testid="queue-retries">
        {r.retry_count}
      </td>
      <td className="break-anywhere px-3 py-2 text-xs text-red-700" title={r.error_msg || undefined}>
        {r.error_msg ? cut(r.error_msg, 50) : <span className="text-gray-500">—</span>}
      </td>
      <td className="px-3 py-2 text-xs text-gray-600">{stamp(r.updated_at)}</td>
    </tr>
  );
});

function SidePanel({ row, loadingPayload, onClose }: { row: QueueRow; loadingPayload: boolean; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useDialogKeys(ref, { onClose });
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    // The click that opened the panel must not close it.
    const h = window.setTimeout(() => document.addEventListener('mousedown', onDown), 0);
    return () => {
      window.clearTimeout(h);
      document.removeEventListener('mousedown', onDown);
    };
  }, [onClose]);
  const st = queueStatus(row.status);
  const field = (label: string, value: string) => (
    <>
      <dt className="text-gray-500">{label}</dt>
      <dd className="break-anywhere text-gray-900">{value}</dd>
    </>
  );
  return (
    <aside
      ref={ref}
      className="fixed inset-y-0 right-0 z-50 flex w-full max-w-xl flex-col border-l border-gray-200 bg-white shadow-2xl outline-none"
      role="dialog"
      aria-modal="true"
      aria-label="Detalhe da linha"
      tabIndex={-1}
      data-testid="queue-panel"
    >
      <div className="flex items-start justify-between gap-3 border-b border-gray-100 px-5 py-4">
        <div className="min-w-0">
          <div className="flex flex-wrap gap-2">
            <Badge tone="blue">{queueEntityLabel(row.entity_type)}</Badge>
            <Badge tone={changeTone(row.change_type)}>{row.change_type.toUpperCase()}</Badge>
          </div>
          <h2 className="break-anywhere mt-1 font-mono text-sm font-normal text-gray-700" data-testid="queue-panel-title">
            #{row.id} · {row.external_id}
          </h2>
        </div>
        <button type="button" className="rounded p-1 text-gray-500 hover:bg-gray-100 hover:text-gray-600" onClick={onClose} aria-label="Fechar">
          <X className="h-5 w-5" />
        </button>
      </div>
      <div className="flex-1 space-y-4 overflow-y-auto px-5 py-4 text-sm">
        <dl className="grid grid-cols-[7rem_1fr] gap-x-3 gap-y-1">
          <dt className="text-gray-500">Status</dt>
          <dd>
            <Badge tone={st.tone}>{st.label}</Badge>
          </dd>
          {field('Tentativas', String(row.retry_count))}
          {field('Criado', stamp(row.created_at))}
          {field('Atualizado', stamp(row.updated_at))}
          {row.checksum ? field('Checksum', row.checksum) : null}
          {row.integration_id ? field('Integração', row.integration_id) : null}
        </dl>
        {row.error_msg ? (
          <div>
            <h3 className="mb-1 text-xs font-semibold uppercase text-gray-500">Erro</h3>
            <pre className="break-anywhere whitespace-pre-wrap rounded-lg bg-red-50 p-3 text-xs text-red-800">{row.error_msg}</pre>
          </div>
        ) : null}
        <div>
          <h3 className="mb-1 text-xs font-semibold uppercase text-gray-500">Payload (JSON)</h3>
          {loadingPayload ? (
            <p className="text-gray-500">Carregando…</p>
          ) : (
            <pre className="break-anywhere max-h-[60vh] overflow-auto whitespace-pre-wrap rounded-lg bg-gray-900 p-3 font-mono text-xs text-gray-100" data-testid="queue-payload">
              {prettyPayload(row.data)}
            </pre>
          )}
        </div>
      </div>
    </aside>
  );
}

export function QueuePage() {
  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  const integrations = useIntegrationChoices();
  const { rows, counts, loading, failure, refresh } = usePolledListing(listQueue, { limit: 300, ...filters }, 'Erro ao carregar sincronizações inbound');
  const [panel, setPanel] = useState<{ row: QueueRow; loading: boolean } | null>(null);
  const detail = useRef(new LatestRequest());
  const nav = useRowNavigation(rows.length);
  const t = queueTiles(counts);
  const chips = entityChips(counts.by_entity_type);

  const open = useRef((r: QueueRow) => {
    const ticket = detail.current.take();
    setPanel({ row: r, loading: true });
    fetchQueueRow(r.id)
      .then((row) => {
        if (detail.current.isLatest(ticket)) setPanel({ row, loading: false });
      })
      .catch((e) => {
        if (!detail.current.isLatest(ticket)) return;
        notify.error(errorText(e, 'Erro ao carregar detalhe'));
        setPanel(null);
      });
  }).current;
  const close = useRef(() => {
    detail.current.cancel();
    setPanel(null);
  }).current;
  useEffect(() => () => detail.current.cancel(), []);

  return (
    <div className="space-y-6">
      <PageHeader
        title="Sincronizações — Norvix → API"
        note="O que a captura de mudanças (CDC) encontrou no Norvix e enviou à API Central, lido da fila local sync_queue. Atualiza a cada 15 segundos."
        actions={
          <RefreshButton busy={loading} onClick={() => void refresh()} />
        }
      />
      <div className="grid grid-cols-2 gap-3 xl:grid-cols-4">
        <Tile label="Total" value={t.total} icon={Layers} />
        <Tile label="Pendentes" value={t.pending} tone="yellow" icon={Clock} />
        <Tile label="Enviadas" value={t.completed} tone="green" icon={CircleCheck} />
        <Tile label="Com erro" value={t.failed} tone="red" icon={CircleX} />
      </div>
      {chips.length ? (
        <section className="card p-4" aria-label="Por entidade">
          <h2 className="mb-2 text-sm font-semibold text-gray-900">Por entidade</h2>
          <div className="flex flex-wrap gap-2">
            {chips.map(([type, n]) => {
              const on = filters.entity_type === type;
              return (
                <button
                  key={type}
                  type="button"
                  aria-pressed={on}
                  data-testid="entity-chip"
                  className={`inline-flex max-w-full items-center gap-1.5 rounded-full border px-3 py-1 text-xs font-medium ${on ? 'border-primary-600 bg-primary-600 text-white' : 'border-gray-200 bg-white text-gray-700 hover:border-primary-300'}`}
                  onClick={() => setFilters({ ...filters, entity_type: on ? '' : type })}
                >
                  <ArrowRightLeft className="h-3.5 w-3.5 shrink-0" />
                  <span className="truncate">{queueEntityLabel(type)}</span>
                  <span className={`tabular-nums ${on ? 'text-white' : 'text-gray-600'}`}>{formatCount(n)}</span>
                </button>
              );
            })}
          </div>
        </section>
      ) : null}
      <FilterBar value={filters} onChange={setFilters} entities={ENTITY_FILTER} statuses={QUEUE_STATUS_FILTER} integrations={integrations} />
      <ListingSection
        count={rows.length}
        loading={loading}
        failure={failure}
        emptyIcon={ArrowRightLeft}
        emptyText="Nenhum delta capturado pelo CDC ainda. Quando o worker detectar mudanças no Norvix, aparecem aqui."
        footer={`${recordsWord(rows.length)} — clique numa linha para ver o payload JSON.`}
        footerTestId="queue-footer"
      >
        <table className="w-full min-w-[60rem] table-fixed text-left text-sm" data-testid="queue-table">
          <colgroup>
            <col className="w-52" />
            <col className="w-[20%]" />
            <col className="w-24" />
            <col className="w-28" />
            <col className="w-24" />
            <col />
            <col className="w-40" />
          </colgroup>
          <thead className="sticky top-0 z-10 border-b border-gray-200 bg-gray-50 text-xs uppercase text-gray-600">
            <tr>
              <th className="px-3 py-2 font-medium">Entidade</th>
              <th className="px-3 py-2 font-medium">External ID</th>
              <th className="px-3 py-2 font-medium">Mudança</th>
              <th className="px-3 py-2 font-medium">Status</th>
              <th className="px-3 py-2 font-medium">Tentativas</th>
              <th className="px-3 py-2 font-medium">Erro</th>
              <th className="px-3 py-2 font-medium">Atualizado em</th>
            </tr>
          </thead>
          <tbody className="divide-y divide-gray-100" {...nav.bodyProps}>
            {rows.map((r, i) => (
              <Row key={r.id} r={r} index={i} tabIndex={nav.tabIndexOf(i)} onOpen={open} />
            ))}
          </tbody>
        </table>
      </ListingSection>
      {panel ? <SidePanel row={panel.row} loadingPayload={panel.loading} onClose={close} /> : null}
    </div>
  );
}
