import { expect, it } from 'vitest';
import { FRESH_MS, SharedPoll } from '../../src/lib/shared_poll';

// A poll over a fetch the test answers by hand, with a clock and timers it moves.
function harness() {
  let now = 0;
  const timers = new Map<number, { fn: () => void; ms: number; next: number }>();
  let ids = 0;
  const asks: Array<{ resolve: (v: string) => void; reject: (e: unknown) => void }> = [];
  const poll = new SharedPoll<string>(
    () => new Promise<string>((resolve, reject) => asks.push({ resolve, reject })),
    {
      every: (fn, ms) => {
        timers.set(++ids, { fn, ms, next: now + ms });
        return ids;
      },
      cancel: (h) => timers.delete(h),
      now: () => now,
    },
  );
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = [...timers.values()].filter((t) => t.next <= end).sort((a, b) => a.next - b.next)[0];
      if (!due) break;
      now = due.next;
      due.next += due.ms;
      due.fn();
    }
    now = end;
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { poll, asks, timers, advance, settle };
}

it('views that start together share one request, and all of them get its answer', async () => {
  const h = harness();
  const seen: string[] = [];
  h.poll.subscribe(() => seen.push(h.poll.state().value ?? ''));
  h.poll.start(30_000); // banner
  h.poll.start(60_000); // version tag
  h.poll.start(60_000); // version box
  void h.poll.ask(); // the page that opened with them
  expect(h.asks).toHaveLength(1);
  h.asks[0].resolve('v1');
  await h.settle();
  expect(h.poll.state()).toEqual({ value: 'v1', failed: false, loaded: true });
  expect(seen).toEqual(['v1']);
  // A view opened just after takes the fresh answer.
  h.poll.start(30_000);
  void h.poll.ask();
  expect(h.asks).toHaveLength(1);
  // Once the answer is no longer fresh, a view that opens asks again.
  h.advance(FRESH_MS);
  void h.poll.ask();
  expect(h.asks).toHaveLength(2);
});

it('one timer at the shortest period of the views shown, none without views', async () => {
  const h = harness();
  const stopSlow = h.poll.start(60_000);
  h.asks[0].resolve('a');
  await h.settle();
  expect([...h.timers.values()].map((t) => t.ms)).toEqual([60_000]);
  const stopFast = h.poll.start(30_000);
  expect([...h.timers.values()].map((t) => t.ms)).toEqual([30_000]);
  h.advance(30_000);
  expect(h.asks).toHaveLength(2);
  h.asks[1].resolve('b');
  await h.settle();
  stopFast();
  expect([...h.timers.values()].map((t) => t.ms)).toEqual([60_000]);
  stopSlow();
  expect(h.timers.size).toBe(0);
  h.advance(120_000);
  expect(h.asks).toHaveLength(2);
});

it('a failed ask keeps the last answer and says it failed; the next good one clears it', async () => {
  const h = harness();
  h.poll.start(30_000);
  h.asks[0].resolve('v1');
  await h.settle();
  h.advance(30_000);
  h.asks[1].reject(new Error('offline'));
  await h.settle();
  expect(h.poll.state()).toEqual({ value: 'v1', failed: true, loaded: true });
  // A refresh while one runs joins it.
  h.advance(30_000);
  void h.poll.refresh();
  expect(h.asks).toHaveLength(3);
  h.asks[2].resolve('v2');
  await h.settle();
  expect(h.poll.state()).toEqual({ value: 'v2', failed: false, loaded: true });
});
