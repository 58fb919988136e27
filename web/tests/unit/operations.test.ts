import { describe, expect, it } from 'vitest';
import { copyText, readListing, readResultRow, resultTiles, retorno, valueText } from '../../src/lib/results';
import { entityChips, prettyPayload, queueTiles } from '../../src/lib/queue';
import { clockTime, cut, formatStamp, readTime } from '../../src/lib/times';
import { LatestRequest } from '../../src/lib/latest';
import { queueEntityLabel } from '../../src/lib/entities';

const row = (over: Record<string, unknown>) => readResultRow({ entity_type: 'sale', entity_id: '1', status: 'faturado', ...over });

describe('the results tiles', () => {
  it('"data" or "stats" missing or null give no rows and 0 counts', () => {
    for (const body of [null, {}, { data: null, stats: null }, { data: 'x', stats: { by_status: null } }, []]) {
      const l = readListing(body, readResultRow);
      expect(l.rows).toEqual([]);
      const t = resultTiles(l.counts, l.rows, '');
      expect([t.sales, t.customers, t.ok, t.pending, t.failed, t.total]).toEqual([0, 0, 0, 0, 0, 0]);
    }
  });

  it('adds up counts and bills only sales that were invoiced or sent, with numeric amounts', () => {
    const counts = {
      by_status: { faturado: 2, success: 1, enviado: 3, pendente: 4, erro_erp: 5, error: 6, cancelado: 7 },
      by_entity_type: { sale: 10, customer: 20 },
    };
    const rows = [
      row({ amount: 100.5 }),
      row({ amount: '50' }), // a text is not a number: left out, never concatenated
      row({ amount: null }),
      row({ amount: 'NaN' }),
      row({ status: 'enviado', amount: 10 }),
      row({ status: 'pendente', amount: 999 }),
      row({ entity_type: 'customer', amount: 999 }),
    ];
    const t = resultTiles(counts, rows, 'sale');
    expect(t).toEqual({ sales: 10, customers: 20, ok: 6, pending: 4, failed: 11, showTotal: true, total: 110.5 });
    expect(resultTiles(counts, rows, 'customer').showTotal).toBe(false);
    expect(resultTiles(counts, rows, '').showTotal).toBe(true);
    expect(valueText(row({ amount: '50' }))).toBe('—');
    expect(valueText(row({ amount: 1234.5 })).replace(/\s/g, ' ')).toBe('R$ 1.234,50');
    expect(valueText(row({ entity_type: 'customer', amount: 3 }))).toBe('—');
  });
});

describe('"Retorno" and the copied text', () => {
  const long = 'x'.repeat(61);
  it.each([
    [{ error_code: 'E42', error_message: long }, { kind: 'error', code: 'E42', short: `${'x'.repeat(60)}…`, full: long }, `[E42] ${long}`],
    [{ error_message: '  falhou  ' }, { kind: 'error', code: '', short: '  falhou  ', full: '  falhou  ' }, 'falhou'],
    [{ nf_number: '1234', nf_key: '3'.repeat(44) }, { kind: 'nf', number: '1234', keyHead: `${'3'.repeat(12)}…` }, ''],
    [{ nf_number: '1234' }, { kind: 'nf', number: '1234', keyHead: '' }, ''],
    [{ entity_type: 'customer', external_id: 'C-9' }, { kind: 'customer', externalId: 'C-9' }, ''],
    [{ entity_type: 'customer' }, { kind: 'none' }, ''],
    [{ entity_type: 'sale', external_id: 'K' }, { kind: 'none' }, ''],
  ])('%o', (over, expected, copied) => {
    expect(retorno(row(over))).toEqual(expected);
    expect(copyText(row(over))).toBe(copied);
  });
});

describe('the queue page', () => {
  it('totals the entities, sorts chips by count and re-indents JSON payloads only', () => {
    expect(queueTiles({ by_status: { pending: 2, completed: 5 }, by_entity_type: { products: 4, cities: 3 } })).toEqual({
      total: 7,
      pending: 2,
      completed: 5,
      failed: 0,
    });
    expect(entityChips({ cities: 3, products: 9, companies: 3 })).toEqual([
      ['products', 9],
      ['cities', 3],
      ['companies', 3],
    ]);
    expect(prettyPayload('{"a":1,"b":[2]}')).toBe('{\n  "a": 1,\n  "b": [\n    2\n  ]\n}');
    expect(prettyPayload('{"a":')).toBe('{"a":');
    expect(prettyPayload('<b>x</b>')).toBe('<b>x</b>');
  });
});

describe('the queue page\'s entity names', () => {
  it.each([
    ['customers', 'Clientes'],
    ['payment_plan_titles', 'Plano ↔ título'],
    ['price_tables', 'Tabelas de Preço'],
    ['tax_rule_movements', 'Movimentações de Regra Fiscal'],
    ['something_new', 'something_new'],
    ['', ''],
  ])('%s reads "%s"', (type, label) => {
    expect(queueEntityLabel(type)).toBe(label);
  });
});

describe('times', () => {
  it('reads zone-less texts as UTC where asked, and shows unreadable ones as they came', () => {
    expect(readTime('2026-03-01 14:05:09', true)).toBe(Date.parse('2026-03-01T14:05:09Z'));
    expect(readTime('2026-03-01T14:05:09.250', true)).toBe(Date.parse('2026-03-01T14:05:09.250Z'));
    expect(readTime('2026-03-01T14:05:09-03:00', true)).toBe(Date.parse('2026-03-01T17:05:09Z'));
    expect(readTime('2026-03-01 14:05:09')).toBe(new Date(2026, 2, 1, 14, 5, 9).getTime());
    expect(formatStamp('')).toBe('-');
    expect(formatStamp(null)).toBe('-');
    expect(formatStamp('quando der')).toBe('quando der');
    expect(formatStamp('2026-03-01T14:05:09Z')).toBe(new Date(Date.parse('2026-03-01T14:05:09Z')).toLocaleString('pt-BR'));
  });
  it('clock times carry milliseconds in local time', () => {
    const d = new Date(2026, 0, 2, 3, 4, 5, 67);
    expect(clockTime(d.toISOString())).toBe('03:04:05.067');
    expect(clockTime('??')).toBe('??');
  });
  it('cuts by characters, not halves of them', () => {
    expect(cut('😀😀😀', 2)).toBe('😀😀…');
    expect(cut('abc', 3)).toBe('abc');
  });
});

describe('the latest request', () => {
  it('only the newest ticket counts, and cancel makes all stale', () => {
    const l = new LatestRequest();
    const a = l.take();
    const b = l.take();
    expect([l.isLatest(a), l.isLatest(b)]).toEqual([false, true]);
    l.cancel();
    expect(l.isLatest(b)).toBe(false);
  });
});
