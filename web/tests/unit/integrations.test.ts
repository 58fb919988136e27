import { describe, expect, it } from 'vitest';
import {
  decideBadge,
  entityPercent,
  entityProgressText,
  formatDuration,
  historyTiles,
  installTriggersTitle,
  prepareIntegration,
  readRuns,
  readWorker,
  runPanelFigures,
  runStatusLabel,
  runStatusTone,
  runsDotTone,
  workerStatusDisplay,
  type IntegrationForm,
  type RunSummary,
} from '../../src/lib/integrations';
import type { EntityProgress, Run } from '../../src/lib/tracker';

const run = (status: string): RunSummary => ({
  sync_id: 's',
  started_at: '2026-01-01T00:00:00Z',
  total_records: 0,
  error_count: 0,
  status,
  entities: [],
});

describe('the card badge and its resync button', () => {
  it.each([
    ['inactive', false, 'success', 'Inativo', null],
    ['inactive', true, 'running', 'Inativo', null],
    ['active', true, 'success', 'Carga inicial…', null],
    ['active', true, undefined, 'Carga inicial…', null],
    // A run recorded as running without a live run may have been cut off: it can be redone.
    ['active', false, 'running', 'Carga inicial…', 'redo'],
    ['active', false, 'success', 'Ativo', 'sync_now'],
    ['active', false, 'failed', 'Carga inicial falhou', 'redo'],
    ['active', false, 'partial', 'Carga inicial falhou', 'redo'],
    ['active', false, undefined, 'Carga inicial pendente', 'redo'],
    ['active', false, 'aborted', 'Carga inicial pendente', 'redo'],
  ])('status %s, tracker run %s, last run %s → %s', (status, tracked, last, label, button) => {
    const b = decideBadge(status, tracked, last ? run(last) : undefined);
    expect([b.label, b.button]).toEqual([label, button]);
  });
});

const entity = (status: string, sent: number, total: number, errors = 0): EntityProgress => ({
  entity_type: 'products',
  status,
  sent,
  total,
  errors,
});

describe('an entity row of the run panel', () => {
  it.each([
    // sent + errors over the larger of total and sent + errors
    [entity('done', 30, 0, 2), '32/32', 100],
    [entity('running', 10, 40), '10/40', 25],
    [entity('running', 10, 40, 5), '15/40', 38],
    [entity('error', 50, 40, 3), '53/53', 100],
    [entity('queued', 0, 0), 'Aguardando', 0],
    [entity('done', 0, 0), 'Sem dados', 100],
    [entity('running', 0, 0), '0/?', 0],
    [entity('skipped', 0, 0), '0/?', 0],
    [entity('queued', 0, 12), '0/12', 0],
  ])('%o shows %s and %i %%', (e, text, percent) => {
    expect(entityProgressText(e)).toBe(text);
    expect(entityPercent(e)).toBe(percent);
  });
});

describe('the run panel head', () => {
  const base = (over: Partial<Run>): Run => ({
    integration_id: 'i',
    run_id: 'r',
    started_at: '',
    finished: false,
    status: 'running',
    entities: {
      products: { ...entity('done', 5, 5), entity_type: 'products' },
      companies: { ...entity('error', 1, 2, 1), entity_type: 'companies' },
      cities: { ...entity('running', 1, 3), entity_type: 'cities' },
    },
    total_records: 7,
    errors: 1,
    ...over,
  });
  it('counts done and failed tables, sorts rows by type and names the errors', () => {
    const f = runPanelFigures(base({}));
    expect(f.line).toBe('2 de 3 tabelas concluídas · 7 registros · 1 erro');
    expect(f.percent).toBe(67);
    expect(f.rows.map((r) => r.entity_type)).toEqual(['cities', 'companies', 'products']);
    expect(runPanelFigures(base({ errors: 4 })).line).toMatch(/· 4 erros$/);
    expect(runPanelFigures(base({ errors: 0 })).line).toBe('2 de 3 tabelas concluídas · 7 registros');
    expect(runPanelFigures(base({ entities: {} })).percent).toBe(0);
  });
  it('says one table and one record in the singular', () => {
    const one = base({ entities: { products: { ...entity('done', 1, 1), entity_type: 'products' } }, total_records: 1, errors: 0 });
    expect(runPanelFigures(one).line).toBe('1 de 1 tabela concluída · 1 registro');
    expect(runPanelFigures(base({ total_records: 0, errors: 0 })).line).toBe('2 de 3 tabelas concluídas · 0 registros');
  });
  it.each([
    [false, 'running', 'Em andamento'],
    [true, 'success', 'Concluído'],
    [true, 'partial', 'Parcial'],
    [true, 'failed', 'Falhou'],
    [true, 'aborted', 'Falhou'],
  ])('finished %s with %s reads %s', (finished, status, label) => {
    expect(runPanelFigures(base({ finished, status })).badge.label).toBe(label);
  });
});

describe('run status labels of the card and the history', () => {
  it.each([
    ['success', 'Sucesso'],
    ['partial', 'Parcial'],
    ['failed', 'Falhou'],
    ['aborted', 'Falhou'],
    ['interrupted', 'Falhou'],
    ['running', 'Em andamento'],
    ['queued', 'queued'], // any other status as it comes
    ['constructor', 'constructor'],
  ])('%s reads %s', (status, label) => {
    expect(runStatusLabel(status)).toBe(label);
  });
});

