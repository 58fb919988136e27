import { describe, expect, it } from 'vitest';
import { countWord, formatCount, recordsWord } from '../../src/lib/format';
import { errorsWord } from '../../src/lib/integrations';

describe('a count with its word', () => {
  it.each([
    [0, 'erro', 'erros', '0 erros'],
    [1, 'erro', 'erros', '1 erro'],
    [2, 'erro', 'erros', '2 erros'],
    [1, 'item criado', 'itens criados', '1 item criado'],
    [42, 'item criado', 'itens criados', '42 itens criados'],
    // the live log's line counter
    [0, 'linha', 'linhas', '0 linhas'],
    [1, 'linha', 'linhas', '1 linha'],
    [2000, 'linha', 'linhas', '2.000 linhas'],
    [1000120, 'registro', 'registros', '1.000.120 registros'],
  ])('%i with "%s"/"%s" reads %s', (n, one, many, text) => {
    expect(countWord(n, one, many)).toBe(text);
  });

  it.each([
    [0, '0 registros'],
    [1, '1 registro'],
    [2, '2 registros'],
  ])('recordsWord(%i) reads %s', (n, text) => {
    expect(recordsWord(n)).toBe(text);
  });

  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1.000'],
    [1000120, '1.000.120'],
    [-12345, '-12.345'],
  ])('formatCount(%i) reads %s', (n, text) => {
    expect(formatCount(n)).toBe(text);
  });

  it.each([
    [1, '1 erro'],
    [2, '2 erros'],
    [17, '17 erros'],
  ])('errorsWord(%i) reads %s', (n, text) => {
    expect(errorsWord(n)).toBe(text);
  });
});
