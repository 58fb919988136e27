// The shell: first paint, the sidebar and its highlighting, the service worker,
// the version indicators, and what a person sees once the agent has stopped.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT, launch, openPage, report, shot, toast } from './support.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const NAV = ['Dashboard', 'Conexões', 'Integrações', 'Sincronizações', 'Norvix → API', 'Logs', 'Configurações'];

async function current(page) {
  return page.locator('nav a[aria-current="page"]').allInnerTexts();
}

test('first load paints the shell quickly, with its sidebar and version', async () => {
  const page = await openPage(browser.context);
  const t0 = Date.now();
  await page.goto(`${AGENT}/`, { waitUntil: 'load' });
  const loadMs = Date.now() - t0;
  const fcp = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const seen = performance.getEntriesByName('first-contentful-paint')[0];
        if (seen) return resolve(seen.startTime);
        new PerformanceObserver((l) => resolve(l.getEntries()[0].startTime)).observe({ type: 'paint', buffered: true });
      }),
  );
  report(`first-contentful-paint: ${Math.round(fcp)} ms (load event after ${loadMs} ms)`);
  // What the first visit cost on the wire (compressed, headers included): the
  // page and its files, not the API's answers.
  await page.getByTestId('version-tag').waitFor();
  const files = await page.evaluate(() =>
    [performance.getEntriesByType('navigation')[0], ...performance.getEntriesByType('resource')]
      .filter((e) => !new URL(e.name).pathname.startsWith('/api/'))
      .map((e) => ({ path: new URL(e.name).pathname, wire: e.transferSize, size: e.decodedBodySize })),
  );
  const wire = files.reduce((n, f) => n + f.wire, 0);
  const plain = files.reduce((n, f) => n + f.size, 0);
  report(`first load: ${files.length} files, ${wire} bytes on the wire (${plain} uncompressed)`);
  assert.ok(wire <= 200 * 1024, JSON.stringify(files));
  assert.ok(wire < plain / 2, 'the files came compressed');

  await page.getByText('Sincronização de Dados', { exact: true }).waitFor();
  await page.getByTestId('version-tag').waitFor();
  assert.equal(await page.getByTestId('version-tag').innerText(), `v${process.env.LIVANTO_VERSION}`);
  const links = await page.locator('nav a').allInnerTexts();
  assert.deepEqual(
    links.map((t) => t.replace(/\s+/g, ' ').trim()),
    ['Dashboard', '1 Conexões', '2 Integrações', 'Sincronizações', 'Norvix → API', 'Logs', 'Configurações'],
  );
  await page.getByText('Configuração — comece aqui').waitFor();
  await page.getByText('Operação', { exact: true }).waitFor();
  const box = page.getByTestId('version-box');
  await page.waitForFunction(() => document.querySelector('[data-testid="version-box"]')?.dataset.state === 'current');
  assert.equal(await box.getAttribute('title'), 'Versão atualizada');
  assert.match(await box.innerText(), new RegExp(`Versão\\s+v${process.env.LIVANTO_VERSION.replaceAll('.', '\\.')}`));
  await shot(page, 'shell-home');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the entry of the current path is highlighted, Dashboard only on "/"', async () => {
  const page = await openPage(browser.context);
  const cases = [
    ['/', 'Dashboard'],
    ['/connections', 'Conexões'],
    ['/integrations', 'Integrações'],
    ['/sincronizacoes', 'Sincronizações'],
    ['/sincronizacoes-inbound', 'Norvix → API'],
    ['/logs', 'Logs'],
    ['/settings', 'Configurações'],
  ];
  for (const [path, entry] of cases) {
    await page.goto(`${AGENT}${path}`);
    await page.locator('nav a[aria-current="page"]').first().waitFor();
    const active = (await current(page)).map((t) => t.replace(/^\d\s*/, '').trim());
    assert.deepEqual(active, [entry], path);
  }
  // Client-side navigation keeps the shell and moves the highlight.
  await page.goto(`${AGENT}/`);
  await page.getByRole('link', { name: 'Configurações' }).click();
  await page.getByRole('heading', { name: 'Configurações', level: 1 }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/settings');
  // Any other path: the shell with an empty content area, nothing highlighted.
  await page.goto(`${AGENT}/nada-aqui`);
  await page.getByText('Sincronização de Dados', { exact: true }).waitFor();
  assert.equal(await page.locator('main h1').count(), 0);
  assert.deepEqual(await current(page), []);
  for (const name of NAV) assert.ok(await page.locator('nav a', { hasText: name }).count(), name);
  await shot(page, 'shell-unknown-path');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the service worker takes over without answering API paths from its cache', async () => {
  const page = await openPage(browser.context);
  await page.goto(`${AGENT}/`);
  const scope = await page.evaluate(async () => (await navigator.serviceWorker.ready).scope);
  assert.equal(scope, `${AGENT}/`);
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 15000 }).catch(async () => {
    await page.reload();
  });
  const cached = await page.evaluate(async () => {
    const names = await caches.keys();
    const urls = [];
    for (const n of names) for (const r of await (await caches.open(n)).keys()) urls.push(new URL(r.url).pathname);
    return urls.sort();
  });
  for (const want of ['/index.html', '/registerSW.js', '/manifest.webmanifest', '/favicon.svg', '/icon-192x192.svg', '/icon-512x512.svg']) {
    assert.ok(cached.includes(want), `${want} precached: ${cached.join(', ')}`);
  }
  // Navigations under /api/ reach the agent: JSON, not the cached page.
  const health = await page.goto(`${AGENT}/api/v1/health`);
  assert.equal(health.status(), 200);
  assert.match(await page.locator('body').innerText(), /"status":"healthy"/);
  // And no API answer was stored.
  await page.goto(`${AGENT}/`);
  const apiCached = await page.evaluate(async () => {
    let n = 0;
    for (const c of await caches.keys()) for (const r of await (await caches.open(c)).keys()) if (new URL(r.url).pathname.startsWith('/api/')) n++;
    return n;
  });
  assert.equal(apiCached, 0);
  // An unknown API path is the agent's empty 404 (which chromium shows as its own
  // error page), not the app from the cache.
  const missing = await page.goto(`${AGENT}/api/v1/nothing`).then((r) => r.status(), (e) => String(e));
  assert.ok(missing === 404 || /ERR_HTTP_RESPONSE_CODE_FAILURE/.test(missing), String(missing));
  await page.close();
});

