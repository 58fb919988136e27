import { describe, expect, it } from 'vitest';
import {
  appendEntries,
  historyBuffer,
  matchesTopic,
  MAX_LINES,
  readEntry,
  streamURL,
  TOPICS,
  visibleLines,
  type LogEntry,
} from '../../src/lib/logstream';

const entries = (n: number, msg = (i: number) => `linha ${i}`): LogEntry[] =>
  Array.from({ length: n }, (_, i) => readEntry({ ts: '', level: 'info', msg: msg(i) })!);

describe('topic patterns', () => {
  // [message, topics it matches]
  const cases: Array<[string, string[]]> = [
    ['[PRODUCTS] 12 produtos lidos', ['products']],
    ['reproduto', []],
    ['sub_product ok', []],
    ['ImageSource: falha', ['images']],
    ['myimagesource x', ['images']],
    ['imagem salva', ['images']],
    ['promocao_item lida', ['promotions']],
    ['subpromotion', ['promotions']],
    ['produto_estoque_empresa', ['products', 'stock']],
    ['overstock', []],
    ['stock_x', ['stock']],
    ['Customer criado', ['clients']],
    ['mobile_user_groups', ['permissions']],
    ['grupo_usuario_permissao', ['permissions']],
    ['[SALESPULLER] ok', ['orders']],
    ['NF 123 emitida', ['orders']],
    ['nfe 123', []],
    ['conf_nf', []],
    ['orcamento gravado', ['orders']],
    ['payment_plan_titles', ['payments']],
    ['subtitle', []],
    ['titulo 5', ['payments']],
    ['cities: 3', ['cities']],
    ['Cidade nova', ['cities']],
    ['velocity', []],
    ['2produto', []],
  ];
  it.each(cases)('%s', (msg, topics) => {
    expect(TOPICS.filter((t) => matchesTopic(msg, t.id)).map((t) => t.id)).toEqual(topics);
  });

  it('lines match any chosen topic and, with a search, also contain the text in any case', () => {
    const buf = [...entries(1, () => 'produto 1'), ...entries(1, () => 'estoque baixo'), ...entries(1, () => 'cidade X'), ...entries(1, () => 'Produto ALFA')];
    const msgs = (l: LogEntry[]) => l.map((e) => e.msg);
    expect(msgs(visibleLines(buf, '', new Set(['products', 'stock'])))).toEqual(['produto 1', 'estoque baixo', 'Produto ALFA']);
    expect(msgs(visibleLines(buf, 'alfa', new Set(['products', 'stock'])))).toEqual(['Produto ALFA']);
    expect(visibleLines(buf, '', new Set())).toBe(buf);
  });
});

describe('the buffer', () => {
  it('with 2000 held a new entry drops the oldest; a history of 500 replaces everything', () => {
    const full = entries(MAX_LINES);
    const next = appendEntries(full, entries(1, () => 'nova'));
    expect(next.length).toBe(MAX_LINES);
    expect(next[0]).toBe(full[1]);
    expect(next[MAX_LINES - 1].msg).toBe('nova');
    const h = historyBuffer(Array.from({ length: 500 }, (_, i) => ({ ts: '', level: 'info', msg: `h${i}` })))!;
    expect(h.map((e) => e.msg)).toEqual(Array.from({ length: 500 }, (_, i) => `h${i}`));
    expect(historyBuffer(Array.from({ length: 2500 }, (_, i) => ({ msg: `h${i}` })))![0].msg).toBe('h500');
  });
  it('unreadable data is ignored', () => {
    expect(historyBuffer({ not: 'a list' })).toBeNull();
    expect(historyBuffer([null, 3, { msg: 5 }, { msg: 'ok' }])!.map((e) => e.msg)).toEqual(['ok']);
    expect(readEntry('x')).toBeNull();
  });
  it('the level goes URL-encoded', () => {
    expect(streamURL('')).toBe('/api/v1/logs/stream');
    expect(streamURL('error,warn')).toBe('/api/v1/logs/stream?level=error%2Cwarn');
  });
});
