// The one HTTP client of the dashboard: the admin API under /api/v1 on the page's
// own origin, JSON in and out. It sends no local token and no credentials, and it
// sets no time-out: an activation with its initial load holds its request for
// minutes. Failures are rejected as ApiError (see errors.ts).
import axios, { AxiosError } from 'axios';
import { apiErrorFrom } from './errors';

export const api = axios.create({
  baseURL: '/api/v1',
  headers: { 'Content-Type': 'application/json' },
  withCredentials: false,
  timeout: 0,
});

api.interceptors.response.use(
  (r) => r,
  (e: unknown) => {
    if (e instanceof AxiosError) return Promise.reject(apiErrorFrom(e.response?.status, e.response?.data));
    return Promise.reject(apiErrorFrom(undefined, undefined));
  },
);

// A list answer as an array: the upload log and a few other routes answer null
// when there is nothing to list, and a page must show that as empty.
export function asList<T>(data: unknown): T[] {
  return Array.isArray(data) ? (data as T[]) : [];
}

// An object answer as an object (null, a list or a scalar read as empty).
export function asRecord(data: unknown): Record<string, unknown> {
  return data !== null && typeof data === 'object' && !Array.isArray(data) ? (data as Record<string, unknown>) : {};
}

// A route path with its parameters percent-encoded: ids may hold "/", "?" or "#".
//   p`/integrations/${id}/runs`
export function p(strings: TemplateStringsArray, ...values: Array<string | number>): string {
  return strings.reduce((out, s, i) => out + s + (i < values.length ? encodeURIComponent(String(values[i])) : ''), '');
}
