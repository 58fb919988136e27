// "Zona de perigo": the reset of the agent's own data, guarded by the admin password.
import { useState } from 'react';
import { ShieldAlert } from 'lucide-react';
import { DONE, PasswordDialog } from '../../components/PasswordDialog';
import { resetEverything } from '../../api/maintenance';
import { errorText } from '../../lib/errors';
import { countWord } from '../../lib/format';
import { isWrongPassword, WRONG_PASSWORD } from '../../lib/reconcile';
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
  const run = async (password: string) => {
    try {
      const removed = await resetEverything(password);
      notify.success(`Reset completo — ${countWord(removed, 'registro removido', 'registros removidos')}. Recarregando...`);
      for (const k of LEGACY_KEYS) removeKey(k);
      window.setTimeout(() => window.location.reload(), RELOAD_AFTER_MS);
      return DONE;
    } catch (e) {
      if (isWrongPassword(e)) return WRONG_PASSWORD;
      notify.error(errorText(e, 'Falha ao resetar'));
      return null;
    }
  };
  return (
    <PasswordDialog
      title="Confirmar reset"
      id="reset-password"
      submitLabel="Resetar"
      busyLabel="Resetando..."
      danger
      onClose={onClose}
      onSubmit={run}
    >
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
    </PasswordDialog>
  );
}
