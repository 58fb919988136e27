import { beforeEach, describe, expect, it } from 'vitest';
import { createdCount, installNotice, loadTriggerResults, readReport, reportStatus, saveTriggerResult } from '../../src/lib/triggers';
import { TRIGGER_REPORTS_KEY } from '../../src/lib/storage';

const list = (n: number, p: string) => Array.from({ length: n }, (_, i) => `${p}${i}`);

describe('the installation report', () => {
  it('reads null lists as empty and counts what was created', () => {
    const r = readReport({
      timestamp_columns_added: list(2, 't'),
      codigo_geral_columns_added: null,
      triggers_created: list(3, 'g'),
      warnings: null,
    });
    expect(r.codigo_geral_columns_added).toEqual([]);
    expect(r.warnings).toEqual([]);
    expect(createdCount(r)).toBe(5);
    expect(createdCount(readReport(null))).toBe(0);
  });

  it.each([
    [{ triggers_created: list(1, 'g') }, 'success', '1 item criado.'],
    [{ triggers_created: list(40, 'g'), timestamp_columns_added: list(2, 't') }, 'success', '42 itens criados.'],
    [{ triggers_skipped: list(40, 's') }, 'info', 'Nada a instalar — tudo já estava no lugar.'],
    [{}, 'info', 'Nada a instalar — tudo já estava no lugar.'],
    [{ warnings: ['a'], triggers_created: list(3, 'g') }, 'warning', 'Triggers instaladas com 1 aviso.'],
    [{ warnings: list(3, 'w') }, 'warning', 'Triggers instaladas com 3 avisos.'],
  ])('%o gives a %s notice %s', (raw, kind, text) => {
    expect(installNotice(readReport(raw))).toEqual({ kind, text });
  });

  it.each([
    [{ warnings: list(3, 'w') }, 'Falhou'],
    // Triggers already in place and warnings about missing tables: it works, with warnings.
    [{ warnings: list(3, 'w'), triggers_skipped: list(40, 's') }, 'Com avisos'],
    [{ warnings: ['w'], triggers_updated: ['u'] }, 'Com avisos'],
    [{ warnings: ['w'], codigo_geral_columns_skipped: ['c'] }, 'Com avisos'],
    [{ warnings: ['w'], triggers_created: ['g'] }, 'Com avisos'],
    [{ triggers_skipped: list(40, 's') }, 'Sucesso'],
    [{}, 'Sucesso'],
  ])('%o reads %s', (raw, status) => {
    expect(reportStatus(readReport(raw), false)).toBe(status);
  });

  it('reads "Em andamento" while the installation runs', () => {
    expect(reportStatus(null, true)).toBe('Em andamento');
  });
});

describe('the stored results', () => {
  const mem = new Map<string, string>();
  beforeEach(() => {
    mem.clear();
    (globalThis as { window?: unknown }).window = {
      localStorage: {
        getItem: (k: string) => mem.get(k) ?? null,
        setItem: (k: string, v: string) => void mem.set(k, v),
        removeItem: (k: string) => void mem.delete(k),
      },
    };
  });

  it('unreadable content reads as empty and a save keeps the other integrations', () => {
    mem.set(TRIGGER_REPORTS_KEY, '{not json');
    expect(loadTriggerResults()).toEqual({});
    mem.set(TRIGGER_REPORTS_KEY, JSON.stringify({ a: { report: { warnings: ['x'] }, multi_company: true, ran_at: 't', connection_name: 'n · db' }, b: 5 }));
    const saved = saveTriggerResult('c', { report: readReport({}), multi_company: false, ran_at: 'u', connection_name: 'm · db' });
    expect(Object.keys(saved).sort()).toEqual(['a', 'c']);
    expect(saved.a.report.warnings).toEqual(['x']);
    expect(saved.a.multi_company).toBe(true);
  });
});
