import { describe, expect, it } from 'vitest';
import { AUTOUPDATE_WINDOW_MS, autoUpdateNotice, updateNotice, versionDot } from '../../src/lib/banner';
import { readHealth } from '../../src/lib/health';

const NOW = Date.parse('2026-03-10T12:00:00Z');

describe('automatic-update notice', () => {
  const applied = (at: string) => readHealth({ auto_update_applied: { from: '1.0.74', to: '1.0.75', at } });

  it.each([
    ['a recent record', '2026-03-10T10:00:00-03:00', null, true],
    ['just inside 48 h', new Date(NOW - AUTOUPDATE_WINDOW_MS + 1).toISOString(), null, true],
    ['exactly 48 h old', new Date(NOW - AUTOUPDATE_WINDOW_MS).toISOString(), null, false],
    ['older than 48 h', '2026-03-01T00:00:00Z', null, false],
    ['dismissed before', '2026-03-10T10:00:00-03:00', '2026-03-10T10:00:00-03:00', false],
    ['another one dismissed', '2026-03-10T10:00:00-03:00', '2026-03-01T00:00:00Z', true],
    ['an unreadable time', 'ontem', null, false],
  ])('%s', (_what, at, dismissed, shown) => {
    expect(autoUpdateNotice(applied(at), dismissed, NOW) !== null).toBe(shown);
  });

  it('shows nothing without a record', () => {
    expect(autoUpdateNotice(readHealth({ version: '1.0.75' }), null, NOW)).toBeNull();
    expect(autoUpdateNotice(null, null, NOW)).toBeNull();
    expect(autoUpdateNotice(readHealth({ auto_update_applied: 'yes' }), null, NOW)).toBeNull();
  });
});

describe('update notice', () => {
  const base = { version: '1.0.75', latest_version: '1.0.80', min_version: '1.0.78', download_url: 'https://x.example/m.exe' };

  it('is red and blocking when required, amber when only available, absent otherwise', () => {
    const req = updateNotice(readHealth({ ...base, update_required: true, update_available: true }), 'idle', false)!;
    expect(req.tone).toBe('red');
    expect(req.title).toBe('Worker desatualizado — sincronização pausada');
    expect(req.target).toBe('1.0.80');
    const avail = updateNotice(readHealth({ ...base, update_available: true }), 'idle', false)!;
    expect(avail.tone).toBe('amber');
    expect(avail.title).toBe('Atualização disponível');
    expect(updateNotice(readHealth({ ...base, update_available: false }), 'idle', false)).toBeNull();
    // Wrongly typed flags count as absent.
    expect(updateNotice(readHealth({ ...base, update_required: 'true' }), 'idle', false)).toBeNull();
  });

  it('falls back to the minimum version as the target', () => {
    const n = updateNotice(readHealth({ version: '1.0.1', min_version: '1.0.5', update_required: true }), 'idle', false)!;
    expect(n.target).toBe('1.0.5');
    expect(n.button).toBeUndefined();
  });

  it.each([
    ['idle', false, 'Atualizar agora', false],
    ['idle', true, 'Carga inicial em andamento…', true],
    ['starting', false, 'Iniciando…', true],
    ['applied', false, 'Atualizando…', true],
    ['applied', true, 'Atualizando…', true],
  ] as const)('button while %s (run active %s) reads %j', (apply, run, label, disabled) => {
    const n = updateNotice(readHealth({ ...base, update_available: true }), apply, run)!;
    expect(n.button).toMatchObject({ label, disabled });
  });

  it('gives the three endings', () => {
    const h = { ...base, update_available: true };
    expect(updateNotice(readHealth({ ...h, auto_update_enabled: true }), 'idle', false)!.ending).toMatch(/automática/);
    expect(updateNotice(readHealth(h), 'applied', false)!.ending).toMatch(/reinicia/);
    expect(updateNotice(readHealth(h), 'idle', false)!.ending).toMatch(/Atualizar agora/);
  });

  it('offers the manual download only for a safe address', () => {
    const n = (url: string) => updateNotice(readHealth({ ...base, download_url: url, update_available: true }), 'idle', false)!;
    expect(n('https://x.example/m.exe').downloadHref).toBe('https://x.example/m.exe');
    expect(n('javascript:alert(1)').downloadHref).toBeUndefined();
    expect(n('javascript:alert(1)').button?.label).toBe('Atualizar agora');
  });
});

describe('version dot', () => {
  it.each([
    [null, 'offline', 'Serviço LivantoSync offline'],
    [{ update_required: true, min_version: '1.0.78' }, 'required', 'Desatualizado — mínima 1.0.78 (sync pausado)'],
    [{ update_required: true }, 'required', 'Desatualizado (sync pausado)'],
    [{ update_available: true, latest_version: '1.0.80' }, 'available', 'Atualização disponível: 1.0.80'],
    [{ update_available: true }, 'available', 'Atualização disponível'],
    [{ version: '1.0.75' }, 'current', 'Versão atualizada'],
    [{ version: 7, update_required: 'yes' }, 'current', 'Versão atualizada'],
  ])('%j is %s', (raw, state, tooltip) => {
    expect(versionDot(raw === null ? null : readHealth(raw))).toEqual({ state, tooltip });
  });
});
