// "Conexões": the stored ERP connections, their test, edit and delete.
import { useCallback, useEffect, useState } from 'react';
import { Database, Globe, Info, Pencil, Plug, Plus, Server, Trash2 } from 'lucide-react';
import { PageHeader } from '../components/PageHeader';
import { Spinner } from '../components/Spinner';
import { Badge, LoadFailure } from '../components/ui';
import { deleteConnection, listConnections, testStoredConnection } from '../api/connections';
import { errorText } from '../lib/errors';
import {
  editConnectionForm,
  newConnectionForm,
  statusBadge,
  typeLabel,
  type Connection,
  type ConnectionForm,
} from '../lib/connections';
import { confirmDelete } from '../services/dialogs';
import { notify } from '../services/notify';
import { ConnectionFormDialog } from './ConnectionFormDialog';

function TypeIcon({ type }: { type: string }) {
  const cls = 'h-6 w-6 text-primary-600';
  if (type === 'api') return <Globe className={cls} />;
  if (type === 'mysql' || type === 'postgres') return <Database className={cls} />;
  return <Server className={cls} />;
}

export function ConnectionsPage() {
  const [list, setList] = useState<Connection[]>([]);
  const [loading, setLoading] = useState(true);
  const [failure, setFailure] = useState<string | null>(null);
  const [form, setForm] = useState<{ id: string | null; initial: ConnectionForm } | null>(null);
  const [testing, setTesting] = useState<Record<string, boolean>>({});
  const [deleting, setDeleting] = useState<Record<string, boolean>>({});

  const load = useCallback(async () => {
    try {
      setList(await listConnections());
      setFailure(null);
    } catch (e) {
      const text = errorText(e, 'Erro ao carregar conexões');
      notify.error(text);
      setFailure(text);
      setList([]);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const test = async (c: Connection) => {
    setTesting((t) => ({ ...t, [c.id]: true }));
    try {
      const r = await testStoredConnection(c.id);
      if (r.success) notify.success('Conexão bem-sucedida');
      else notify.error(`Falha na conexão: ${r.message}`);
      await load();
    } catch (e) {
      notify.error(errorText(e, 'Erro ao testar conexão'));
    } finally {
      setTesting((t) => ({ ...t, [c.id]: false }));
    }
  };

  const remove = async (c: Connection) => {
    if (!(await confirmDelete('Excluir conexão?', 'Todos os perfis associados também serão removidos.'))) return;
    setDeleting((d) => ({ ...d, [c.id]: true }));
    try {
      await deleteConnection(c.id);
      notify.success('Conexão excluída');
      await load();
    } catch (e) {
      notify.error(errorText(e, 'Erro ao excluir conexão'));
    } finally {
      setDeleting((d) => ({ ...d, [c.id]: false }));
    }
  };

  const openNew = () => setForm({ id: null, initial: newConnectionForm() });

  return (
    <div>
      <PageHeader
        title="Conexões"
        note="O nome do banco de dados fica na integração: uma mesma conexão pode servir vários bancos."
        actions={
          <button type="button" className="btn-primary" onClick={openNew}>
            <Plus className="h-4 w-4" />
            Nova Conexão
          </button>
        }
      />
      <div className="mb-6 flex gap-3 rounded-xl border border-blue-200 bg-blue-50 p-4 text-sm text-blue-900">
        <Info className="h-5 w-5 shrink-0 text-blue-600" />
        <p>
          Configure a conexão com o servidor do ERP uma única vez: todas as sincronizações (integrações) reutilizam os
          mesmos dados de acesso.
        </p>
      </div>

      {loading ? (
        <div className="flex justify-center py-16">
          <Spinner className="h-8 w-8" />
        </div>
      ) : list.length === 0 && failure ? (
        <LoadFailure text={failure} />
      ) : list.length === 0 ? (
        <div className="card flex flex-col items-center px-6 py-16 text-center">
          <Database className="mb-4 h-12 w-12 text-gray-300" />
          <h2 className="text-lg font-semibold text-gray-900">Nenhuma conexão</h2>
          <p className="mb-6 mt-1 text-sm text-gray-500">Adicione sua primeira conexão para começar</p>
          <button type="button" className="btn-primary" onClick={openNew}>
            <Plus className="h-4 w-4" />
            Nova Conexão
          </button>
        </div>
      ) : (
        <ul className="grid gap-4 xl:grid-cols-2">
          {list.map((c) => {
            const badge = statusBadge(c.status);
            const host = typeof c.host === 'string' && c.host ? `${c.host}${c.port ? `:${c.port}` : ''}` : '';
            return (
              <li key={c.id} className="card flex flex-col gap-4 p-5" data-testid="connection-card">
                <div className="flex items-start gap-4">
                  <div className="rounded-lg bg-primary-50 p-2.5">
                    <TypeIcon type={c.type} />
                  </div>
                  <div className="min-w-0 flex-1">
                    <div className="flex flex-wrap items-center gap-2">
                      <h2 className="break-anywhere line-clamp-2 font-semibold text-gray-900" title={c.name}>
                        {c.name}
                      </h2>
                      <Badge tone={badge.tone}>{badge.label}</Badge>
                    </div>
                    <p className="break-anywhere mt-1 text-sm text-gray-500">
                      {typeLabel(c.type)}
                      {host ? ` • ${host}` : ''}
                      {c.api_url ? ` • ${c.api_url}` : ''}
                    </p>
                  </div>
                </div>
                <div className="flex flex-wrap gap-2">
                  <button
                    type="button"
                    className={`btn-secondary ${testing[c.id] ? 'animate-pulse' : ''}`}
                    disabled={!!testing[c.id]}
                    onClick={() => void test(c)}
                  >
                    <Plug className="h-4 w-4" />
                    Testar conexão
                  </button>
                  <button type="button" className="btn-secondary" onClick={() => setForm({ id: c.id, initial: editConnectionForm(c) })}>
                    <Pencil className="h-4 w-4" />
                    Editar
                  </button>
                  <button
                    type="button"
                    className="btn-secondary text-red-600 hover:bg-red-50"
                    disabled={!!deleting[c.id]}
                    onClick={() => void remove(c)}
                  >
                    <Trash2 className="h-4 w-4" />
                    Excluir
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}

      {form ? (
        <ConnectionFormDialog
          editingId={form.id}
          initial={form.initial}
          onClose={() => setForm(null)}
          onSaved={() => {
            setForm(null);
            void load();
          }}
        />
      ) : null}
    </div>
  );
}
