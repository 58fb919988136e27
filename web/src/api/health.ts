// The service's own state: the health answer, and the start of an update.
import { readHealth, type Health } from '../lib/health';
import { api } from './client';

export async function fetchHealth(): Promise<Health> {
  return readHealth((await api.get('/health')).data);
}

export async function applyUpdate(): Promise<void> {
  await api.post('/update/apply');
}
