// "Sincronizações": what the worker wrote into the ERP (sales, customers), with
// counts, filters, the reply of each result and the retry of a failed one.
import { useState } from 'react';
import { CircleCheck, CircleX, Clock, Copy, DollarSign, History, RotateCcw, ShoppingCart, Users } from 'lucide-react';
import { FilterBar, NO_FILTERS, type Filters } from '../components/FilterBar';
import { PageHeader } from '../components/PageHeader';
import { ListingSection } from '../components/ListingSection';
import { Badge, RefreshButton, Tile } from '../components/ui';
import { FOCUS_ROW, useRowNavigation } from '../components/useRowNavigation';
import { listResults, retryResult } from '../api/results';
import { errorText } from '../lib/errors';
import { formatBRL, recordsWord } from '../lib/format';
import {
  copyText,
  identification,
  resultEntityLabel,
  resultStatus,
  resultTiles,
  retorno,
  resultKey,
  RETRYABLE,
  STATUS_FILTER,
  valueText,
  type ResultRow,
} from '../lib/results';
import { cut, formatStamp } from '../lib/times';
import { copyToClipboard } from '../services/clipboard';
import { useIntegrationChoices, usePolledListing } from '../services/listing';
import { notify } from '../services/notify';

const ENTITY_FILTER = [
  ['', 'Todas as entidades'],
  ['sale', 'Vendas'],
  ['customer', 'Clientes'],
] as const;

function Retorno({ row, tabIndex }: { row: ResultRow; tabIndex: number }) {
  const r = retorno(row);
  if (r.kind === 'error') {
    const copy = async () => {
      const text = copyText(row);
      if (!text) {
        notify.warning('Sem mensagem de erro para copiar');
        return;
      }
      if (await copyToClipboard(text)) notify.success('Erro copiado');
      else notify.error('Falha ao copiar');
    };
    return (
      <div className="flex items-start gap-1.5">
        <span className="break-anywhere min-w-0 whitespace-pre-wrap text-xs text-red-700" title={r.full} data-testid="retorno-error">
          {r.code ? <span className="font-mono font-semibold">[{r.code}] </span> : null}
          {r.short}
        </span>
        <button type="button" className="shrink-0 rounded p-1 text-gray-500 hover:bg-gray-100 hover:text-gray-700" title="Copiar erro" aria-label="Copiar erro" tabIndex={tabIndex} onClick={() => void copy()}>
          <Copy className="h-3.5 w-3.5" />
        </button>
      </div>
    );
  }
  if (r.kind === 'nf')
    return (
      <div className="text-xs">
        <div className="font-medium text-gray-800">#{r.number}</div>
        {r.keyHead ? <div className="font-mono text-gray-500">{r.keyHead}</div> : null}
      </div>
    );
  if (r.kind === 'customer') return <span className="break-anywhere font-mono text-xs text-gray-700">{r.externalId}</span>;
  return <span className="text-gray-500">—</span>;
}

