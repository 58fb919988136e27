// An agent started with SYNC_LOCAL_TOKEN (see tests/browser/shell_test.cpp): the
// dashboard asks for the token once, in a dialog of its own, says a wrong one in
// Portuguese, keeps the right one for the tab's session and sends it on every
// request (X-Local-Token), the WebSocket and the log stream (local_token); then
// every page loads. The agent's raw code never reaches the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT, apiCall, focused, launch, openPage, shot, toast } from './support.mjs';

const TOKEN = process.env.LIVANTO_LOCAL_TOKEN;
const CENTRE = process.env.LIVANTO_CENTRE_ID;
const NORTE = process.env.LIVANTO_NORTE_ID;

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const rawCode = (page) => page.getByText('missing_or_invalid_local_token').count();

test('without a token the agent refuses everything but the health', async () => {
  assert.equal((await apiCall('GET', '/health')).status, 200);
  const r = await apiCall('GET', '/connections');
  assert.equal(r.status, 401);
  assert.equal(r.json.error, 'missing_or_invalid_local_token');
});

test('asked once, a wrong token said in Portuguese, then every page loads with the token', async () => {
  const page = await openPage(browser.context);
  const sent = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/v1/') && !r.url().includes('/health')) sent.push({ url: r.url(), token: r.headers()['x-local-token'] });
  });
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws));

  await page.goto(`${AGENT}/integrations`);
  const d = page.getByRole('dialog', { name: 'Token de acesso local' });
  await d.waitFor();
  // Two lists and the WebSocket were refused: one dialog, the focus in its field.
  await page.waitForTimeout(500);
  assert.equal(await page.getByRole('dialog').count(), 1);
  assert.deepEqual(await focused(page).then((f) => [f.dialog, f.name]), ['Token de acesso local', 'Token local']);
  assert.equal(await rawCode(page), 0);
  await shot(page, 'token-asked');

  await page.keyboard.type('token-errado');
  await page.keyboard.press('Enter');
  await d.getByText('Token local incorreto. Confira o valor de SYNC_LOCAL_TOKEN configurado no serviço.').waitFor();
  await shot(page, 'token-wrong');
  await d.getByLabel('Token local').fill(`  ${TOKEN} `);
  await page.keyboard.press('Enter');
  await d.waitFor({ state: 'detached' });
  const given = sent.length;
  // The refused requests went again with the token: the cards fill in.
  for (const id of [CENTRE, NORTE]) await page.locator(`[data-testid="integration-card"][data-integration="${id}"] [data-testid="worker-line"]`).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('livanto-local-token')), TOKEN);
  assert.equal(await page.evaluate(() => localStorage.getItem('livanto-local-token')), null, 'never beyond the session');
  // The shared WebSocket started again, with the token in its address, and stays open.
  for (let i = 0; i < 50 && !sockets.some((w) => w.url().includes('local_token=')); i++) await page.waitForTimeout(100);
  const withToken = sockets.filter((w) => w.url().includes(`local_token=${encodeURIComponent(TOKEN)}`));
  assert.ok(withToken.length > 0, sockets.map((w) => w.url()).join(', '));
  await page.waitForTimeout(1000);
  assert.equal(withToken.at(-1).isClosed(), false);
  await shot(page, 'token-integrations');

  // Every page, each loaded afresh in the same tab: no dialog, its data shown.
  const pages = [
    ['/', async () => assert.equal(await page.locator('[data-testid="tile"][data-label="Conexões"] [data-testid="tile-value"]').innerText(), '2')],
    ['/connections', () => page.getByTestId('connection-card').nth(1).waitFor()],
    ['/integrations', () => page.locator('[data-testid="integration-card"] [data-testid="worker-line"]').nth(1).waitFor()],
    ['/sincronizacoes', () => page.getByTestId('result-row').nth(5).waitFor()],
    ['/sincronizacoes-inbound', () => page.getByTestId('queue-row').nth(4).waitFor()],
    ['/logs', () => page.waitForFunction(() => document.querySelector('[data-testid="stream-state"]')?.dataset.state === 'open')],
    ['/settings', () => page.getByRole('option', { name: 'Loja Centro' }).waitFor({ state: 'attached' })],
  ];
  for (const [path, shown] of pages) {
    await page.goto(`${AGENT}${path}`);
    await shown();
    assert.equal(await page.getByRole('dialog').count(), 0, path);
    assert.equal(await rawCode(page), 0, path);
    await shot(page, `token-page${path === '/' ? '-home' : path.replaceAll('/', '-')}`);
  }
  const last = sent.slice(given).filter((r) => !r.url.includes('/logs/stream') && !r.url.includes('/api/v1/ws'));
  assert.ok(last.length > 0 && last.every((r) => r.token === TOKEN), JSON.stringify(last.slice(0, 5)));
  const stream = sent.slice(given).find((r) => r.url.includes('/logs/stream'));
  assert.ok(stream && new URL(stream.url).searchParams.get('local_token') === TOKEN, JSON.stringify(stream));
  assert.deepEqual(page.errors.filter((e) => !/Failed to load resource|WebSocket/.test(e)), []);
  await page.close();
});

