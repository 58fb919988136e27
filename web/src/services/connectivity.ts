// The connectivity test that runs before a connection is created: a notice while
// it runs, then "Conectividade verificada!" or the reason it failed.
import { testConnectionData } from '../api/connections';
import { errorText } from '../lib/errors';
import { notify } from './notify';

// True when the connection answered. `failureText` is the reason shown when the
// request itself fails without a text of the server's.
export async function checkConnectivity(body: unknown, failureText?: string): Promise<boolean> {
  const pending = notify.loading('Testando conectividade...');
  let ok = false;
  let why = '';
  try {
    const r = await testConnectionData(body);
    ok = r.success;
    why = r.message;
  } catch (e) {
    why = errorText(e, failureText);
  } finally {
    notify.dismiss(pending);
  }
  if (!ok) {
    notify.error(`Falha no teste de conectividade: ${why || 'Verifique as credenciais'}`);
    return false;
  }
  notify.success('Conectividade verificada!');
  return true;
}
