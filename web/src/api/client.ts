// The one HTTP client of the dashboard: the admin API under /api/v1 on the page's
// own origin, JSON in and out. It sends no credentials, and it sets no time-out:
// an activation with its initial load holds its request for minutes. The local
// token goes in X-Local-Token once the operator has given it; a request the token
// check refuses waits for the token dialog and is sent again (see token.ts).
// Failures are rejected as ApiError (see lib/errors.ts). Only the modules of this
// folder use it: each feature's calls are in one module here, and the pages call
// those.
import axios, { AxiosError, type InternalAxiosRequestConfig } from 'axios';
import { apiErrorFrom, isTokenRefusal } from '../lib/errors';
import { LOCAL_TOKEN_HEADER, localToken } from '../lib/token';

export const api = axios.create({
  baseURL: '/api/v1',
  headers: { 'Content-Type': 'application/json' },
  withCredentials: false,
  timeout: 0,
});

// The token each request went out with, to tell a stale token from a wrong one.
const sentWith = new WeakMap<InternalAxiosRequestConfig, string>();

api.interceptors.request.use((config) => {
  const token = localToken.token();
  if (token) config.headers.set(LOCAL_TOKEN_HEADER, token);
  else config.headers.delete(LOCAL_TOKEN_HEADER);
  sentWith.set(config, token);
  return config;
});

api.interceptors.response.use(
  (r) => r,
  async (e: unknown) => {
    if (!(e instanceof AxiosError)) return Promise.reject(apiErrorFrom(undefined, undefined));
    if (e.config && isTokenRefusal(e.response?.status, e.response?.data)) {
      const token = await localToken.refused(sentWith.get(e.config) ?? '');
      if (token !== null) return api.request(e.config);
    }
    return Promise.reject(apiErrorFrom(e.response?.status, e.response?.data));
  },
);

// A route path with its parameters percent-encoded: ids may hold "/", "?" or "#".
//   p`/integrations/${id}/runs`
export function p(strings: TemplateStringsArray, ...values: Array<string | number>): string {
  return strings.reduce((out, s, i) => out + s + (i < values.length ? encodeURIComponent(String(values[i])) : ''), '');
}
