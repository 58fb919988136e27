import { expect, it } from 'vitest';
import { formatUptime } from '../../src/lib/uptime';

it.each([
  [0, '0s'],
  [5, '5s'],
  [59.9, '59s'],
  [245, '4m 5s'],
  [3600, '1h 0m'],
  [3 * 3600 + 4 * 60 + 59, '3h 4m'],
  [2 * 86400 + 3 * 3600 + 4 * 60 + 5, '2d 3h 4m'],
  [-1, '—'],
  [undefined, '—'],
  ['12', '—'],
  [Number.NaN, '—'],
])('uptime %j reads %j', (s, text) => {
  expect(formatUptime(s)).toBe(text);
});
