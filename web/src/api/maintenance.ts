// "Configurações": the deleted-orders reconciliation and the reset of the agent,
// both guarded by the admin password.
import { readReconcileResult, resetTotal, type ReconcileResult } from '../lib/reconcile';
import { api, p } from './client';

export async function reconcile(integrationId: string, password: string): Promise<ReconcileResult> {
  return readReconcileResult((await api.post(p`/integrations/${integrationId}/reconcile`, { password, type: 'deleted_orders' })).data);
}

// How many records the reset removed.
export async function resetEverything(password: string): Promise<number> {
  return resetTotal((await api.post('/admin/reset', { password })).data);
}