export function ResultsPage() {
  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  const integrations = useIntegrationChoices();
  const { rows, counts, loading, failure, refresh } = usePolledListing(listResults, { limit: 200, ...filters }, 'Erro ao carregar sincronizações');
  const [retrying, setRetrying] = useState<Record<string, boolean>>({});
  const t = resultTiles(counts, rows, filters.entity_type);
  const nav = useRowNavigation(rows.length);

  const retry = async (r: ResultRow) => {
    const ok = window.confirm(
      `Re-tentar o envio de "${identification(r)}" ao ERP?\n\nA API Central vai oferecer este item ao worker de novo, e o registro atual sai deste histórico.`,
    );
    if (!ok) return;
    const key = resultKey(r);
    setRetrying((m) => ({ ...m, [key]: true }));
    try {
      await retryResult(r);
      notify.success('Item re-enfileirado — o worker vai re-tentar na próxima passagem');
      void refresh();
    } catch (e) {
      notify.error(errorText(e, 'Falha ao re-enfileirar'));
    } finally {
      setRetrying((m) => ({ ...m, [key]: false }));
    }
  };

  return (
    <div className="space-y-6">
      <PageHeader
        title="Sincronizações"
        note="Histórico do que o worker gravou no ERP: vendas, clientes e outras entidades recebidas da API Central."
        actions={
          <RefreshButton busy={loading} onClick={() => void refresh()} />
        }
      />
      {/* The money figure is the longest: it takes two columns so a shop's month fits. */}
      <div className={`grid grid-cols-2 gap-3 sm:grid-cols-3 ${t.showTotal ? 'xl:grid-cols-7' : 'xl:grid-cols-5'}`}>
        <Tile label="Vendas" value={t.sales} icon={ShoppingCart} />
        <Tile label="Clientes" value={t.customers} icon={Users} />
        <Tile label="OK" value={t.ok} tone="green" icon={CircleCheck} />
        <Tile label="Pendentes" value={t.pending} tone="yellow" icon={Clock} />
        <Tile label="Com erro" value={t.failed} tone="red" icon={CircleX} />
        {t.showTotal ? <Tile label="Total faturado" value={formatBRL(t.total)} tone="green" icon={DollarSign} className="col-span-2 sm:col-span-1 xl:col-span-2" long /> : null}
      </div>
      <FilterBar value={filters} onChange={setFilters} entities={ENTITY_FILTER} statuses={STATUS_FILTER} integrations={integrations} />
      <ListingSection
        count={rows.length}
        loading={loading}
        failure={failure}
        emptyIcon={History}
        emptyText="Nenhum registro de sincronização ainda. Cada vez que o worker processar vendas ou clientes, eles aparecem aqui."
        footer={`${recordsWord(rows.length)} — atualiza automaticamente a cada 15s`}
        footerTestId="results-footer"
      >
        {/* Fixed columns wide enough for their badges, a CNPJ, a date and an error
            code, the name taking what is left: below its least width the table
            scrolls sideways inside its box instead of squeezing its text. */}
        <table className={`w-full table-fixed text-left text-sm ${t.showTotal ? 'min-w-[65rem]' : 'min-w-[57.5rem]'}`} data-testid="results-table">
          <colgroup>
            <col className="w-[5.5rem]" />
            <col />
            <col className="w-[10.5rem]" />
            {t.showTotal ? <col className="w-[7.5rem]" /> : null}
            <col className="w-[7.5rem]" />
            <col className="w-52" />
            <col className="w-32" />
            <col className="w-14" />
          </colgroup>
          <thead className="sticky top-0 z-10 border-b border-gray-200 bg-gray-50 text-xs uppercase text-gray-600">
            <tr>
              <th className="px-3 py-2 font-medium">Tipo</th>
              <th className="px-3 py-2 font-medium">Identificação</th>
              <th className="px-3 py-2 font-medium">Detalhe</th>
              {t.showTotal ? <th className="px-3 py-2 text-right font-medium">Valor</th> : null}
              <th className="px-3 py-2 font-medium">Status</th>
              <th className="px-3 py-2 font-medium">Retorno</th>
              <th className="px-3 py-2 font-medium">Sincronizado em</th>
              <th className="px-3 py-2 font-medium">Ações</th>
            </tr>
          </thead>
          <tbody className="divide-y divide-gray-100" {...nav.bodyProps}>
            {rows.map((r, i) => {
              const st = resultStatus(r.status);
              const key = resultKey(r);
              const tab = nav.tabbable(i) ? 0 : -1;
              return (
                <tr key={key} className={`align-top ${FOCUS_ROW}`} data-testid="result-row" data-entity-id={r.entity_id} data-row={i} tabIndex={tab}>
                  <td className="px-3 py-2">
                    <Badge tone={r.entity_type === 'sale' ? 'blue' : 'sky'}>{resultEntityLabel(r.entity_type)}</Badge>
                  </td>
                  <td className="px-3 py-2">
                    <div className="break-anywhere font-medium text-gray-900">{identification(r)}</div>
                    {r.external_id ? (
                      <div className="break-anywhere font-mono text-xs text-gray-500" title={r.external_id}>
                        {cut(r.external_id, 16)}
                      </div>
                    ) : null}
                  </td>
                  <td className="break-anywhere px-3 py-2 text-gray-600">{r.secondary_label || '—'}</td>
                  {t.showTotal ? <td className="px-3 py-2 text-right tabular-nums text-gray-800">{valueText(r)}</td> : null}
                  <td className="px-3 py-2">
                    <Badge tone={st.tone}>{st.label}</Badge>
                  </td>
                  <td className="px-3 py-2">
                    <Retorno row={r} tabIndex={tab} />
                  </td>
                  <td className="px-3 py-2 text-xs text-gray-600">{formatStamp(r.synced_at)}</td>
                  <td className="px-3 py-2">
                    {RETRYABLE.has(r.status) ? (
                      <button
                        type="button"
                        className="rounded p-1.5 text-primary-600 hover:bg-primary-50 disabled:opacity-50"
                        title="Re-tentar envio ao ERP"
                        aria-label="Re-tentar envio ao ERP"
                        disabled={!!retrying[key]}
                        tabIndex={tab}
                        onClick={() => void retry(r)}
                      >
                        <RotateCcw className={`h-4 w-4 ${retrying[key] ? 'animate-spin' : ''}`} />
                      </button>
                    ) : null}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </ListingSection>
    </div>
  );
}
