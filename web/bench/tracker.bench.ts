// The run tracker under a full initial load's event rate: 10,000 progress events
// over 26 entity types (target: well under 100 ms for the whole burst).
import { bench } from 'vitest';
import { RunTracker } from '../src/lib/tracker';

const ENTITIES = Array.from({ length: 26 }, (_, i) => `entity_${i}`);

bench('10,000 progress events over 26 entities', () => {
  const t = new RunTracker({ set: () => 0, clear: () => {} });
  let changes = 0;
  t.subscribe(() => changes++);
  t.handle('sync:run_started', { integration_id: 'i1', run_id: 'r1', entities: ENTITIES, started_at: '2026-01-01T00:00:00Z' });
  for (let i = 0; i < 10_000; i++) {
    const e = ENTITIES[i % 26];
    t.handle('sync:entity_progress', { integration_id: 'i1', run_id: 'r1', entity_type: e, status: 'running', sent: i, total: 10_000, errors: 0 });
  }
  if (changes !== 10_001 || t.run('i1')!.total_records === 0) throw new Error('tracker did not follow the events');
});
