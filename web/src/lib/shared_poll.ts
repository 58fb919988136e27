// One answer shared by every view that shows it (the health: the update banner,
// the version indicators, the service dot, the home and settings pages). Views
// that start together get one request between them; while views are shown it is
// asked again at the shortest period any of them wants, with one timer. A failed
// ask keeps the last answer and sets `failed`.

export interface PollState<T> {
  value: T | null; // the last answer (kept across failed asks)
  failed: boolean; // the last ask failed
  loaded: boolean; // some ask has ended
}

export interface PollTimers {
  every(fn: () => void, ms: number): number;
  cancel(handle: number): void;
  now(): number;
}

// A view that starts within this time of the last answer takes that answer
// instead of asking again.
export const FRESH_MS = 5_000;

export class SharedPoll<T> {
  private current: PollState<T> = { value: null, failed: false, loaded: false };
  private inFlight: Promise<void> | null = null;
  private answeredAt = -Infinity;
  private readonly views = new Map<number, number>(); // view id → its period
  private readonly listeners = new Set<() => void>();
  private nextId = 0;
  private timer: { handle: number; ms: number } | null = null;

  constructor(
    private readonly fetch: () => Promise<T>,
    private readonly timers: PollTimers,
  ) {}

  state(): PollState<T> {
    return this.current;
  }

  // Called on every new state.
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // A view that wants the answer every `periodMs` while it is shown: asks at once
  // unless an ask is running or the last answer is fresh. Returns its stop.
  start(periodMs: number): () => void {
    const id = ++this.nextId;
    this.views.set(id, periodMs);
    this.schedule();
    void this.ask();
    return () => {
      this.views.delete(id);
      this.schedule();
    };
  }

  // The answer of a view that opens: the last one when it is fresh, else a new
  // ask (or the one that is running).
  ask(): Promise<void> {
    if (!this.inFlight && this.timers.now() - this.answeredAt < FRESH_MS) return Promise.resolve();
    return this.refresh();
  }

  // Asks now, or joins the ask that is running.
  refresh(): Promise<void> {
    if (this.inFlight) return this.inFlight;
    this.inFlight = this.fetch().then(
      (value) => this.settle({ value, failed: false, loaded: true }),
      () => this.settle({ ...this.current, failed: true, loaded: true }),
    );
    return this.inFlight;
  }

  private settle(next: PollState<T>): void {
    this.inFlight = null;
    this.answeredAt = this.timers.now();
    this.current = next;
    for (const fn of [...this.listeners]) fn();
  }

  // One timer at the shortest period of the views shown, none without views.
  private schedule(): void {
    const ms = this.views.size ? Math.min(...this.views.values()) : 0;
    if (this.timer && this.timer.ms === ms) return;
    if (this.timer) this.timers.cancel(this.timer.handle);
    this.timer = ms ? { handle: this.timers.every(() => void this.refresh(), ms), ms } : null;
  }
}
