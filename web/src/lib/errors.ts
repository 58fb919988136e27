// The error-text rule of every request the dashboard makes: the text a page shows
// for a failure is the answer's "error" field; without one (no answer at all, a
// body that is not JSON, or no such field) it is "Erro desconhecido". The rest of
// the failure (the HTTP status above all) stays available to the page. The local
// token check's code is the one "error" that is not shown as it comes: the page
// says it in Portuguese.
import { LOCAL_TOKEN_ERROR, TOKEN_REFUSED_TEXT } from './token';

export const UNKNOWN_ERROR = 'Erro desconhecido';

export class ApiError extends Error {
  // The answer's "error" text when it had one (possibly empty), else undefined.
  readonly serverError: string | undefined;
  // The HTTP status, or 0 when no answer arrived.
  readonly status: number;
  // The answer's body as it came (undefined without an answer).
  readonly data: unknown;

  constructor(serverError: string | undefined, status: number, data: unknown) {
    super(serverError !== undefined ? serverError : UNKNOWN_ERROR);
    this.name = 'ApiError';
    this.serverError = serverError;
    this.status = status;
    this.data = data;
  }
}

function field(data: unknown, key: string): string | undefined {
  if (data === null || typeof data !== 'object' || Array.isArray(data)) return undefined;
  const v = (data as Record<string, unknown>)[key];
  return typeof v === 'string' ? v : undefined;
}

// A failed answer's body as JSON where it can be: a proxy or an old agent may send
// JSON without the content type.
function bodyOf(data: unknown): unknown {
  if (typeof data !== 'string') return data;
  try {
    return JSON.parse(data);
  } catch {
    return data; // not JSON: no "error" field
  }
}

// Builds the ApiError of a failed exchange from its status and body (either may be
// missing).
export function apiErrorFrom(status: number | undefined, data: unknown): ApiError {
  const body = bodyOf(data);
  const error = field(body, 'error');
  return new ApiError(error === LOCAL_TOKEN_ERROR ? TOKEN_REFUSED_TEXT : error, status ?? 0, body);
}

// True for a failure that the local token check caused (the operator declined
// the token dialog): pages show its text in place of what they would list.
export function isTokenRefused(err: unknown): boolean {
  return err instanceof ApiError && err.serverError === TOKEN_REFUSED_TEXT;
}

// True for the local token check's refusal (any other 401 is the route's own).
export function isTokenRefusal(status: number | undefined, data: unknown): boolean {
  return status === 401 && field(bodyOf(data), 'error') === LOCAL_TOKEN_ERROR;
}

// The text a page shows for a failure: the server's "error" when it gave a
// non-empty one, otherwise the page's own default (or the rule's text).
export function errorText(err: unknown, fallback?: string): string {
  if (err instanceof ApiError) {
    if (err.serverError) return err.serverError;
    return fallback || UNKNOWN_ERROR;
  }
  if (fallback) return fallback;
  if (err instanceof Error && err.message) return err.message;
  return UNKNOWN_ERROR;
}

// The answer's "message" field of a failure, when it had one.
export function responseField(err: unknown, key: string): string | undefined {
  return err instanceof ApiError ? field(err.data, key) : undefined;
}

// Actions whose ERP lacks multi-company support fail with this marker in their
// message; the pages open a blocking dialog instead of an error notice.
export const PREREQ_MARKER = 'PRE_REQ_FALHOU';

export function isPrereqFailure(err: unknown): boolean {
  const text = err instanceof ApiError ? err.serverError ?? '' : err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return text.includes(PREREQ_MARKER);
}
