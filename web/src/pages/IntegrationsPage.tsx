// "Integrações": every integration with its worker, last run and live run; the
// form, the activation and the per-integration dialogs.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Plus, Workflow } from 'lucide-react';
import { PageHeader } from '../components/PageHeader';
import { Spinner } from '../components/Spinner';
import { EmptyState, LoadFailure } from '../components/ui';
import { listConnections } from '../api/connections';
import {
  deactivateIntegration,
  deleteIntegration,
  fetchWorker,
  installTriggers as installTriggersOf,
  listIntegrations,
  listRuns,
  resyncIntegration,
} from '../api/integrations';
import type { Connection } from '../lib/connections';
import { asRecord } from '../lib/json';
import { errorText, isTokenRefused } from '../lib/errors';
import { TOKEN_REFUSED_TEXT } from '../lib/token';
import {
  editIntegrationForm,
  newIntegrationForm,
  type Integration,
  type IntegrationForm,
  type RunSummary,
  type WorkerInfo,
} from '../lib/integrations';
import { LatestRequest } from '../lib/latest';
import { installNotice, loadTriggerResults, saveTriggerResult, type StoredTriggerResult } from '../lib/triggers';
import { confirmDelete, reportActionFailure } from '../services/dialogs';
import { useRunTracker } from '../services/hooks';
import { notify } from '../services/notify';
import { sharedSocket } from '../services/socket';
import { ActivateDialog } from './integrations/ActivateDialog';
import { CardPlaceholder, IntegrationCard, type CardAction } from './integrations/IntegrationCard';
import { IntegrationFormDialog } from './integrations/IntegrationFormDialog';
import { RunHistoryDialog } from './integrations/RunHistoryDialog';
import { StatsDialog } from './integrations/StatsDialog';
import { TriggerReportDialog } from './integrations/TriggerReportDialog';
import { UploadLogDialog } from './integrations/UploadLogDialog';

interface Extra {
  worker: WorkerInfo;
  lastRun?: RunSummary;
}

type Dialog =
  | { kind: 'form'; id: string | null; initial: IntegrationForm }
  | { kind: 'activate' | 'stats' | 'logs' | 'runs'; integration: Integration }
  | { kind: 'report'; integration: Integration };

// The worker and last run of one integration; failures count as not registered
// and no run.
async function fetchExtra(id: string): Promise<Extra> {
  const [w, r] = await Promise.allSettled([fetchWorker(id), listRuns(id, 1)]);
  return {
    worker: w.status === 'fulfilled' ? w.value : { registered: false },
    lastRun: r.status === 'fulfilled' ? r.value[0] : undefined,
  };
}

