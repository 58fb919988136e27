// "Instalação de Triggers (CDC)": the stored result of the last installation of
// one integration, or the installation that runs now.
import { LoaderCircle, RefreshCw } from 'lucide-react';
import { Modal } from '../../components/Modal';
import { Tile } from '../../components/ui';
import { createdCount, REPORT_SECTIONS, reportIsEmpty, reportStatus, type StoredTriggerResult } from '../../lib/triggers';
import { formatStamp } from '../../lib/times';

const STATUS_TONE: Record<string, 'green' | 'amber' | 'red' | 'blue' | 'gray'> = {
  Sucesso: 'green',
  'Com avisos': 'amber',
  Falhou: 'red',
  'Em andamento': 'blue',
};

export function TriggerReportDialog({
  result,
  busy,
  onClose,
  onReinstall,
}: {
  result: StoredTriggerResult | undefined;
  busy: boolean;
  onClose: () => void;
  onReinstall: () => void;
}) {
  const r = result?.report ?? null;
  const status = reportStatus(r, busy);
  return (
    <Modal
      title="Instalação de Triggers (CDC)"
      onClose={onClose}
      closable={!busy}
      width="max-w-3xl"
      footer={
        <div className="flex w-full flex-wrap items-center justify-between gap-3">
          <span className="text-xs text-gray-500">Idempotente — pode ser executado múltiplas vezes sem efeito colateral.</span>
          <div className="flex gap-3">
            <button type="button" className="btn-secondary" onClick={onClose} disabled={busy}>
              Fechar
            </button>
            <button type="button" className="btn-primary" onClick={onReinstall} disabled={busy}>
              <RefreshCw className={`h-4 w-4 ${busy ? 'animate-spin' : ''}`} />
              {busy ? 'Reinstalando...' : 'Reinstalar'}
            </button>
          </div>
        </div>
      }
    >
      {busy ? (
        <div className="space-y-4">
          <div className="flex items-center gap-3 rounded-lg bg-blue-50 p-4 text-sm text-blue-900" role="status">
            <LoaderCircle className="h-5 w-5 animate-spin" />
            Instalando triggers no banco do cliente...
          </div>
          <div className="grid grid-cols-2 gap-3 md:grid-cols-5">
            <Tile label="Status" value={status} tone="blue" words />
          </div>
        </div>
      ) : !result || !r ? (
        <p className="rounded-lg bg-gray-50 p-6 text-center text-sm text-gray-500">Nenhum relatório disponível.</p>
      ) : (
        <div className="space-y-4">
          <div className="text-sm text-gray-600">
            <p className="break-anywhere font-medium text-gray-900">{result.connection_name}</p>
            <p>Executado em {formatStamp(result.ran_at, { empty: '—' })}</p>
          </div>
          <div className="grid grid-cols-2 gap-3 md:grid-cols-5">
            <Tile label="Status" value={status} tone={STATUS_TONE[status] ?? 'gray'} words />
            <Tile label="Modo" value={result.multi_company ? 'Multi-empresa' : 'Empresa única'} words />
            <Tile label="Criados" value={createdCount(r)} />
            <Tile label="Atualizados" value={r.triggers_updated.length} />
            <Tile label="Avisos" value={r.warnings.length} tone={r.warnings.length ? 'amber' : 'gray'} />
          </div>
          {reportIsEmpty(r) ? (
            <p className="rounded-lg bg-gray-50 p-4 text-center text-sm text-gray-500">Nenhuma ação executada — relatório vazio.</p>
          ) : (
            REPORT_SECTIONS.filter(([k]) => r[k].length > 0).map(([k, title]) => (
              <section key={k} data-testid="report-section" data-section={k}>
                <h3 className={`mb-1 text-sm font-semibold ${k === 'warnings' ? 'text-amber-800' : 'text-gray-900'}`}>
                  {title} ({r[k].length})
                </h3>
                {k === 'warnings' ? (
                  <p className="mb-1 text-xs text-gray-500">
                    Tabelas ou colunas ausentes e erros de DDL; não impedem as tabelas que existem.
                  </p>
                ) : null}
                <ul
                  className={`max-h-48 overflow-y-auto rounded-lg border p-2 font-mono text-xs ${k === 'warnings' ? 'border-amber-200 bg-amber-50 text-amber-900' : 'border-gray-200 bg-gray-50 text-gray-700'}`}
                >
                  {r[k].map((item, n) => (
                    <li key={n} className="break-anywhere whitespace-pre-wrap">
                      {item}
                    </li>
                  ))}
                </ul>
              </section>
            ))
          )}
        </div>
      )}
    </Modal>
  );
}
