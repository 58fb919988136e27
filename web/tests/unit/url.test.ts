import { describe, expect, it } from 'vitest';
import { safeDownloadURL } from '../../src/lib/url';

it.each([
  ['https://downloads.example.com/merivo.exe', 'https://downloads.example.com/merivo.exe'],
  ['http://127.0.0.1:8080/merivo.exe', 'http://127.0.0.1:8080/merivo.exe'],
  ['http://localhost/x', 'http://localhost/x'],
  ['http://[::1]:9000/x', 'http://[::1]:9000/x'],
  ['http://downloads.example.com/merivo.exe', null],
  ['http://127.example.com/x', null],
  ['javascript:alert(1)', null],
  ['data:text/html,<b>x</b>', null],
  ['file:///C:/merivo.exe', null],
  ['//evil.example/x', null],
  ['', null],
  [42, null],
])('download link for %j is %j', (raw, out) => {
  expect(safeDownloadURL(raw)).toBe(out);
});

describe('route paths', () => {
  it('percent-encodes every parameter, including "/", "?" and "#"', async () => {
    const { p } = await import('../../src/api/client');
    expect(p`/sync-log/${'int/1'}/${'sale'}/${'12?x#y'}`).toBe('/sync-log/int%2F1/sale/12%3Fx%23y');
    expect(p`/inbound-sync/${42}`).toBe('/inbound-sync/42');
  });
});
