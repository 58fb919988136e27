// "Logs em tempo real": the address of the agent's log stream (an EventSource,
// which carries the local token in its address), and the question a refused
// stream leaves: the API client's request finds out whether the token is missing
// and, when so, asks for it.
import { streamURL } from '../lib/logstream';
import { withLocalToken } from '../lib/token';
import { api } from './client';

export function logStreamAddress(level: string, token: string): string {
  return withLocalToken(streamURL(level), token);
}

// A cheap request behind the token check (in-memory figures); its failure is the
// token dialog's business, not the page's.
export function checkAccess(): void {
  void api.get('/metrics/sync').catch(() => undefined);
}
