// "Nova Integração" / "Editar Integração". A new integration is created and then
// enrolled with its install token; a refused enrolment deletes it again.
import { useState } from 'react';
import { Plus } from 'lucide-react';
import { DialogActions, Modal } from '../../components/Modal';
import { PasswordField } from '../../components/PasswordField';
import { createConnection, listConnections } from '../../api/connections';
import { createIntegration, deleteIntegration, registerWorker, updateIntegration } from '../../api/integrations';
import type { Connection } from '../../lib/connections';
import { errorText } from '../../lib/errors';
import {
  INSTALL_TOKEN_PREFIX,
  prepareIntegration,
  withDerivedIntegrationName,
  type IntegrationForm,
} from '../../lib/integrations';
import { deriveConnectionName } from '../../lib/names';
import { checkConnectivity } from '../../services/connectivity';
import { notify } from '../../services/notify';

interface Props {
  editingId: string | null;
  initial: IntegrationForm;
  connections: Connection[];
  onConnectionsChanged: (list: Connection[]) => void;
  onClose: () => void;
  onSaved: () => void;
}

function QuickConnectionDialog({ onClose, onCreated }: { onClose: () => void; onCreated: (c: Connection, all: Connection[]) => void }) {
  const [f, setF] = useState({ host: '127.0.0.1', port: '3306', username: '', password: '' });
  const [busy, setBusy] = useState(false);

  const submit = async () => {
    if (busy) return;
    const body = {
      name: deriveConnectionName({ type: 'mysql', host: f.host, port: f.port }),
      type: 'mysql',
      host: f.host.trim(),
      port: Number.parseInt(f.port.trim(), 10) || 0,
      username: f.username.trim(),
      password: f.password,
    };
    if (!body.name) {
      notify.error('Nome é obrigatório (preencha host/URL para auto-derivar)');
      return;
    }
    setBusy(true);
    try {
      if (!(await checkConnectivity(body, 'Erro ao testar conexão'))) return;
      try {
        const id = await createConnection(body);
        notify.success('Conexão criada com sucesso');
        const all = await listConnections().catch((): Connection[] => []);
        const chosen = all.find((c) => c.id === id) ?? { id, name: body.name, type: body.type, host: body.host, port: body.port };
        onCreated(chosen, all.length ? all : [chosen]);
      } catch (e) {
        notify.error(errorText(e, 'Erro ao criar conexão'));
      }
    } finally {
      setBusy(false);
    }
  };

  const field = (k: 'host' | 'port' | 'username', label: string, type = 'text') => (
    <div>
      <label htmlFor={`quick-${k}`} className="label">
        {label}
      </label>
      <input id={`quick-${k}`} className="input" type={type} value={f[k]} disabled={busy} onChange={(e) => setF({ ...f, [k]: e.target.value })} />
    </div>
  );

  return (
    <Modal
      title="Nova Conexão"
      onClose={onClose}
      closable={!busy}
      footer={
        <DialogActions onCancel={onClose} busy={busy}>
          <button type="button" className="btn-primary" onClick={() => void submit()} disabled={busy}>
            {busy ? 'Testando...' : 'Criar e Usar'}
          </button>
        </DialogActions>
      }
    >
      <div className="space-y-4">
        <div className="grid grid-cols-3 gap-3">
          <div className="col-span-2">{field('host', 'Host')}</div>
          {field('port', 'Porta', 'number')}
        </div>
        {field('username', 'Usuário')}
        <PasswordField id="quick-password" label="Senha" value={f.password} onChange={(v) => setF({ ...f, password: v })} disabled={busy} />
      </div>
    </Modal>
  );
}

