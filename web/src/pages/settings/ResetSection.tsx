// "Zona de perigo": the reset of the agent's own data, guarded by the admin password.
import { useState } from 'react';
import { ShieldAlert } from 'lucide-react';
import { Modal } from '../../components/Modal';
import { PasswordField } from '../../components/PasswordField';
import { api } from '../../lib/api';
import { errorText } from '../../lib/errors';
import { isWrongPassword, resetTotal, WRONG_PASSWORD } from '../../lib/reconcile';
import { LEGACY_KEYS, removeKey } from '../../lib/storage';
import { notify } from '../../services/notify';

export const RELOAD_AFTER_MS = 1200;

export function ResetSection() {
  const [open, setOpen] = useState(false);
  return (
    <section className="card border-red-200 p-6" aria-labelledby="danger-title">
      <h2 id="danger-title" className="mb-4 flex items-center gap-2 text-lg font-semibold text-red-700">
        <ShieldAlert className="h-5 w-5" />
        Zona de perigo
      </h2>
      <div className="flex flex-wrap items-center justify-between gap-4 rounded-lg border border-red-200 bg-red-50 p-4">
        <div className="min-w-0">
          <div className="font-semibold text-gray-900">Resetar tudo</div>
          <p className="text-sm text-gray-600">
            Apaga conexões, integrações, credenciais dos workers, a fila e os logs. As triggers instaladas no ERP não são
            tocadas.
          </p>
        </div>
        <button type="button" className="btn-primary bg-red-600 hover:bg-red-700" onClick={() => setOpen(true)}>
          Resetar
        </button>
      </div>
      {open ? <ResetDialog onClose={() => setOpen(false)} /> : null}
    </section>
  );
}

function ResetDialog({ onClose }: { onClose: () => void }) {
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [running, setRunning] = useState(false);

  const submit = async () => {
    if (running) return;
    if (!password) {
      setError('Informe a senha de administrador');
      return;
    }
    setError('');
    setRunning(true);
    try {
      const r = await api.post('/admin/reset', { password });
      notify.success(`Reset completo — ${resetTotal(r.data)} registros removidos. Recarregando...`);
      for (const k of LEGACY_KEYS) removeKey(k);
      window.setTimeout(() => window.location.reload(), RELOAD_AFTER_MS);
    } catch (e) {
      setRunning(false);
      if (isWrongPassword(e)) setError(WRONG_PASSWORD);
      else notify.error(errorText(e, 'Falha ao resetar'));
    }
  };

  return (
    <Modal
      title="Confirmar reset"
      onClose={onClose}
      closable={!running}
      footer={
        <>
          <button type="button" className="btn-secondary" onClick={onClose} disabled={running}>
            Cancelar
          </button>
          <button type="button" className="btn-primary bg-red-600 hover:bg-red-700" onClick={() => void submit()} disabled={running}>
            {running ? 'Resetando...' : 'Resetar'}
          </button>
        </>
      }
    >
      <div className="space-y-4 text-sm text-gray-700">
        <p>Serão removidos:</p>
        <ul className="list-disc space-y-1 pl-5">
          <li>todas as conexões e integrações</li>
          <li>as credenciais dos workers</li>
          <li>a fila de envio e o controle por entidade</li>
          <li>os logs de sincronização e os perfis</li>
        </ul>
        <p className="rounded-lg bg-amber-50 p-3 text-amber-900">
          As triggers instaladas no ERP continuam lá. Depois do reset a aplicação recarrega como uma instalação nova.
        </p>
        <PasswordField
          id="reset-password"
          label="Senha de administrador"
          value={password}
          onChange={setPassword}
          onEnter={() => void submit()}
          disabled={running}
          autoFocus
        />
        {error ? (
          <p role="alert" className="text-sm text-red-600">
            {error}
          </p>
        ) : null}
      </div>
    </Modal>
  );
}
