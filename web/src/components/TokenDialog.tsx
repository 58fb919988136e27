// "Token de acesso local": asked once when the agent refuses the dashboard's
// requests for want of its local token (SYNC_LOCAL_TOKEN). The token is checked
// with the agent before it is kept; a wrong one is said in the dialog.
import { KeyRound } from 'lucide-react';
import { EMPTY_TOKEN_TEXT, localToken } from '../lib/token';
import { useLocalToken } from '../services/hooks';
import { PasswordDialog } from './PasswordDialog';

export function TokenDialog() {
  const { asking } = useLocalToken();
  if (!asking) return null;
  return (
    <PasswordDialog
      title="Token de acesso local"
      id="local-token"
      label="Token local"
      emptyText={EMPTY_TOKEN_TEXT}
      autoComplete="off"
      submitLabel="Entrar"
      busyLabel="Verificando..."
      onClose={() => localToken.decline()}
      // On success the dialog goes with the asking state.
      onSubmit={(token) => localToken.submit(token)}
    >
      <p className="flex gap-3">
        <KeyRound className="h-5 w-5 shrink-0 text-primary-600" />
        <span>
          Este serviço exige um token de acesso local (<code className="text-xs">SYNC_LOCAL_TOKEN</code>). Informe o
          token configurado no serviço: ele fica guardado só nesta aba do navegador, até ela ser fechada.
        </span>
      </p>
    </PasswordDialog>
  );
}
