// The local token of an agent started with SYNC_LOCAL_TOKEN. Every API request
// but the health refuses to run without it (401 "missing_or_invalid_local_token").
// The dashboard asks the operator for it once, in one dialog however many requests
// were refused, keeps it for the browser session (sessionStorage: it goes with the
// tab) and sends it in X-Local-Token; the WebSocket and the log stream, whose
// requests cannot carry headers, take it as the query parameter local_token.
//
// Refused requests wait for the dialog and are then sent again with the token the
// operator gave, so the pages load as if nothing had happened. An operator who
// declines is not asked again until the page is loaded again: the waiting requests
// then fail with a Portuguese text instead of the agent's code.

export const LOCAL_TOKEN_ERROR = 'missing_or_invalid_local_token';
export const LOCAL_TOKEN_KEY = 'livanto-local-token';
export const LOCAL_TOKEN_HEADER = 'X-Local-Token';

// What the pages show for a request the token check refused.
export const TOKEN_REFUSED_TEXT = 'Token local ausente ou incorreto — recarregue a página para informá-lo.';
// What the dialog says of a token the agent does not take.
export const WRONG_TOKEN_TEXT = 'Token local incorreto. Confira o valor de SYNC_LOCAL_TOKEN configurado no serviço.';
export const EMPTY_TOKEN_TEXT = 'Informe o token local';
export const PROBE_FAILED_TEXT = 'Não foi possível verificar o token: o serviço não respondeu.';

export interface TokenStore {
  get(): string;
  set(token: string): void;
  remove(): void;
}

// Asks the agent whether it takes `token`: "ok", "refused" (the token check said
// no) or "failed" (no answer).
export type TokenProbe = (token: string) => Promise<'ok' | 'refused' | 'failed'>;

export class TokenGate {
  private waiters: Array<(token: string | null) => void> = [];
  private asking = false;
  private declined = false;
  private listeners = new Set<() => void>();

  constructor(
    private readonly store: TokenStore,
    private readonly probe: TokenProbe,
  ) {}

  // The token to send ("" while none is known).
  token(): string {
    return this.store.get();
  }

  // True while the dialog should be shown.
  isAsking(): boolean {
    return this.asking;
  }

  // Called on every change of the asking state or of the token.
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // A request sent with `sentWith` ("" for none) was refused by the token check.
  // Resolves with the token to send it again with, or null when it must fail.
  refused(sentWith: string): Promise<string | null> {
    if (this.declined) return Promise.resolve(null);
    const known = this.store.get();
    // A token given after this request left: try again with it.
    if (known && known !== sentWith) return Promise.resolve(known);
    // The token kept for the session is no longer the agent's (it was started
    // again with another one): forget it and ask.
    if (known) this.store.remove();
    const waiting = new Promise<string | null>((resolve) => this.waiters.push(resolve));
    if (!this.asking) {
      this.asking = true;
      this.changed();
    }
    return waiting;
  }

  // The dialog's submit: null when the agent took the token (it is kept and every
  // waiting request goes again), else the text to show in the dialog.
  async submit(input: string): Promise<string | null> {
    const token = input.trim(); // the agent compares with its own value trimmed
    if (!token) return EMPTY_TOKEN_TEXT;
    const answer = await this.probe(token);
    if (answer === 'refused') return WRONG_TOKEN_TEXT;
    if (answer === 'failed') return PROBE_FAILED_TEXT;
    this.store.set(token);
    this.finish(token);
    return null;
  }

  // The operator closed the dialog without a token.
  decline(): void {
    this.declined = true;
    this.finish(null);
  }

  private finish(token: string | null): void {
    const waiters = this.waiters;
    this.waiters = [];
    this.asking = false;
    for (const w of waiters) w(token);
    this.changed();
  }

  private changed(): void {
    for (const fn of [...this.listeners]) fn();
  }
}

// A URL of the agent with the token as `local_token` (for the feeds that cannot
// send headers); unchanged while no token is known.
export function withLocalToken(url: string, token: string): string {
  if (!token) return url;
  return `${url}${url.includes('?') ? '&' : '?'}local_token=${encodeURIComponent(token)}`;
}

// The session's storage, with a copy in memory: where the browser blocks the
// storage the token still lasts as long as the page.
function sessionStore(): TokenStore {
  let copy = '';
  const session = (): Storage | null => {
    try {
      return window.sessionStorage;
    } catch {
      return null;
    }
  };
  const attempt = (fn: (s: Storage) => void) => {
    try {
      const s = session();
      if (s) fn(s);
    } catch {
      // blocked or full: the copy in memory serves
    }
  };
  attempt((s) => (copy = s.getItem(LOCAL_TOKEN_KEY) ?? ''));
  return {
    get: () => copy,
    set: (t) => {
      copy = t;
      attempt((s) => s.setItem(LOCAL_TOKEN_KEY, t));
    },
    remove: () => {
      copy = '';
      attempt((s) => s.removeItem(LOCAL_TOKEN_KEY));
    },
  };
}

// A cheap route behind the token check (in-memory figures): any answer but the
// token refusal means the token passed.
async function fetchProbe(token: string): Promise<'ok' | 'refused' | 'failed'> {
  try {
    const r = await fetch('/api/v1/metrics/sync', { headers: { [LOCAL_TOKEN_HEADER]: token } });
    if (r.status !== 401) return 'ok';
    const body: unknown = await r.json().catch(() => null);
    const error = body !== null && typeof body === 'object' ? (body as Record<string, unknown>).error : undefined;
    return error === LOCAL_TOKEN_ERROR ? 'refused' : 'ok';
  } catch {
    return 'failed';
  }
}

// The page's one gate.
export const localToken = new TokenGate(sessionStore(), fetchProbe);
