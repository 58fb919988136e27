// @vitest-environment jsdom
import { beforeEach, expect, it, vi } from 'vitest';
import { readObject, readText, TRIGGER_REPORTS_KEY, writeObject, writeText } from '../../src/lib/storage';

beforeEach(() => {
  window.localStorage.clear();
  vi.restoreAllMocks();
});

it.each([
  ['missing', null],
  ['not JSON', '{broken'],
  ['a list', '[1,2]'],
  ['a scalar', '42'],
  ['null', 'null'],
])('reads %s content as an empty object', (_what, text) => {
  if (text !== null) window.localStorage.setItem(TRIGGER_REPORTS_KEY, text);
  expect(readObject(TRIGGER_REPORTS_KEY)).toEqual({});
});

it('keeps what it wrote', () => {
  writeObject(TRIGGER_REPORTS_KEY, { i1: { multi_company: true } });
  expect(readObject(TRIGGER_REPORTS_KEY)).toEqual({ i1: { multi_company: true } });
});

it('reads a throwing storage as empty and ignores failed writes', () => {
  vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
    throw new Error('SecurityError');
  });
  vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
    throw new Error('QuotaExceededError');
  });
  expect(readText('x')).toBeNull();
  expect(readObject('x')).toEqual({});
  expect(() => writeText('x', 'y')).not.toThrow();
});
