// "Reconciliação": sends the ERP's existing order codes to the central service,
// which answers with a batch of ghost sales awaiting a super admin's approval.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { SearchCheck } from 'lucide-react';
import { Modal } from '../../components/Modal';
import { PasswordDialog } from '../../components/PasswordDialog';
import { listIntegrations } from '../../api/integrations';
import { reconcile } from '../../api/maintenance';
import { errorText } from '../../lib/errors';
import { formatBRL, formatCount, formatDate } from '../../lib/format';
import { integrationLabel, type Integration } from '../../lib/integrations';
import { isWrongPassword, orphanLabel, reconcileFailureText, WRONG_PASSWORD, type ReconcileResult } from '../../lib/reconcile';
import { confirmQuestion } from '../../services/dialogs';
import { notify } from '../../services/notify';

function label(i: Integration): string {
  return integrationLabel(i) || i.id;
}

export function ReconcileSection() {
  const [integrations, setIntegrations] = useState<Integration[]>([]);
  const [chosen, setChosen] = useState('');
  const [failure, setFailure] = useState<string | null>(null);
  const [asking, setAsking] = useState<Integration | null>(null);
  const [result, setResult] = useState<ReconcileResult | null>(null);
  // The dialogs open after a confirmation that took the focus: when they close,
  // it goes back to the button that started it all.
  const button = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let alive = true;
    listIntegrations()
      .then((l) => alive && setIntegrations(l))
      .catch((e) => {
        if (!alive) return;
        setIntegrations([]);
        const text = errorText(e, 'Erro ao carregar integrações');
        setFailure(text);
        notify.error(text);
      });
    return () => {
      alive = false;
    };
  }, []);

  const start = async () => {
    const integ = integrations.find((i) => i.id === chosen);
    if (!integ) return;
    const ok = await confirmQuestion(
      'Gerar lote de reconciliação',
      `Integração: ${label(integ)}. Os orçamentos que existem hoje no Norvix serão comparados com as vendas da plataforma. ` +
        'As vendas que não existem mais no ERP formam um lote que aguarda a aprovação de um super admin.',
    );
    if (ok) setAsking(integ);
  };

  return (
    <section className="card p-6" aria-labelledby="reconcile-title">
      <h2 id="reconcile-title" className="mb-1 flex items-center gap-2 text-lg font-semibold text-gray-900">
        <SearchCheck className="h-5 w-5 text-primary-600" />
        Reconciliação
      </h2>
      <p className="mb-4 text-sm text-gray-500">
        Procura vendas-fantasma: vendas que continuam na plataforma mas cujo orçamento foi excluído no Norvix.
      </p>
      <div className="flex flex-wrap items-end gap-3">
        <div className="min-w-64 flex-1">
          <label htmlFor="reconcile-integration" className="label">
            Integração
          </label>
          <select
            id="reconcile-integration"
            className="input"
            value={chosen}
            onChange={(e) => setChosen(e.target.value)}
            aria-describedby={failure ? 'reconcile-failure' : undefined}
          >
            <option value="">Selecione uma integração</option>
            {integrations.map((i) => (
              <option key={i.id} value={i.id}>
                {label(i)}
              </option>
            ))}
          </select>
          {failure ? (
            <p id="reconcile-failure" className="mt-1 break-words text-sm text-red-700" data-testid="load-failure">
              {failure}
            </p>
          ) : null}
        </div>
        <button ref={button} type="button" className="btn-primary" disabled={!chosen || asking !== null} onClick={() => void start()}>
          Verificar e gerar lote
        </button>
      </div>
      {asking ? (
        <ReconcileDialog
          integration={asking}
          returnFocus={button}
          onClose={() => setAsking(null)}
          onDone={(r) => {
            setAsking(null);
            setResult(r);
          }}
        />
      ) : null}
      {result ? <ResultDialog result={result} onClose={() => setResult(null)} returnFocus={button} /> : null}
    </section>
  );
}

function ReconcileDialog({
  integration,
  onClose,
  onDone,
  returnFocus,
}: {
  integration: Integration;
  onClose: () => void;
  onDone: (r: ReconcileResult) => void;
  returnFocus: RefObject<HTMLButtonElement | null>;
}) {
  const run = async (password: string) => {
    try {
      const res = await reconcile(integration.id, password);
      if ((res.orphan_count ?? 0) === 0) notify.success('Nenhuma venda-fantasma encontrada — nada a reconciliar.');
      else notify.success(`Lote #${res.batch_id ?? '—'} enviado — aguardando aprovação de um super admin.`);
      onDone(res);
      return null;
    } catch (e) {
      return isWrongPassword(e) ? WRONG_PASSWORD : reconcileFailureText(e);
    }
  };
  return (
    <PasswordDialog
      title="Confirmar reconciliação"
      id="reconcile-password"
      submitLabel="Gerar lote"
      busyLabel="Verificando..."
      onClose={onClose}
      onSubmit={run}
      returnFocus={returnFocus}
    >
      <p className="break-anywhere">
        Integração: <strong>{label(integration)}</strong>
      </p>
      <p className="rounded-lg bg-amber-50 p-3 text-amber-900">
        O lote não cancela nada sozinho: as vendas só são canceladas se um super admin aprovar o lote.
      </p>
    </PasswordDialog>
  );
}

function ResultDialog({ result, onClose, returnFocus }: { result: ReconcileResult; onClose: () => void; returnFocus: RefObject<HTMLButtonElement | null> }) {
  const count = result.orphan_count ?? 0;
  const title = count === 0 ? 'Nada a reconciliar' : `Lote #${result.batch_id ?? '—'} gerado`;
  return (
    <Modal
      title={title}
      onClose={onClose}
      returnFocus={returnFocus}
      width="max-w-2xl"
      footer={
        <button type="button" className="btn-primary" onClick={onClose}>
          Fechar
        </button>
      }
    >
      <div className="grid grid-cols-2 gap-4">
        <div className="rounded-lg bg-gray-50 p-4">
          <div className="text-xs text-gray-500">Orçamentos no Norvix</div>
          <div className="text-2xl font-bold text-gray-900">{result.snapshot_size === undefined ? '—' : formatCount(result.snapshot_size)}</div>
        </div>
        <div className="rounded-lg bg-gray-50 p-4">
          <div className="text-xs text-gray-500">Vendas-fantasma</div>
          <div className="text-2xl font-bold text-gray-900">{result.orphan_count === undefined ? '—' : formatCount(result.orphan_count)}</div>
        </div>
      </div>
      {count > 0 ? (
        <div className="mt-5">
          <h3 className="mb-2 text-sm font-semibold text-gray-800">Vendas que serão canceladas se o super admin aprovar</h3>
          <ul className="divide-y divide-gray-100 rounded-lg border border-gray-200" data-testid="orphans">
            {result.orphans.map((o, i) => (
              <li key={i} className="flex flex-wrap items-center gap-x-4 gap-y-1 px-3 py-2 text-sm">
                <span className="font-medium text-gray-900">
                  {orphanLabel(o)}
                </span>
                <span className="break-anywhere min-w-0 flex-1 text-gray-600">
                  {typeof o.client_name === 'string' && o.client_name ? o.client_name : 'Cliente —'}
                </span>
                <span className="text-gray-500">{formatDate(o.issued_at)}</span>
                <span className="rounded bg-gray-100 px-1.5 py-0.5 text-xs font-medium uppercase text-gray-700">
                  {typeof o.status === 'string' ? o.status.toUpperCase() : '—'}
                </span>
                <span className="font-medium text-gray-900">{formatBRL(o.total_amount)}</span>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </Modal>
  );
}
