// The run tracker: follows the initial-load runs of the integrations from the
// "sync:*" events of the WebSocket feed. One tracker per view that shows runs; all
// are fed by the page's one WebSocket client.
//
// A run stays from its start event until 5 s after its end event. Entity events of
// an unknown integration start a run. Entity events without a run id, or of a run
// already seen to end, are ignored: after an abort the agent may still emit entity
// events (with an empty run id) while it finishes queueing, and they must not make
// a run that never ends.

export type EntityStatus = 'queued' | 'running' | 'done' | 'error' | 'skipped' | string;

export interface EntityProgress {
  entity_type: string;
  status: EntityStatus;
  sent: number;
  total: number;
  errors: number;
  message?: string;
}

export interface Run {
  integration_id: string;
  run_id: string;
  started_at: string;
  finished: boolean;
  status: string; // "running" until the end event, then its status
  ended_at?: string;
  entities: Record<string, EntityProgress>;
  total_records: number;
  errors: number;
}

export interface RecentError {
  integration_id: string;
  run_id: string;
  entity_type: string;
  message: string;
  at: string;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const REMOVE_AFTER_MS = 5000;
export const MAX_RECENT_ERRORS = 50;
// Run ids seen to end, remembered so that late events of an ended run are dropped.
const MAX_ENDED_IDS = 200;

export const RUN_EVENTS = [
  'sync:run_started',
  'sync:entity_started',
  'sync:entity_progress',
  'sync:entity_completed',
  'sync:run_completed',
  'sync:error',
] as const;
export type RunEvent = (typeof RUN_EVENTS)[number];

type Payload = Record<string, unknown>;

function text(p: Payload, key: string): string {
  const v = p[key];
  return typeof v === 'string' ? v : '';
}
function count(p: Payload, key: string): number {
  const v = p[key];
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

export interface TrackerState {
  runs: Record<string, Run>;
  recentErrors: RecentError[];
}

export class RunTracker {
  private runs: Record<string, Run> = {};
  private recent: RecentError[] = [];
  private removals = new Map<string, unknown>();
  private ended: string[] = [];
  private endedSet = new Set<string>();
  private listeners = new Set<() => void>();
  private snapshot: TrackerState = { runs: {}, recentErrors: [] };

  constructor(
    private readonly timers: Timers = {
      set: (fn, ms) => setTimeout(fn, ms),
      clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    },
    private readonly now: () => Date = () => new Date(),
  ) {}

  // The state as one immutable value; a new object after every change.
  state(): TrackerState {
    return this.snapshot;
  }

  run(integrationId: string): Run | undefined {
    return this.runs[integrationId];
  }

  recentErrors(integrationId?: string): RecentError[] {
    return integrationId === undefined ? this.recent : this.recent.filter((e) => e.integration_id === integrationId);
  }

  anyRunActive(): boolean {
    return Object.values(this.runs).some((r) => !r.finished);
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Feeds one event; unknown types and payloads that are not objects are ignored.
  handle(type: string, payload: unknown): void {
    if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return;
    const p = payload as Payload;
    let changed = false;
    switch (type) {
      case 'sync:run_started':
        changed = this.runStarted(p);
        break;
      case 'sync:entity_started':
      case 'sync:entity_progress':
      case 'sync:entity_completed':
        changed = this.entityEvent(p);
        break;
      case 'sync:run_completed':
        changed = this.runCompleted(p);
        break;
      case 'sync:error':
        changed = this.error(p);
        break;
    }
    if (changed) this.publish();
  }

  // Cancels the removal timers (the view went away).
  dispose(): void {
    for (const h of this.removals.values()) this.timers.clear(h);
    this.removals.clear();
  }

  private runStarted(p: Payload): boolean {
    const id = text(p, 'integration_id');
    if (!id) return false;
    this.cancelRemoval(id);
    const entities: Record<string, EntityProgress> = {};
    const list = Array.isArray(p.entities) ? p.entities : [];
    for (const e of list) {
      if (typeof e === 'string') entities[e] = { entity_type: e, status: 'queued', sent: 0, total: 0, errors: 0 };
    }
    this.runs = {
      ...this.runs,
      [id]: {
        integration_id: id,
        run_id: text(p, 'run_id'),
        started_at: text(p, 'started_at') || this.now().toISOString(),
        finished: false,
        status: 'running',
        entities,
        total_records: 0,
        errors: 0,
      },
    };
    return true;
  }

  private entityEvent(p: Payload): boolean {
    const id = text(p, 'integration_id');
    const runId = text(p, 'run_id');
    const entityType = text(p, 'entity_type');
    if (!id || !entityType || !runId || this.endedSet.has(runId)) return false;
    const known = this.runs[id];
    if (known?.finished) return false;
    const base: Run = known ?? {
      integration_id: id,
      run_id: runId,
      started_at: this.now().toISOString(),
      finished: false,
      status: 'running',
      entities: {},
      total_records: 0,
      errors: 0,
    };
    const progress: EntityProgress = {
      entity_type: entityType,
      status: text(p, 'status'),
      sent: count(p, 'sent'),
      total: count(p, 'total'),
      errors: count(p, 'errors'),
    };
    const message = text(p, 'message');
    if (message) progress.message = message;
    const entities = { ...base.entities, [entityType]: progress };
    let sent = 0;
    let errors = 0;
    for (const e of Object.values(entities)) {
      sent += e.sent;
      errors += e.errors;
    }
    this.runs = { ...this.runs, [id]: { ...base, entities, total_records: sent, errors } };
    return true;
  }

  private runCompleted(p: Payload): boolean {
    const id = text(p, 'integration_id');
    if (!id) return false;
    const runId = text(p, 'run_id');
    if (runId) this.rememberEnded(runId);
    const known = this.runs[id];
    let changed = false;
    if (known && known.run_id === runId && !known.finished) {
      this.runs = {
        ...this.runs,
        [id]: {
          ...known,
          finished: true,
          status: text(p, 'status') || known.status,
          ended_at: text(p, 'ended_at') || this.now().toISOString(),
          total_records: count(p, 'total_records'),
          errors: count(p, 'errors'),
        },
      };
      changed = true;
    }
    this.cancelRemoval(id);
    this.removals.set(
      id,
      this.timers.set(() => {
        this.removals.delete(id);
        if (this.runs[id]) {
          const next = { ...this.runs };
          delete next[id];
          this.runs = next;
          this.publish();
        }
      }, REMOVE_AFTER_MS),
    );
    return changed;
  }

  private error(p: Payload): boolean {
    const entry: RecentError = {
      integration_id: text(p, 'integration_id'),
      run_id: text(p, 'run_id'),
      entity_type: text(p, 'entity_type'),
      message: text(p, 'message'),
      at: this.now().toISOString(),
    };
    this.recent = [entry, ...this.recent].slice(0, MAX_RECENT_ERRORS);
    return true;
  }

  private cancelRemoval(id: string): void {
    const h = this.removals.get(id);
    if (h !== undefined) {
      this.timers.clear(h);
      this.removals.delete(id);
    }
  }

  private rememberEnded(runId: string): void {
    if (this.endedSet.has(runId)) return;
    this.ended.push(runId);
    this.endedSet.add(runId);
    if (this.ended.length > MAX_ENDED_IDS) this.endedSet.delete(this.ended.shift()!);
  }

  private publish(): void {
    this.snapshot = { runs: this.runs, recentErrors: this.recent };
    for (const fn of this.listeners) fn();
  }
}
