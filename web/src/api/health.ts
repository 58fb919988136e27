// The service's own state: the health answer that the shell and the pages share
// (one request per page load, then one poll at the shortest period a shown view
// wants), and the start of an update.
import { readHealth, type Health } from '../lib/health';
import { SharedPoll } from '../lib/shared_poll';
import { api } from './client';

export async function fetchHealth(): Promise<Health> {
  return readHealth((await api.get('/health')).data);
}

export const sharedHealth = new SharedPoll<Health>(fetchHealth, {
  every: (fn, ms) => window.setInterval(fn, ms),
  cancel: (h) => window.clearInterval(h),
  now: () => performance.now(),
});

export async function applyUpdate(): Promise<void> {
  await api.post('/update/apply');
}
