// "Nova Conexão" / "Editar Conexão". A new connection is tested before it is
// created; an edit is saved without a test.
import { useState } from 'react';
import { ChevronDown, ChevronRight } from 'lucide-react';
import { DialogActions, Modal } from '../components/Modal';
import { createConnection, updateConnection } from '../api/connections';
import { errorText } from '../lib/errors';
import { prepareConnection, withDerivedName, DEFAULT_IMAGE_PATH, type ConnectionForm } from '../lib/connections';
import { checkConnectivity } from '../services/connectivity';
import { notify } from '../services/notify';

interface Props {
  editingId: string | null;
  initial: ConnectionForm;
  onClose: () => void;
  onSaved: () => void;
}

export function ConnectionFormDialog({ editingId, initial, onClose, onSaved }: Props) {
  const [form, setForm] = useState<ConnectionForm>(initial);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const busy = testing || saving;
  const isApi = form.type === 'api';

  const set = (key: keyof ConnectionForm, feedsName = false) => (v: string) =>
    setForm((f) => (feedsName ? withDerivedName({ ...f, [key]: v }) : { ...f, [key]: v }));

  const submit = async () => {
    if (busy) return;
    const prepared = prepareConnection(form);
    if ('error' in prepared) {
      notify.error(prepared.error);
      return;
    }
    const body = prepared.body;
    if (!editingId) {
      setTesting(true);
      let ok = false;
      try {
        ok = await checkConnectivity(body);
      } finally {
        setTesting(false);
      }
      if (!ok) return;
    }
    setSaving(true);
    try {
      if (editingId) {
        await updateConnection(editingId, body);
        notify.success('Conexão atualizada com sucesso');
      } else {
        await createConnection(body);
        notify.success('Conexão criada com sucesso');
      }
      onSaved();
    } catch (e) {
      notify.error(errorText(e, 'Erro ao salvar conexão'));
    } finally {
      setSaving(false);
    }
  };

  const field = (id: keyof ConnectionForm, label: string, opts: { type?: string; feedsName?: boolean; placeholder?: string; hint?: string } = {}) => (
    <div>
      <label htmlFor={`conn-${id}`} className="label">
        {label}
      </label>
      <input
        id={`conn-${id}`}
        className="input"
        type={opts.type ?? 'text'}
        value={form[id]}
        placeholder={opts.placeholder}
        disabled={busy}
        autoComplete={opts.type === 'password' ? 'new-password' : 'off'}
        onChange={(e) => set(id, opts.feedsName)(e.target.value)}
      />
      {opts.hint ? <p className="mt-1 text-xs text-gray-500">{opts.hint}</p> : null}
    </div>
  );

  return (
    <Modal
      title={editingId ? 'Editar Conexão' : 'Nova Conexão'}
      onClose={onClose}
      closable={!busy}
      footer={
        <DialogActions onCancel={onClose} busy={busy}>
          <button type="submit" form="connection-form" className="btn-primary" disabled={busy}>
            {testing ? 'Testando...' : editingId ? 'Salvar' : 'Criar'}
          </button>
        </DialogActions>
      }
    >
      <form
        id="connection-form"
        className="space-y-4"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        {isApi ? (
          <>
            {field('api_url', 'URL da API', { feedsName: true, placeholder: 'https://' })}
            {field('api_key', 'API Key', { type: 'password', hint: editingId ? 'Deixe vazio para manter a chave atual.' : undefined })}
          </>
        ) : (
          <>
            <div className="grid grid-cols-3 gap-3">
              <div className="col-span-2">{field('host', 'Host', { feedsName: true })}</div>
              {field('port', 'Porta', { type: 'number', feedsName: true })}
            </div>
            {field('username', 'Usuário')}
            {field('password', 'Senha', { type: 'password', hint: editingId ? 'Deixe vazio para manter a senha atual.' : undefined })}
            <p className="rounded-lg bg-gray-50 p-3 text-xs text-gray-600">
              O banco de dados é escolhido em cada integração: esta conexão guarda só o acesso ao servidor.
            </p>
          </>
        )}
        <div className="rounded-lg border border-gray-200">
          <button
            type="button"
            className="flex w-full items-center gap-2 px-3 py-2 text-sm font-medium text-gray-700"
            aria-expanded={advanced}
            onClick={() => setAdvanced((a) => !a)}
          >
            {advanced ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
            Configurações avançadas
          </button>
          {advanced ? (
            <div className="space-y-4 border-t border-gray-200 p-3">
              <div className="text-sm font-semibold text-gray-800">Imagens do Norvix</div>
              {field('norvix_image_path', 'Pasta local do Norvix (FS)', {
                placeholder: DEFAULT_IMAGE_PATH,
                hint: 'O worker monta o caminho com a pasta, Arquivos\\Imagens, o banco, a entidade e o id da imagem com ".jpg".',
              })}
              {field('norvix_image_url', 'URL HTTP do Norvix (fallback)', {
                placeholder: 'http://127.0.0.1:5000',
                hint: 'Usado quando a pasta local não está acessível.',
              })}
              <p className="text-xs text-gray-500">Com os dois campos vazios, o envio de imagens fica desligado.</p>
            </div>
          ) : null}
        </div>
      </form>
    </Modal>
  );
}