export function IntegrationFormDialog({ editingId, initial, connections, onConnectionsChanged, onClose, onSaved }: Props) {
  const [form, setForm] = useState<IntegrationForm>(initial);
  const [saving, setSaving] = useState(false);
  const [registering, setRegistering] = useState(false);
  const [quick, setQuick] = useState(false);
  const busy = saving || registering;
  const named = connections.map((c) => ({ id: c.id, name: c.name }));

  const set = (k: keyof IntegrationForm, feedsName = false) => (v: string) =>
    setForm((f) => (feedsName ? withDerivedIntegrationName({ ...f, [k]: v }, named) : { ...f, [k]: v }));

  const close = () => {
    setForm((f) => ({ ...f, install_token: '' }));
    onClose();
  };

  const submit = async () => {
    if (busy) return;
    const prepared = prepareIntegration(form, named, !editingId);
    if ('error' in prepared) {
      notify.error(prepared.error);
      return;
    }
    const { body, token } = prepared;
    setSaving(true);
    try {
      if (editingId) {
        await updateIntegration(editingId, body);
        notify.success('Integração atualizada com sucesso');
        setForm((f) => ({ ...f, install_token: '' }));
        onSaved();
        return;
      }
      const id = await createIntegration(body);
      if (!id) {
        notify.error('Integração criada sem ID retornado');
        return;
      }
      setRegistering(true);
      try {
        await registerWorker(id, {
          install_token: token,
          worker_name: body.name,
          central_api_url: body.server_url,
        });
      } catch (e) {
        // The integration is useless without its worker: take it back.
        await deleteIntegration(id).catch(() => undefined);
        notify.error(errorText(e, 'Falha ao registrar o worker. Verifique o token.'));
        return;
      } finally {
        setRegistering(false);
      }
      notify.success('Integração criada e worker registrado!');
      setForm((f) => ({ ...f, install_token: '' }));
      onSaved();
    } catch (e) {
      notify.error(errorText(e, 'Erro ao salvar integração'));
    } finally {
      setSaving(false);
    }
  };

  const input = (id: keyof IntegrationForm, label: string, opts: { placeholder?: string; hint?: string; feedsName?: boolean; mono?: boolean } = {}) => (
    <div>
      <label htmlFor={`integration-${id}`} className="label">
        {label}
      </label>
      <input
        id={`integration-${id}`}
        className={`input ${opts.mono ? 'font-mono' : ''}`}
        value={form[id]}
        placeholder={opts.placeholder}
        disabled={busy}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => set(id, opts.feedsName)(e.target.value)}
      />
      {opts.hint ? <p className="mt-1 text-xs text-gray-500">{opts.hint}</p> : null}
    </div>
  );

  return (
    <>
      <Modal
        title={editingId ? 'Editar Integração' : 'Nova Integração'}
        onClose={close}
        closable={!busy}
        footer={
          <DialogActions onCancel={close} busy={busy}>
            <button type="submit" form="integration-form" className="btn-primary" disabled={busy}>
              {registering ? 'Registrando...' : editingId ? 'Salvar' : 'Criar e registrar'}
            </button>
          </DialogActions>
        }
      >
        <form
          id="integration-form"
          className="space-y-4"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <fieldset disabled={busy} className="space-y-4">
            <div>
              <label htmlFor="integration-connection_id" className="label">
                Conexão *
              </label>
              <div className="flex gap-2">
                <select
                  id="integration-connection_id"
                  className="input min-w-0 flex-1"
                  value={form.connection_id}
                  onChange={(e) => set('connection_id', true)(e.target.value)}
                >
                  {connections.length === 0 ? <option value="">Nenhuma conexão cadastrada</option> : null}
                  {connections.map((c) => (
                    <option key={c.id} value={c.id}>
                      {c.name}
                    </option>
                  ))}
                </select>
                <button type="button" className="btn-secondary shrink-0" onClick={() => setQuick(true)}>
                  <Plus className="h-4 w-4" /> Nova
                </button>
              </div>
            </div>
            {input('database', 'Banco de Dados *', {
              placeholder: 'ex.: norvix, loja_centro, filial2',
              hint: 'Uma mesma conexão pode servir vários bancos: uma integração para cada banco.',
              feedsName: true,
            })}
            {input('description', 'Descrição personalizada', { hint: 'Aparece no lugar do nome técnico nas listas.' })}
            {input('server_url', 'URL do Servidor HTTP *', { hint: 'URL do servidor HTTP onde os dados serão enviados (API Central)' })}
            {!editingId
              ? input('install_token', 'Token de Instalação *', {
                  placeholder: `${INSTALL_TOKEN_PREFIX}…`,
                  hint: 'Criado pelo administrador no painel central em "Workers → Token de Instalação"; identifica a conta a que a integração pertence.',
                  mono: true,
                })
              : null}
            {form.name ? (
              <p className="break-anywhere text-xs text-gray-500">
                Nome técnico: <span className="font-mono">{form.name}</span>
              </p>
            ) : null}
          </fieldset>
        </form>
      </Modal>
      {quick ? (
        <QuickConnectionDialog
          onClose={() => setQuick(false)}
          onCreated={(c, all) => {
            onConnectionsChanged(all);
            const list = all.map((x) => ({ id: x.id, name: x.name }));
            setForm((f) => withDerivedIntegrationName({ ...f, connection_id: c.id }, list));
            setQuick(false);
          }}
        />
      ) : null}
    </>
  );
}