export function IntegrationsPage() {
  const [integrations, setIntegrations] = useState<Integration[]>([]);
  const [connections, setConnections] = useState<Connection[]>([]);
  const [extra, setExtra] = useState<Record<string, Extra>>({});
  const [loading, setLoading] = useState(true);
  const [failure, setFailure] = useState<string | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [busy, setBusy] = useState<Record<string, Partial<Record<CardAction, boolean>>>>({});
  const [stored, setStored] = useState<Record<string, StoredTriggerResult>>(() => loadTriggerResults());
  const [installing, setInstalling] = useState<string | null>(null);
  const { state } = useRunTracker();
  const latest = useRef(new LatestRequest());

  // The listing first: as soon as the integrations and connections are in, every
  // card has its place (its title shown, "Carregando…" under it), and each card
  // fills in when its own worker and last run are in, whatever the others wait
  // for. A reload keeps a card's previous worker and run until its new ones come.
  const load = useCallback(async () => {
    const ticket = latest.current.take();
    try {
      const [list, conns] = await Promise.all([listIntegrations(), listConnections()]);
      if (!latest.current.isLatest(ticket)) return;
      setIntegrations(list);
      setConnections(conns);
      setFailure(null);
      setExtra((cur) => Object.fromEntries(list.filter((i) => i.id in cur).map((i) => [i.id, cur[i.id]])));
      setLoading(false);
      for (const i of list) {
        void fetchExtra(i.id).then((e) => {
          if (latest.current.isLatest(ticket)) setExtra((cur) => ({ ...cur, [i.id]: e }));
        });
      }
    } catch (e) {
      if (!latest.current.isLatest(ticket)) return;
      const text = isTokenRefused(e) ? TOKEN_REFUSED_TEXT : 'Erro ao carregar dados';
      notify.error(text);
      setFailure(text);
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
    const l = latest.current;
    return () => l.cancel();
  }, [load]);

  // A finished run changes the worker line and the last run of its card.
  const refreshOne = useCallback(async (id: string) => {
    const e = await fetchExtra(id);
    setExtra((cur) => (id in cur ? { ...cur, [id]: e } : cur));
  }, []);
  useEffect(() => {
    const off = sharedSocket().on('sync:run_completed', (payload) => {
      const id = asRecord(payload).integration_id;
      if (typeof id === 'string' && id) void refreshOne(id);
    });
    return off;
  }, [refreshOne]);

  const connName = useMemo(() => new Map(connections.map((c) => [c.id, c.name])), [connections]);

  const withBusy = async (id: string, action: CardAction, fn: () => Promise<void>) => {
    setBusy((b) => ({ ...b, [id]: { ...b[id], [action]: true } }));
    try {
      await fn();
    } finally {
      setBusy((b) => ({ ...b, [id]: { ...b[id], [action]: false } }));
    }
  };

  const installTriggers = (i: Integration) => {
    setDialog({ kind: 'report', integration: i });
    setInstalling(i.id);
    return withBusy(i.id, 'triggers', async () => {
      try {
        const r = await installTriggersOf(i.id);
        const result: StoredTriggerResult = {
          report: r.report,
          multi_company: r.multi_company,
          ran_at: new Date().toISOString(),
          connection_name: `${i.name} · ${i.database}`,
        };
        setStored(saveTriggerResult(i.id, result));
        const n = installNotice(result.report);
        notify[n.kind](n.text);
      } catch (e) {
        setDialog(null);
        reportActionFailure(e, 'Erro ao instalar triggers');
      } finally {
        setInstalling(null);
      }
    });
  };

  // A card action that is one request: busy while it runs, its notice, and the
  // page loaded again after it succeeded.
  const request = (i: Integration, a: CardAction, send: () => Promise<unknown>, done: string, failed: (e: unknown) => void) =>
    withBusy(i.id, a, async () => {
      try {
        await send();
        notify.success(done);
        await load();
      } catch (e) {
        failed(e);
      }
    });

  const act = (i: Integration, a: CardAction) => {
    switch (a) {
      case 'resync':
        void request(i, a, () => resyncIntegration(i.id), 'Sincronização iniciada', (e) =>
          reportActionFailure(e, 'Erro ao sincronizar'),
        );
        break;
      case 'deactivate':
        void request(i, a, () => deactivateIntegration(i.id), 'Integração desativada', (e) =>
          notify.error(errorText(e, 'Erro ao desativar integração')),
        );
        break;
      case 'delete':
        void (async () => {
          if (!(await confirmDelete('Excluir integração?', 'Esta ação não pode ser desfeita.'))) return;
          await request(i, a, () => deleteIntegration(i.id), 'Integração excluída', (e) =>
            notify.error(errorText(e, 'Erro ao excluir integração')),
          );
        })();
        break;
      case 'edit':
        setDialog({ kind: 'form', id: i.id, initial: editIntegrationForm(i) });
        break;
      case 'triggers':
        void installTriggers(i);
        break;
      case 'report':
        setDialog({ kind: 'report', integration: i });
        break;
      default:
        setDialog({ kind: a, integration: i });
    }
  };

  const openNew = () => setDialog({ kind: 'form', id: null, initial: newIntegrationForm(connections) });
  const closeDialog = () => setDialog(null);

  return (
    <div>
      <PageHeader
        title="Integrações"
        note="Cada integração liga um banco do ERP a uma conta da API Central: crie, registre o worker, ative e acompanhe a carga inicial."
        actions={
          <button type="button" className="btn-primary" onClick={openNew} disabled={loading}>
            <Plus className="h-4 w-4" /> Nova Integração
          </button>
        }
      />
      {loading ? (
        <div className="flex justify-center py-16">
          <Spinner className="h-8 w-8" />
        </div>
      ) : integrations.length === 0 && failure ? (
        <LoadFailure text={failure} />
      ) : integrations.length === 0 ? (
        <div className="card">
          <EmptyState icon={Workflow} title="Nenhuma integração">
            Crie a primeira integração para ligar um banco do ERP à API Central.
          </EmptyState>
        </div>
      ) : (
        <ul className="space-y-4">
          {integrations.map((i) =>
            extra[i.id] ? (
              <IntegrationCard
                key={i.id}
                integration={i}
                connectionName={connName.get(i.connection_id)}
                worker={extra[i.id].worker}
                lastRun={extra[i.id].lastRun}
                run={state.runs[i.id]}
                recentErrors={state.recentErrors.filter((e) => e.integration_id === i.id)}
                stored={stored[i.id]}
                busy={busy[i.id] ?? {}}
                onAction={(a) => act(i, a)}
              />
            ) : (
              <CardPlaceholder key={i.id} integration={i} />
            ),
          )}
        </ul>
      )}

      {dialog?.kind === 'form' ? (
        <IntegrationFormDialog
          editingId={dialog.id}
          initial={dialog.initial}
          connections={connections}
          onConnectionsChanged={setConnections}
          onClose={closeDialog}
          onSaved={() => {
            closeDialog();
            void load();
          }}
        />
      ) : null}
      {dialog?.kind === 'activate' ? (
        <ActivateDialog
          integration={dialog.integration}
          onClose={closeDialog}
          onDone={() => {
            closeDialog();
            void load();
          }}
        />
      ) : null}
      {dialog?.kind === 'stats' ? <StatsDialog integration={dialog.integration} onClose={closeDialog} onChanged={() => void load()} /> : null}
      {dialog?.kind === 'logs' ? <UploadLogDialog integration={dialog.integration} onClose={closeDialog} /> : null}
      {dialog?.kind === 'runs' ? (
        <RunHistoryDialog
          integration={dialog.integration}
          onClose={() => {
            const id = dialog.integration.id;
            closeDialog();
            void refreshOne(id);
          }}
        />
      ) : null}
      {dialog?.kind === 'report' ? (
        <TriggerReportDialog
          result={stored[dialog.integration.id]}
          busy={installing === dialog.integration.id}
          onClose={closeDialog}
          onReinstall={() => void installTriggers(dialog.integration)}
        />
      ) : null}
    </div>
  );
}
