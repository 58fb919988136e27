import { describe, expect, it } from 'vitest';
import { ApiError, apiErrorFrom, errorText, isPrereqFailure, isTokenRefusal, UNKNOWN_ERROR } from '../../src/lib/errors';
import { isWrongPassword, orphanLabel, reconcileFailureText, resetTotal } from '../../src/lib/reconcile';
import { TOKEN_REFUSED_TEXT } from '../../src/lib/token';

describe('error text rule', () => {
  it.each([
    ['the answer has an error field', 500, { error: 'Connection not found' }, 'Connection not found'],
    ['a text body that holds JSON', 409, '{"error":"Integration already exists"}', 'Integration already exists'],
    // The local token check's code is said in Portuguese, never shown raw.
    ['the local token refusal', 401, { error: 'missing_or_invalid_local_token' }, TOKEN_REFUSED_TEXT],
    ['the local token refusal as text', 401, '{"error":"missing_or_invalid_local_token"}', TOKEN_REFUSED_TEXT],
    ['no answer at all', undefined, undefined, UNKNOWN_ERROR],
    ['the framework body has only "message"', 404, { message: 'Not Found' }, UNKNOWN_ERROR],
    ['a body that is not JSON', 502, '<html>Bad Gateway</html>', UNKNOWN_ERROR],
    ['an error that is not a text', 500, { error: { code: 1 } }, UNKNOWN_ERROR],
    ['a list body', 500, ['x'], UNKNOWN_ERROR],
  ])('%s', (_what, status, body, message) => {
    const e = apiErrorFrom(status, body);
    expect(e.message).toBe(message);
    expect(e.status).toBe(status ?? 0);
  });

  it('lets a page use its own default where the server gave no text', () => {
    expect(errorText(apiErrorFrom(500, { error: 'boom' }), 'Erro ao carregar conexões')).toBe('boom');
    expect(errorText(apiErrorFrom(500, { error: '' }), 'Erro ao carregar conexões')).toBe('Erro ao carregar conexões');
    expect(errorText(apiErrorFrom(undefined, undefined), 'Erro ao carregar conexões')).toBe('Erro ao carregar conexões');
    expect(errorText(apiErrorFrom(undefined, undefined))).toBe(UNKNOWN_ERROR);
  });
});

describe('the local token refusal', () => {
  it.each([
    [401, { error: 'missing_or_invalid_local_token' }, true],
    [401, '{"error":"missing_or_invalid_local_token"}', true],
    // the reset's and the reconciliation's own 401s are not the token check's
    [401, { error: 'Senha de administrador incorreta' }, false],
    [403, { error: 'missing_or_invalid_local_token' }, false],
    [undefined, undefined, false],
  ])('%s %j → %s', (status, body, refused) => {
    expect(isTokenRefusal(status, body)).toBe(refused);
  });
});

describe('prerequisite failure', () => {
  it.each([
    [apiErrorFrom(400, { error: 'PRE_REQ_FALHOU: multiempresa desligado' }), true],
    [apiErrorFrom(500, { error: 'ativar: PRE_REQ_FALHOU' }), true],
    [apiErrorFrom(400, { error: 'outra falha' }), false],
    [apiErrorFrom(400, { message: 'PRE_REQ_FALHOU' }), false],
    [new Error('PRE_REQ_FALHOU'), true],
    [undefined, false],
  ])('%#', (err, prereq) => {
    expect(isPrereqFailure(err)).toBe(prereq);
  });
});

describe('admin password answers', () => {
  it('takes only the agent\'s own 401 text as a wrong password', () => {
    expect(isWrongPassword(apiErrorFrom(401, { error: 'Senha de administrador incorreta' }))).toBe(true);
    // A 401 the central service answered, relayed by the reconciliation route.
    expect(isWrongPassword(apiErrorFrom(401, { error: 'invalid worker key' }))).toBe(false);
    expect(isWrongPassword(apiErrorFrom(401, { error: 'missing_or_invalid_local_token' }))).toBe(false);
    expect(isWrongPassword(apiErrorFrom(403, { error: 'Senha de administrador incorreta' }))).toBe(false);
  });

  it.each([
    [apiErrorFrom(409, { error: 'lote pendente' }), 'lote pendente'],
    [apiErrorFrom(401, { message: 'worker revogado' }), 'worker revogado'],
    [apiErrorFrom(502, 'Bad Gateway'), 'Falha na reconciliação'],
    [new Error('Network Error'), 'Network Error'],
    [new ApiError(undefined, 0, undefined), 'Falha na reconciliação'],
  ])('reconciliation failure %# reads %j', (err, text) => {
    expect(reconcileFailureText(err)).toBe(text);
  });

  it.each([
    [{ order_id: 9002, order_number: null }, '#9002'],
    [{ order_id: 9002 }, '#9002'],
    [{ order_id: '9002', order_number: '' }, '#9002'],
    [{ order_id: 9002, order_number: '  ' }, '#9002'],
    [{ order_id: 9001, order_number: 'PED-1001' }, 'PED-1001'],
    [{ order_id: 9001, order_number: 1001 }, '1001'],
    [{ order_number: null }, '#—'],
    [{ order_id: null, order_number: { x: 1 } }, '#—'],
  ])('the orphan %j is listed as %s', (o, text) => {
    expect(orphanLabel(o as never)).toBe(text);
  });

  it('adds up the eight counts of a reset report', () => {
    const report = {
      worker_credentials: 1,
      connections: 2,
      integrations: 3,
      sync_queue: 400,
      sync_control: 26,
      sync_logs_detail: 10,
      sync_logs: 0,
      sync_profiles: 1,
      other_table: 1000,
    };
    expect(resetTotal({ success: true, report })).toBe(443);
    expect(resetTotal({ success: true, report: { connections: '5', integrations: null } })).toBe(0);
    expect(resetTotal(null)).toBe(0);
  });
});
