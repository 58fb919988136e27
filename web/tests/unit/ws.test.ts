import { expect, it } from 'vitest';
import { MAX_RECONNECTS, RECONNECT_DELAY_MS, WsClient, type SocketLike } from '../../src/lib/ws';

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: SocketLike['onopen'] = null;
  onclose: SocketLike['onclose'] = null;
  onerror: SocketLike['onerror'] = null;
  onmessage: SocketLike['onmessage'] = null;
  open() {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }
  fail() {
    this.readyState = 3;
    this.onerror?.(new Event('error'));
    this.onclose?.({} as CloseEvent);
  }
  send(text: string) {
    this.onmessage?.({ data: text } as MessageEvent);
  }
  close() {
    this.fail();
  }
}

function harness() {
  const sockets: FakeSocket[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const logs: unknown[][] = [];
  const client = new WsClient('ws://127.0.0.1:5030/api/v1/ws', {
    create: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    log: (...a) => logs.push(a),
  });
  const fire = () => timers.shift()!.fn();
  return { client, sockets, timers, logs, fire };
}

it('stops after five failed reconnections in a row; an open in between resets the count', () => {
  const h = harness();
  h.client.connect();
  h.client.connect(); // opening: no second socket
  expect(h.sockets).toHaveLength(1);
  for (let i = 0; i < 3; i++) {
    h.sockets.at(-1)!.fail();
    expect(h.timers.at(-1)!.ms).toBe(RECONNECT_DELAY_MS);
    h.fire();
  }
  h.sockets.at(-1)!.open();
  expect(h.client.reconnectAttempts()).toBe(0);
  for (let i = 0; i < MAX_RECONNECTS; i++) {
    h.sockets.at(-1)!.fail();
    h.fire();
  }
  const made = h.sockets.length;
  h.sockets.at(-1)!.fail();
  expect(h.timers).toHaveLength(0);
  // A view that asks again does not start it either: only a reload does.
  h.client.connect();
  expect(h.sockets.length).toBe(made);
});

it('hands each payload to the handlers of its type in order and drops texts that are not JSON', () => {
  const h = harness();
  const seen: string[] = [];
  h.client.on('sync:error', (p) => seen.push(`a:${JSON.stringify(p)}`));
  const off = h.client.on('sync:error', (p) => seen.push(`b:${JSON.stringify(p)}`));
  h.client.on('other', () => seen.push('other'));
  h.client.connect();
  const s = h.sockets[0];
  s.open();
  s.send('{"type":"sync:error","payload":{"message":"x"}}');
  s.send('not json {');
  s.send('[1,2]');
  off();
  s.send('{"type":"sync:error","payload":null}');
  expect(seen).toEqual(['a:{"message":"x"}', 'b:{"message":"x"}', 'a:null']);
  expect(h.logs).toHaveLength(1);
});

it('counts a failure to create the socket like a close', () => {
  let calls = 0;
  const timers: (() => void)[] = [];
  const client = new WsClient('ws://x/api/v1/ws', {
    create: () => {
      calls++;
      throw new Error('blocked');
    },
    setTimer: (fn) => timers.push(fn),
    log: () => {},
  });
  client.connect();
  while (timers.length) timers.shift()!();
  expect(calls).toBe(1 + MAX_RECONNECTS);
});

it('takes its address anew at every connection, and a restart brings it back after it gave up', () => {
  let token = '';
  const urls: string[] = [];
  const sockets: FakeSocket[] = [];
  const timers: (() => void)[] = [];
  const client = new WsClient(() => `ws://x/api/v1/ws${token ? `?local_token=${token}` : ''}`, {
    create: (url) => {
      urls.push(url);
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    setTimer: (fn) => timers.push(fn),
    log: () => {},
  });
  client.connect();
  // Refused for want of the token: it tries the usual times, then gives up.
  for (let i = 0; i <= MAX_RECONNECTS; i++) {
    sockets.at(-1)!.fail();
    timers.shift()?.();
  }
  expect(timers).toHaveLength(0);
  token = 'segredo';
  client.restart();
  expect(urls.at(-1)).toBe('ws://x/api/v1/ws?local_token=segredo');
  sockets.at(-1)!.open();
  // An open socket is left alone.
  client.restart();
  expect(sockets).toHaveLength(MAX_RECONNECTS + 2);
  expect(client.reconnectAttempts()).toBe(0);
});