// Last: it stops the agent.
test('with the agent stopped the dot turns grey and the pages show their error texts', async () => {
  const page = await openPage(browser.context);
  await page.clock.install();
  await page.goto(`${AGENT}/settings`);
  await page.getByText('Tempo ativo').waitFor();
  await page.getByTestId('version-tag').waitFor();
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);

  process.kill(Number(process.env.LIVANTO_AGENT_PID), 'SIGKILL');
  await page.clock.runFor(61_000);
  await page.waitForFunction(() => document.querySelector('[data-testid="version-box"]')?.dataset.state === 'offline');
  const box = page.getByTestId('version-box');
  assert.equal(await box.getAttribute('title'), 'Serviço LivantoSync offline');
  assert.match(await box.innerText(), /Versão\s+—/);
  assert.equal(await page.getByTestId('version-tag').count(), 0);
  // The about section keeps its last answer.
  await page.getByText('Tempo ativo').waitFor();

  // The service worker brings back the whole shell, its logo included.
  await page.reload();
  await page.getByText('Sincronização de Dados', { exact: true }).waitFor();
  const logo = page.locator('aside img[src="/favicon.svg"]');
  await logo.waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('img[src="/favicon.svg"]')].some((i) => i.complete && i.naturalWidth > 0));
  await shot(page, 'shell-agent-stopped-reloaded');

  await page.getByRole('link', { name: 'Conexões' }).click();
  await toast(page, 'Erro ao carregar conexões').waitFor();
  // Why the list is missing, not an empty list.
  assert.equal(await page.getByTestId('load-failure').innerText(), 'Erro ao carregar conexões');
  assert.equal(await page.getByText('Nenhuma conexão').count(), 0);
  await shot(page, 'shell-agent-stopped-connections');

  // The live log says it has lost the service, in the visible tab.
  await page.getByRole('link', { name: 'Logs' }).click();
  await page.getByText(/^Sem conexão com o serviço/).waitFor();
  assert.equal(await page.getByText('Streaming pausado (aba não está visível).').count(), 0);
  await shot(page, 'shell-agent-stopped-logs');

  await page.getByRole('link', { name: 'Configurações' }).click();
  await page
    .getByText('Não foi possível obter informações do serviço — verifique se o serviço LivantoSync está em execução.')
    .waitFor();
  await shot(page, 'shell-agent-stopped-settings');
  assert.deepEqual(page.errors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED|WebSocket/.test(e)), []);
  await page.close();
});
