import { describe, expect, it } from 'vitest';
import {
  EMPTY_TOKEN_TEXT,
  PROBE_FAILED_TEXT,
  TokenGate,
  WRONG_TOKEN_TEXT,
  withLocalToken,
  type TokenProbe,
} from '../../src/lib/token';

// A gate over a store in memory and an agent whose token is `agentToken`.
function harness(agentToken: string, stored = '') {
  let kept = stored;
  const probed: string[] = [];
  let answer: 'live' | 'down' = 'live';
  const probe: TokenProbe = async (t) => {
    probed.push(t);
    if (answer === 'down') return 'failed';
    return t === agentToken ? 'ok' : 'refused';
  };
  const gate = new TokenGate({ get: () => kept, set: (t) => (kept = t), remove: () => (kept = '') }, probe);
  let changes = 0;
  gate.subscribe(() => changes++);
  return {
    gate,
    probed,
    kept: () => kept,
    changes: () => changes,
    agentDown: () => (answer = 'down'),
  };
}

describe('the local token gate', () => {
  it('asks once for every request refused meanwhile, and lets them all go again with the token', async () => {
    const h = harness('segredo');
    const waiting = [h.gate.refused(''), h.gate.refused(''), h.gate.refused('')];
    expect(h.gate.isAsking()).toBe(true);
    expect(h.changes()).toBe(1); // one dialog, not one per request
    expect(await h.gate.submit('errado')).toBe(WRONG_TOKEN_TEXT);
    expect(h.gate.isAsking()).toBe(true);
    expect(h.kept()).toBe('');
    // Blanks around a pasted token are not part of it (the agent trims its own).
    expect(await h.gate.submit('  segredo \n')).toBeNull();
    expect(await Promise.all(waiting)).toEqual(['segredo', 'segredo', 'segredo']);
    expect(h.kept()).toBe('segredo');
    expect(h.gate.isAsking()).toBe(false);
    expect(h.probed).toEqual(['errado', 'segredo']);
  });

  it('refuses an empty token and one it could not check, without asking the agent or keeping it', async () => {
    const h = harness('segredo');
    void h.gate.refused('');
    expect(await h.gate.submit('   ')).toBe(EMPTY_TOKEN_TEXT);
    expect(h.probed).toEqual([]);
    h.agentDown();
    expect(await h.gate.submit('segredo')).toBe(PROBE_FAILED_TEXT);
    expect(h.kept()).toBe('');
    expect(h.gate.isAsking()).toBe(true);
  });

  it('retries at once a request that left before the token was given', async () => {
    const h = harness('segredo', 'segredo');
    expect(await h.gate.refused('')).toBe('segredo');
    expect(h.gate.isAsking()).toBe(false);
  });

  it('forgets a kept token the agent no longer takes, and asks for the new one', async () => {
    const h = harness('novo', 'antigo');
    const waiting = h.gate.refused('antigo');
    expect(h.kept()).toBe('');
    expect(h.gate.isAsking()).toBe(true);
    expect(await h.gate.submit('novo')).toBeNull();
    expect(await waiting).toBe('novo');
  });

  it('after a decline, the waiting and later refusals fail at once and nothing asks again', async () => {
    const h = harness('segredo');
    const waiting = h.gate.refused('');
    h.gate.decline();
    expect(await waiting).toBeNull();
    expect(h.gate.isAsking()).toBe(false);
    expect(await h.gate.refused('')).toBeNull();
    expect(h.gate.isAsking()).toBe(false);
  });
});

describe('the token in the address of the feeds', () => {
  it.each([
    ['ws://127.0.0.1:5030/api/v1/ws', '', 'ws://127.0.0.1:5030/api/v1/ws'],
    ['ws://127.0.0.1:5030/api/v1/ws', 'a b&c=d', 'ws://127.0.0.1:5030/api/v1/ws?local_token=a%20b%26c%3Dd'],
    ['/api/v1/logs/stream?level=error%2Cwarn', 'tok', '/api/v1/logs/stream?level=error%2Cwarn&local_token=tok'],
  ])('%s with %j', (url, token, out) => {
    expect(withLocalToken(url, token)).toBe(out);
  });
});
