// "Logs em tempo real": the address of the agent's log stream (an EventSource,
// which carries the local token in its address), and the question a refused
// stream leaves: the API client's request finds out whether the token is missing
// and, when so, asks for it.
import { streamURL } from '../lib/logstream';
import { isTokenRefused } from '../lib/errors';
import { withLocalToken } from '../lib/token';
import { api } from './client';

export function logStreamAddress(level: string, token: string): string {
  return withLocalToken(streamURL(level), token);
}

// A cheap request behind the token check (in-memory figures), for a stream the
// agent refused: true when the token check refused it (and the operator declined
// to give the token), false for anything else.
export async function streamRefusedForToken(): Promise<boolean> {
  try {
    await api.get('/metrics/sync');
    return false;
  } catch (e) {
    return isTokenRefused(e);
  }
}
