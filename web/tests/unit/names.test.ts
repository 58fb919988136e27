import { describe, expect, it } from 'vitest';
import { deriveConnectionName, deriveIntegrationName, slug } from '../../src/lib/names';

describe('name derivation', () => {
  it.each([
    ['São Paulo — Loja Nº 1', 'sao_paulo_loja_n_1'],
    ['__Já__  existe__', 'ja_existe'],
    ['ÀÉÎÕÜ ç', 'aeiou_c'],
    ['', ''],
    ['---', ''],
  ])('slug(%j) = %j', (input, out) => {
    expect(slug(input)).toBe(out);
  });

  it.each([
    [{ type: 'mysql', host: '127.0.0.1', port: 3306 }, 'mysql_127_0_0_1'],
    [{ type: 'mysql', host: '127.0.0.1', port: 3307 }, 'mysql_127_0_0_1_3307'],
    [{ type: 'mysql', host: '192.168.0.10', port: '3307' }, 'mysql_192_168_0_10_3307'],
    [{ type: 'postgres', host: '127.0.0.1', port: 5432 }, 'postgres_127_0_0_1'],
    [{ type: 'postgres', host: 'db', port: 3306 }, 'postgres_db_3306'],
    [{ host: 'erp.local', port: '' }, 'mysql_erp_local'],
    [{ type: 'mysql', host: '  ', port: 3306 }, ''],
    [{ type: 'api', api_url: 'https://Erp.Example.com:8443/v1' }, 'api_erp_example_com'],
    [{ type: 'api', api_url: 'not a url' }, ''],
    [{ type: 'api', api_url: '' }, ''],
  ])('connection %j is named %j', (fields, name) => {
    expect(deriveConnectionName(fields)).toBe(name);
  });

  it('names an integration after its connection and database, both needed', () => {
    expect(deriveIntegrationName('mysql_127_0_0_1', 'loja_norte')).toBe('mysql_127_0_0_1_loja_norte');
    expect(deriveIntegrationName('Conexão Matriz', 'Loja Sul')).toBe('conexao_matriz_loja_sul');
    expect(deriveIntegrationName('mysql_127_0_0_1', '')).toBe('');
    expect(deriveIntegrationName('', 'loja')).toBe('');
  });
});