const REFUSED = 'Token local ausente ou incorreto — recarregue a página para informá-lo.';
const EMPTY_STATES = [/^Nenhuma conexão$/, /^Nenhuma integração$/, /^Nenhum registro de sincronização/, /^Nenhum delta capturado/, /^Aguardando logs/];

// Every page, reached through the sidebar (the tab keeps the refusal): the token
// text where its data would be, never an empty list, and no new dialog.
async function refusedEverywhere(page, label) {
  const pages = [
    ['Dashboard', '/'],
    ['Conexões', '/connections'],
    ['Integrações', '/integrations'],
    ['Sincronizações', '/sincronizacoes'],
    ['Norvix → API', '/sincronizacoes-inbound'],
    ['Logs', '/logs'],
    ['Configurações', '/settings'],
  ];
  for (const [link, path] of pages) {
    await page.getByRole('navigation', { name: 'Navegação' }).getByRole('link', { name: link }).click();
    await page.waitForURL((u) => u.pathname === path);
    await page.locator('main').getByText(REFUSED).first().waitFor();
    for (const empty of EMPTY_STATES) assert.equal(await page.locator('main').getByText(empty).count(), 0, `${path}: ${empty}`);
    assert.equal(await page.getByRole('dialog').count(), 0, path);
    assert.equal(await rawCode(page), 0, path);
    await shot(page, `token-${label}${path === '/' ? '-home' : path.replaceAll('/', '-')}`);
  }
}

test('a tab of its own is asked again; declined, every page says so in Portuguese', async () => {
  const page = await openPage(browser.context);
  await page.goto(`${AGENT}/connections`);
  const d = page.getByRole('dialog', { name: 'Token de acesso local' });
  await d.waitFor();
  await page.keyboard.press('Escape');
  await d.waitFor({ state: 'detached' });
  await toast(page, REFUSED).waitFor();
  assert.equal(await page.getByTestId('load-failure').innerText(), REFUSED);
  assert.equal(await page.getByText('Nenhuma conexão').count(), 0);
  assert.equal(await rawCode(page), 0);
  await shot(page, 'token-declined');
  // Declined once: the next refusals of the page fail at once, with no new dialog.
  await refusedEverywhere(page, 'declined');
  await page.getByText('Tempo ativo').waitFor();
  await page.close();
});

test('a wrong token, then the dialog closed: every page says so', async () => {
  const page = await openPage(browser.context);
  await page.goto(`${AGENT}/sincronizacoes`);
  const d = page.getByRole('dialog', { name: 'Token de acesso local' });
  await d.getByLabel('Token local').fill('token-errado');
  await page.keyboard.press('Enter');
  await d.getByText('Token local incorreto. Confira o valor de SYNC_LOCAL_TOKEN configurado no serviço.').waitFor();
  await page.keyboard.press('Escape');
  await d.waitFor({ state: 'detached' });
  await page.getByTestId('load-failure').getByText(REFUSED).waitFor();
  await refusedEverywhere(page, 'wrong');
  await page.close();
});

test('a kept token the agent no longer takes is asked for again', async () => {
  const page = await openPage(browser.context);
  await page.goto(`${AGENT}/nada`);
  await page.evaluate(() => sessionStorage.setItem('livanto-local-token', 'token-de-antes'));
  await page.goto(`${AGENT}/sincronizacoes`);
  const d = page.getByRole('dialog', { name: 'Token de acesso local' });
  await d.waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('livanto-local-token')), null);
  await d.getByLabel('Token local').fill(TOKEN);
  await d.getByRole('button', { name: 'Entrar' }).click();
  await d.waitFor({ state: 'detached' });
  await page.getByTestId('result-row').nth(5).waitFor();
  await page.close();
});
