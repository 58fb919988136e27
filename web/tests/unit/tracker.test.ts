import { describe, expect, it } from 'vitest';
import { MAX_RECENT_ERRORS, REMOVE_AFTER_MS, RunTracker, type Timers } from '../../src/lib/tracker';

// Timers the test advances by hand.
class ManualTimers implements Timers {
  private now = 0;
  private next = 1;
  private pending = new Map<number, { at: number; fn: () => void }>();
  set(fn: () => void, ms: number) {
    const id = this.next++;
    this.pending.set(id, { at: this.now + ms, fn });
    return id;
  }
  clear(h: unknown) {
    this.pending.delete(h as number);
  }
  advance(ms: number) {
    this.now += ms;
    for (const [id, t] of [...this.pending]) {
      if (t.at <= this.now) {
        this.pending.delete(id);
        t.fn();
      }
    }
  }
}

function setup() {
  const timers = new ManualTimers();
  const tracker = new RunTracker(timers, () => new Date('2026-01-02T03:04:05Z'));
  return { timers, tracker };
}

const started = (runId: string, entities = ['companies', 'products']) => ({
  integration_id: 'i1',
  run_id: runId,
  entities,
  started_at: '2026-01-02T03:00:00Z',
});
const progress = (runId: string, entity: string, sent: number, total: number, errors = 0, status = 'running') => ({
  integration_id: 'i1',
  run_id: runId,
  entity_type: entity,
  status,
  sent,
  total,
  errors,
});
const completed = (runId: string, status = 'success') => ({
  integration_id: 'i1',
  run_id: runId,
  total_entities: 2,
  total_records: 99,
  errors: 1,
  status,
  ended_at: '2026-01-02T03:10:00Z',
});

describe('run tracker', () => {
  it('follows a run from its start to 5 s after its end', () => {
    const { timers, tracker } = setup();
    tracker.handle('sync:run_started', started('r1'));
    let run = tracker.run('i1')!;
    expect(run.status).toBe('running');
    expect(Object.values(run.entities).map((e) => e.status)).toEqual(['queued', 'queued']);
    expect(tracker.anyRunActive()).toBe(true);

    tracker.handle('sync:entity_progress', progress('r1', 'companies', 10, 20, 2));
    tracker.handle('sync:entity_progress', progress('r1', 'products', 5, 50));
    run = tracker.run('i1')!;
    expect(run.total_records).toBe(15);
    expect(run.errors).toBe(2);

    tracker.handle('sync:run_completed', completed('r1'));
    run = tracker.run('i1')!;
    expect(run).toMatchObject({ finished: true, status: 'success', total_records: 99, errors: 1, ended_at: '2026-01-02T03:10:00Z' });
    expect(tracker.anyRunActive()).toBe(false);

    timers.advance(REMOVE_AFTER_MS - 1);
    expect(tracker.run('i1')).toBeDefined();
    timers.advance(1);
    expect(tracker.run('i1')).toBeUndefined();
  });

  it('leaves a run whose end event names another run unfinished, but removes it 5 s later', () => {
    const { timers, tracker } = setup();
    tracker.handle('sync:run_started', started('r1'));
    tracker.handle('sync:run_completed', completed('other'));
    expect(tracker.run('i1')!.finished).toBe(false);
    expect(tracker.anyRunActive()).toBe(true);
    timers.advance(REMOVE_AFTER_MS);
    expect(tracker.run('i1')).toBeUndefined();
  });

  it('cancels the removal when a new run starts within the 5 s', () => {
    const { timers, tracker } = setup();
    tracker.handle('sync:run_started', started('r1'));
    tracker.handle('sync:run_completed', completed('r1'));
    timers.advance(2000);
    tracker.handle('sync:run_started', started('r2', ['cities']));
    timers.advance(REMOVE_AFTER_MS * 2);
    const run = tracker.run('i1')!;
    expect(run.run_id).toBe('r2');
    expect(Object.keys(run.entities)).toEqual(['cities']);
    expect(run.finished).toBe(false);
  });

  it('starts a run from an entity event of an unknown integration, holding only that entity', () => {
    const { tracker } = setup();
    tracker.handle('sync:entity_started', progress('r9', 'products', 0, 0));
    const run = tracker.run('i1')!;
    expect(run).toMatchObject({ run_id: 'r9', status: 'running', finished: false, started_at: '2026-01-02T03:04:05.000Z' });
    expect(Object.keys(run.entities)).toEqual(['products']);
  });

  it('ignores entity events without a run id or of a run that ended (events that follow an abort)', () => {
    const { timers, tracker } = setup();
    tracker.handle('sync:entity_progress', progress('', 'products', 1, 2));
    expect(tracker.run('i1')).toBeUndefined();

    tracker.handle('sync:run_started', started('r1'));
    tracker.handle('sync:run_completed', completed('r1', 'aborted'));
    tracker.handle('sync:entity_progress', progress('r1', 'products', 7, 9));
    tracker.handle('sync:entity_completed', progress('', 'orders', 0, 0, 0, 'done'));
    expect(tracker.run('i1')!.entities.products.sent).toBe(0);
    timers.advance(REMOVE_AFTER_MS);
    // Late events of the aborted run after its removal make no new run either.
    tracker.handle('sync:entity_progress', progress('r1', 'products', 8, 9));
    tracker.handle('sync:entity_started', progress('', 'orders', 0, 0));
    expect(tracker.run('i1')).toBeUndefined();
    expect(tracker.anyRunActive()).toBe(false);
  });

  it('keeps the 50 newest errors, newest first', () => {
    const { tracker } = setup();
    for (let i = 1; i <= MAX_RECENT_ERRORS + 1; i++) {
      tracker.handle('sync:error', { integration_id: 'i1', entity_type: 'products', message: `falha ${i}` });
    }
    const errs = tracker.recentErrors();
    expect(errs).toHaveLength(MAX_RECENT_ERRORS);
    expect(errs[0].message).toBe('falha 51');
    expect(errs.at(-1)!.message).toBe('falha 2');
    expect(errs[0]).toMatchObject({ run_id: '', at: '2026-01-02T03:04:05.000Z' });
    expect(tracker.recentErrors('other')).toEqual([]);
  });

  it('reads missing and wrongly typed numbers as 0 and drops payloads that are not objects', () => {
    const { tracker } = setup();
    tracker.handle('sync:run_started', started('r1'));
    tracker.handle('sync:entity_progress', { integration_id: 'i1', run_id: 'r1', entity_type: 'products', status: 'running', sent: '5', total: null });
    tracker.handle('sync:entity_progress', 'not an object');
    tracker.handle('sync:entity_progress', null);
    const e = tracker.run('i1')!.entities.products;
    expect(e).toMatchObject({ sent: 0, total: 0, errors: 0, status: 'running' });
  });

  it('stops its removal timers when disposed', () => {
    const { timers, tracker } = setup();
    tracker.handle('sync:run_started', started('r1'));
    tracker.handle('sync:run_completed', completed('r1'));
    tracker.dispose();
    timers.advance(REMOVE_AFTER_MS);
    expect(tracker.run('i1')).toBeDefined();
  });
});
