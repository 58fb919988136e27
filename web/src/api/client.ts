// The one HTTP client of the dashboard: the admin API under /api/v1 on the page's
// own origin, JSON in and out, on the browser's fetch. It sends no credentials,
// and it sets no time-out: an activation with its initial load holds its request
// for minutes. The local token goes in X-Local-Token once the operator has given
// it; a request the token check refuses waits for the token dialog and is sent
// again (see lib/token.ts). Failures are rejected as ApiError (see
// lib/errors.ts). Only the modules of this folder use it: each feature's calls
// are in one module here, and the pages call those.
import { apiErrorFrom, isTokenRefusal } from '../lib/errors';
import { LOCAL_TOKEN_HEADER, localToken } from '../lib/token';

export const BASE = '/api/v1';

export type Query = Record<string, string | number>;

export interface Answer {
  status: number;
  data: unknown; // the body as JSON, or as text when it is not JSON ("" when empty)
}

// `path` with the query's parameters, each percent-encoded.
export function withQuery(path: string, query?: Query): string {
  const pairs = Object.entries(query ?? {}).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  return pairs.length ? `${path}?${pairs.join('&')}` : path;
}

async function readBody(r: Response): Promise<unknown> {
  const text = await r.text();
  if (!text) return '';
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

async function send(method: string, path: string, body: unknown, query: Query | undefined): Promise<Answer> {
  for (;;) {
    const token = localToken.token();
    const headers: Record<string, string> = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (token) headers[LOCAL_TOKEN_HEADER] = token;
    let r: Response;
    try {
      r = await fetch(`${BASE}${withQuery(path, query)}`, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: 'omit',
      });
    } catch {
      throw apiErrorFrom(undefined, undefined);
    }
    const data = await readBody(r).catch(() => '');
    if (r.ok) return { status: r.status, data };
    // Refused for want of the token: wait for the dialog, then go again with the
    // token it gave (or fail when the operator declined).
    if (isTokenRefusal(r.status, data) && (await localToken.refused(token)) !== null) continue;
    throw apiErrorFrom(r.status, data);
  }
}

export const api = {
  get: (path: string, opts?: { params?: Query }) => send('GET', path, undefined, opts?.params),
  post: (path: string, body?: unknown) => send('POST', path, body, undefined),
  put: (path: string, body?: unknown) => send('PUT', path, body, undefined),
  delete: (path: string) => send('DELETE', path, undefined, undefined),
};

// A route path with its parameters percent-encoded: ids may hold "/", "?" or "#".
//   p`/integrations/${id}/runs`
export function p(strings: TemplateStringsArray, ...values: Array<string | number>): string {
  return strings.reduce((out, s, i) => out + s + (i < values.length ? encodeURIComponent(String(values[i])) : ''), '');
}
