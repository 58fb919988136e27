import { expect, it } from 'vitest';
import { nextRowIndex } from '../../src/lib/rows';
import { prefixOffsets, windowRange } from '../../src/lib/windowing';

it.each([
  ['ArrowDown', 0, 300, 1],
  ['ArrowDown', 299, 300, 299],
  ['ArrowUp', 0, 300, 0],
  ['ArrowUp', 5, 300, 4],
  ['Home', 120, 300, 0],
  ['End', 3, 300, 299],
  ['PageDown', 295, 300, 299],
  ['PageDown', 0, 300, 10],
  ['PageUp', 4, 300, 0],
  ['Enter', 4, 300, null],
  ['Tab', 4, 300, null],
  ['ArrowDown', 0, 0, null],
])('%s on row %i of %i goes to %s', (key, current, count, want) => {
  expect(nextRowIndex(key, current, count)).toBe(want);
});

it('renders only the lines in view and the overscan, whatever their heights', () => {
  // 2000 lines of 24 px, every tenth one of three lines (64 px).
  const offsets = prefixOffsets(2000, (i) => (i % 10 === 0 ? 64 : 24));
  expect(offsets[2000]).toBe(200 * 64 + 1800 * 24);
  // At the top: the view of 600 px and 200 px below it.
  const [s0, e0] = windowRange(offsets, 0, 600, 200);
  expect(s0).toBe(0);
  expect(offsets[e0 - 1]).toBeLessThan(800);
  expect(offsets[e0]).toBeGreaterThanOrEqual(800);
  // At the bottom (where the live log keeps its view): the last line is in.
  const bottom = offsets[2000] - 600;
  const [s1, e1] = windowRange(offsets, bottom, 600, 200);
  expect(e1).toBe(2000);
  expect(offsets[s1 + 1]).toBeGreaterThan(bottom - 200);
  expect(offsets[s1]).toBeLessThanOrEqual(bottom - 200);
  expect(e1 - s1).toBeLessThan(60);
  // In the middle, a line cut by the top edge is rendered whole.
  const mid = offsets[1000] + 10;
  const [s2] = windowRange(offsets, mid, 600, 0);
  expect(s2).toBe(1000);
});

it('an empty list renders nothing', () => {
  expect(windowRange(prefixOffsets(0, () => 24), 0, 600, 200)).toEqual([0, 0]);
});