describe('the dot beside "Execuções" follows the last run', () => {
  const last = (status: string, error_count = 0): RunSummary => ({ ...run(status), error_count });
  it.each([
    // every status a run can end with (and one it cannot): only a clean success is green
    ['running', 0, 'pulse'],
    ['success', 0, 'green'],
    ['success', 2, 'amber'],
    ['partial', 0, 'amber'],
    ['partial', 3, 'amber'],
    ['failed', 0, 'red'],
    ['failed', 1, 'red'],
    ['aborted', 0, 'red'],
    ['interrupted', 0, 'red'],
    ['', 0, 'gray'],
    ['queued', 0, 'gray'],
  ])('%j with %i errors is %s', (status, errors, tone) => {
    expect(runsDotTone(last(status, errors))).toBe(tone);
  });

  it('agrees with the status word beside it: a red "Falhou" never has a green dot', () => {
    for (const s of ['failed', 'aborted', 'interrupted']) {
      expect(runStatusLabel(s)).toBe('Falhou');
      expect(runStatusTone(s)).toBe('red');
      expect(runsDotTone(last(s))).toBe('red');
    }
  });
});

describe('the trigger installation tooltip names the database', () => {
  it.each([
    ['loja_norte', 'Instala as colunas e triggers de CDC no banco loja_norte da integração (idempotente)'],
    ['  ', 'Instala as colunas e triggers de CDC no banco (?) da integração (idempotente)'],
    ['', 'Instala as colunas e triggers de CDC no banco (?) da integração (idempotente)'],
  ])('%j', (db, title) => {
    expect(installTriggersTitle(db)).toBe(title);
  });
});

describe('durations of the run history', () => {
  const now = Date.parse('2026-01-01T00:10:00Z');
  it.each([
    ['2026-01-01T00:00:00Z', '2026-01-01T00:00:42Z', '42s'],
    ['2026-01-01T00:00:00Z', '2026-01-01T00:03:05.900Z', '3m 5s'],
    ['2026-01-01T00:00:00Z', '2026-01-01T00:00:59.999Z', '59s'],
    ['2026-01-01T00:00:00Z', '2026-01-01T00:01:00Z', '1m 0s'],
    ['2026-01-01T00:09:30Z', undefined, '30s'], // still running: up to now
    ['ontem', '2026-01-01T00:00:00Z', '—'],
    ['2026-01-01T00:05:00Z', '2026-01-01T00:00:00Z', '—'],
  ])('%s → %s is %s', (start, end, text) => {
    expect(formatDuration(start, end, now)).toBe(text);
  });
});

describe('answers read safely', () => {
  it('a failed or odd worker answer counts as not registered', () => {
    expect(readWorker(null)).toEqual({ registered: false });
    expect(readWorker({ registered: 'yes' })).toEqual({ registered: false });
    expect(readWorker({ registered: true, worker_id: 7, status: 'online', account_id: 3 })).toEqual({
      registered: true,
      worker_id: 7,
      status: 'online',
      account_id: 3,
    });
  });
  it('null runs, null entities and wrong types read as empty and 0', () => {
    expect(readRuns(null)).toEqual([]);
    const [r] = readRuns([{ sync_id: 'a', entities: null, total_records: 'x', status: 'success' }]);
    expect(r.entities).toEqual([]);
    expect(r.total_records).toBe(0);
    const t = historyTiles(readRuns([{ status: 'success', total_records: 5, error_count: 1 }, { status: 'failed', total_records: 2 }]));
    expect([t.runs, t.succeeded, t.records, t.errors, t.newest?.status]).toEqual([2, 1, 7, 1, 'success']);
  });
  it('worker statuses have their labels and messages; others show as they come', () => {
    expect(workerStatusDisplay('blocked').label).toBe('Atualização obrigatória');
    expect(workerStatusDisplay('update_required').tone).toBe('amber');
    expect(workerStatusDisplay('revoked').message).toMatch(/revogado no painel central/);
    expect(workerStatusDisplay('pending')).toEqual({ label: 'pending', tone: 'gray' });
    expect(workerStatusDisplay('')).toEqual({ label: '—', tone: 'gray' });
    expect(workerStatusDisplay('constructor')).toEqual({ label: 'constructor', tone: 'gray' });
  });
});

describe('the integration form checks', () => {
  const conns = [{ id: 'c1', name: 'mysql_127_0_0_1' }];
  const form = (over: Partial<IntegrationForm>): IntegrationForm => ({
    name: '',
    description: '',
    connection_id: 'c1',
    database: 'loja',
    server_url: 'https://central.example',
    install_token: 'tok',
    ...over,
  });
  it.each([
    [{ connection_id: '' }, true, 'Selecione uma conexão'],
    [{ database: '   ' }, true, 'Nome do banco é obrigatório'],
    [{ connection_id: 'gone' }, true, 'Nome é obrigatório (preencha ou selecione conexão + banco)'],
    [{ server_url: ' / ' }, true, 'URL do servidor é obrigatória'],
    [{ install_token: '  ' }, true, 'Token de instalação é obrigatório'],
  ])('%o (new: %s) stops with %s', (over, isNew, error) => {
    expect(prepareIntegration(form(over), conns, isNew)).toEqual({ error });
  });
  it('trims, derives the name, strips trailing slashes and needs no token when editing', () => {
    const r = prepareIntegration(
      form({ description: '  Loja Centro ', database: ' loja ', server_url: ' https://central.example/// ', install_token: ' t1 ' }),
      conns,
      true,
    );
    expect(r).toEqual({
      body: {
        name: 'mysql_127_0_0_1_loja',
        description: 'Loja Centro',
        connection_id: 'c1',
        database: 'loja',
        server_url: 'https://central.example',
      },
      token: 't1',
    });
    expect('body' in prepareIntegration(form({ install_token: '', name: 'x' }), conns, false)).toBe(true);
  });
});
