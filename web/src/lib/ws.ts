// The page's one WebSocket client for the agent's event feed (/api/v1/ws). It
// hands each message's "payload" to the handlers registered for its "type", in
// the order of registration, and reconnects 3 s after a close, at most 5 times in
// a row without a successful open; then it stays down until the page reloads.
// It never sends anything.

export type WsHandler = (payload: unknown) => void;

export interface SocketLike {
  readyState: number;
  onopen: ((ev: Event) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  close(): void;
}

export interface WsEnv {
  create(url: string): SocketLike;
  setTimer(fn: () => void, ms: number): unknown;
  log(...args: unknown[]): void;
}

export const RECONNECT_DELAY_MS = 3000;
export const MAX_RECONNECTS = 5;

const CONNECTING = 0;
const OPEN = 1;

export function feedURL(loc: { protocol: string; host: string }): string {
  return `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/api/v1/ws`;
}

export class WsClient {
  private socket: SocketLike | null = null;
  private attempts = 0;
  private pending = false;
  private gaveUp = false;
  private handlers = new Map<string, WsHandler[]>();

  // `url` is asked again at every (re)connection: the local token may have come
  // since the last one.
  constructor(
    private readonly url: string | (() => string),
    private readonly env: WsEnv,
  ) {}

  on(type: string, fn: WsHandler): () => void {
    const list = this.handlers.get(type) ?? [];
    list.push(fn);
    this.handlers.set(type, list);
    return () => this.off(type, fn);
  }

  off(type: string, fn: WsHandler): void {
    const list = this.handlers.get(type);
    if (!list) return;
    const i = list.indexOf(fn);
    if (i >= 0) list.splice(i, 1);
  }

  // Opens the socket unless one is open or opening, a reconnection is due, or the
  // client gave up (5 failed reconnections: only a reload starts it again).
  connect(): void {
    if (this.pending || this.gaveUp) return;
    this.open();
  }

  private open(): void {
    if (this.socket && (this.socket.readyState === CONNECTING || this.socket.readyState === OPEN)) return;
    let s: SocketLike;
    try {
      s = this.env.create(typeof this.url === 'function' ? this.url() : this.url);
    } catch (e) {
      this.env.log('[ws] falha ao criar o socket', e);
      this.socket = null;
      this.scheduleReconnect();
      return;
    }
    this.socket = s;
    s.onopen = () => {
      this.attempts = 0;
    };
    s.onmessage = (ev) => this.dispatch(ev.data);
    s.onerror = () => {
      // a close follows; it decides about the reconnection
    };
    s.onclose = () => {
      if (this.socket === s) this.socket = null;
      this.scheduleReconnect();
    };
  }

  // Something that refused the socket has changed (the local token was given):
  // unless a socket is open or opening, connect now with a fresh count, also
  // after the client gave up.
  restart(): void {
    if (this.socket && (this.socket.readyState === CONNECTING || this.socket.readyState === OPEN)) return;
    this.gaveUp = false;
    this.attempts = 0;
    if (this.pending) return; // the reconnection already due will open it
    this.open();
  }

  // Reconnections made since the last successful open.
  reconnectAttempts(): number {
    return this.attempts;
  }

  private scheduleReconnect(): void {
    if (this.pending) return;
    if (this.attempts >= MAX_RECONNECTS) {
      this.gaveUp = true;
      return;
    }
    this.attempts++;
    this.pending = true;
    this.env.setTimer(() => {
      this.pending = false;
      this.open();
    }, RECONNECT_DELAY_MS);
  }

  private dispatch(data: unknown): void {
    if (typeof data !== 'string') return;
    let msg: unknown;
    try {
      msg = JSON.parse(data);
    } catch {
      this.env.log('[ws] mensagem ignorada (não é JSON):', data.slice(0, 200));
      return;
    }
    if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return;
    const { type, payload } = msg as { type?: unknown; payload?: unknown };
    if (typeof type !== 'string') return;
    for (const fn of [...(this.handlers.get(type) ?? [])]) {
      try {
        fn(payload);
      } catch (e) {
        this.env.log('[ws] handler falhou', e);
      }
    }
  }
}
