// Integrações against the fixture MariaDB and the central-service fake (see
// tests/browser/integrations_test.cpp for what the fake answers):
//   - a refused enrolment deletes the new integration; an accepted one keeps it;
//   - the initial load counted to done over the WebSocket, then "Ativo";
//   - the queue page shows the uploaded rows with their JSON;
//   - activation without the load, and the blocking multi-company dialog;
//   - triggers installed twice, statistics with a re-read, the upload log filtered
//     to errors, a run of the history expanded;
//   - a deactivation during a run ends it as "Falhou" and the card can reload.
import { after, before, beforeEach, test as nodeTest } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT, apiCall, fitsWidth, launch, longTasksSince, openPage, report, shot, toast, watchLongTasks } from './support.mjs';

const FAKE = process.env.LIVANTO_FAKE_URL;
const DB = process.env.LIVANTO_ERP_DB;
const CONN = process.env.LIVANTO_CONNECTION_NAME;
const NORTE = process.env.LIVANTO_NORTE_ID;
const SINGLE = process.env.LIVANTO_SINGLE_ID;
const CUT = process.env.LIVANTO_CUT_ID;
const NORTE_DB = process.env.LIVANTO_NORTE_DB;
const SINGLE_DB = process.env.LIVANTO_SINGLE_DB;
const MYSQL = {
  host: process.env.LIVANTO_MYSQL_HOST,
  port: process.env.LIVANTO_MYSQL_PORT,
  user: process.env.LIVANTO_MYSQL_USER,
  password: process.env.LIVANTO_MYSQL_PASSWORD ?? '',
};

let browser;
let page;
const posted = []; // [url, body] of every POST the page sent
before(async () => {
  browser = await launch();
  page = await openPage(browser.context);
  await watchLongTasks(page);
  page.on('request', (r) => {
    if (r.method() === 'POST') posted.push([r.url(), r.postData()]);
  });
});
after(async () => {
  await browser?.close();
});

// The cases follow one another on one page; one that fails must not take the
// following ones down with it: after a failure the next starts on a freshly
// loaded integrations page.
let broken = false;
const test = (name, fn) =>
  nodeTest(name, async (t) => {
    try {
      await fn(t);
    } catch (e) {
      broken = true;
      throw e;
    }
  });
beforeEach(async () => {
  if (!broken) return;
  broken = false;
  await page.goto(`${AGENT}/integrations`);
  await page.getByTestId('integration-card').first().waitFor();
});

const card = (id) => page.locator(`[data-testid="integration-card"][data-integration="${id}"]`);
const dialog = (name) => page.getByRole('dialog', { name });
const menu = async (c, item) => {
  await c.getByRole('button', { name: 'Mais ações' }).click();
  await page.getByRole('menuitem', { name: item }).click();
};
const pageNow = () => page.evaluate(() => performance.now());

test('the seeded integrations show their titles, connection, worker and last run', async () => {
  await page.goto(`${AGENT}/integrations`);
  const norte = card(NORTE);
  await norte.waitFor();
  // Each card shows as its own worker and last run come in: all three in a moment.
  await page.getByTestId('integration-card').nth(2).waitFor();
  assert.equal(await page.getByTestId('integration-card').count(), 3);
  const text = await norte.innerText();
  assert.match(text, /Loja Norte/);
  assert.match(text, /técnico: loja_norte/);
  assert.ok(text.includes(`erp_norte · banco ${NORTE_DB}`));
  assert.match(text, /Worker #42 · Online/);
  assert.match(text, /Última execução · Parcial · 10 reg · 1 erro$/m);
  assert.equal(await norte.getByTestId('status-badge').innerText(), 'Inativo');
  assert.match(await card(SINGLE).getByTestId('worker-line').innerText(), /⚠ Worker não registrado/);
  // The menu's dot: the last run had errors.
  assert.equal(await norte.getByTestId('menu-dot').count(), 1);
  await shot(page, 'integrations-list');
});

test('a refused enrolment deletes the new integration and shows the central reason', async () => {
  await page.getByRole('button', { name: 'Nova Integração' }).click();
  const d = dialog('Nova Integração');
  await d.waitFor();
  // Defaults: the newest connection, database "norvix", the development address, no token.
  assert.equal(await d.getByLabel('Conexão *').locator('option:checked').innerText(), CONN);
  assert.equal(await d.getByLabel('Banco de Dados *').inputValue(), 'norvix');
  assert.equal(await d.getByLabel('URL do Servidor HTTP *').inputValue(), 'http://127.0.0.1:3090');
  assert.equal(await d.getByLabel('Token de Instalação *').getAttribute('placeholder'), 'wit_…');
  await d.getByText(`${CONN}_norvix`).waitFor();

  // The checks stop before anything is sent.
  await d.getByLabel('Banco de Dados *').fill('  ');
  await d.getByRole('button', { name: 'Criar e registrar' }).click();
  await toast(page, 'Nome do banco é obrigatório').waitFor();
  await d.getByLabel('Banco de Dados *').fill(DB);
  await d.getByRole('button', { name: 'Criar e registrar' }).click();
  await toast(page, 'Token de instalação é obrigatório').waitFor();

  await d.getByLabel('Descrição personalizada').fill('  Loja Centro  ');
  await d.getByLabel('URL do Servidor HTTP *').fill(`${FAKE}//`);
  await d.getByLabel('Token de Instalação *').fill(' wit_errado ');
  await shot(page, 'integrations-form');
  // The reason the central service gave, under "error" or under "message"; its
  // status only when it gave none.
  for (const said of ['token inválido', 'central API returned 409', 'Token de instalação inválido ou expirado']) {
    await d.getByRole('button', { name: 'Criar e registrar' }).click();
    await toast(page, said).waitFor();
    await d.getByRole('button', { name: 'Criar e registrar' }).waitFor(); // usable again
    await d.waitFor();
    const list = (await apiCall('GET', '/integrations')).json;
    assert.equal(list.length, 3, 'the integration of the refused enrolment is deleted again');
  }
  await shot(page, 'integrations-enrol-refused');
});

test('an accepted enrolment keeps the integration, named after its connection and database', async () => {
  const d = dialog('Nova Integração');
  await d.getByLabel('Token de Instalação *').fill('wit_certo');
  await d.getByRole('button', { name: 'Criar e registrar' }).click();
  await toast(page, 'Integração criada e worker registrado!').waitFor();
  await d.waitFor({ state: 'detached' });
  const created = (await apiCall('GET', '/integrations')).json.find((i) => i.description === 'Loja Centro');
  assert.ok(created);
  assert.equal(created.name, `${CONN}_${DB}`);
  assert.equal(created.server_url, FAKE, 'trimmed and without trailing "/"');
  const worker = (await apiCall('GET', `/integrations/${created.id}/worker`)).json;
  assert.equal(worker.worker_id, 41);
  assert.equal(worker.central_api_url, FAKE);
  process.env.LIVANTO_CENTRE_ID = created.id;
  const c = card(created.id);
  await c.getByText('Worker #41 · Online · conta 77').waitFor();
  assert.equal(await c.getByTestId('status-badge').innerText(), 'Inativo');
  await shot(page, 'integrations-created');
});

test('the quick connection is tested, created and chosen in the form', async () => {
  await page.getByRole('button', { name: 'Nova Integração' }).click();
  const d = dialog('Nova Integração');
  await d.getByRole('button', { name: 'Nova' }).click();
  const q = dialog('Nova Conexão');
  await q.waitFor();
  assert.equal(await q.getByLabel('Host').inputValue(), '127.0.0.1');
  assert.equal(await q.getByLabel('Porta').inputValue(), '3306');
  await q.getByLabel('Host').fill(MYSQL.host);
  await q.getByLabel('Porta').fill(String(MYSQL.port));
  await q.getByLabel('Usuário').fill(MYSQL.user);
  await q.getByLabel('Senha', { exact: true }).fill('senha-errada');
  await q.getByRole('button', { name: 'Criar e Usar' }).click();
  await toast(page, 'Falha no teste de conectividade: ').waitFor();
  await q.getByRole('button', { name: 'Criar e Usar' }).waitFor(); // usable again
  await q.getByLabel('Senha', { exact: true }).fill(MYSQL.password);
  await q.getByRole('button', { name: 'Criar e Usar' }).click();
  await toast(page, 'Conexão criada com sucesso').waitFor();
  await q.waitFor({ state: 'detached' });
  const conns = (await apiCall('GET', '/connections')).json;
  assert.equal(await d.getByLabel('Conexão *').inputValue(), conns[0].id, 'the new connection is chosen');
  // Escape closes the form (the quick dialog is gone) and the token is not kept.
  await page.keyboard.press('Escape');
  await d.waitFor({ state: 'detached' });
  await apiCall('DELETE', `/connections/${conns[0].id}`);
  await page.reload();
  await page.getByTestId('integration-card').first().waitFor();
});

test('activation with the initial load counts the run panel to done, then "Ativo"', async () => {
  const id = process.env.LIVANTO_CENTRE_ID;
  const c = card(id);
  const t0 = await pageNow();
  await c.getByRole('button', { name: 'Ativar', exact: true }).click();
  const d = dialog('Ativar Integração');
  await d.waitFor();
  assert.equal(await d.getByLabel('Realizar carga inicial').isChecked(), true);
  await shot(page, 'integrations-activate');
  await d.getByRole('button', { name: 'Ativar', exact: true }).click();
  const panel = c.getByTestId('run-panel');
  await panel.waitFor();
  await toast(page, 'Integração ativada com carga inicial!').waitFor({ timeout: 180_000 });
  await d.waitFor({ state: 'detached' });
  // The reload after the activation brings the "active" status; until it lands the card still reads "Inativo".
  await c.getByTestId('status-badge').getByText('Carga inicial…').waitFor();
  assert.equal(await c.getByRole('button', { name: /Sincronizar agora|Refazer carga inicial/ }).count(), 0);
  assert.match(await panel.getByTestId('run-line').innerText(), /^\d+ de 26 tabelas concluídas · \d+ registros?/);
  await shot(page, 'integrations-run-panel');
  await panel.getByTestId('run-badge').getByText('Concluído').waitFor({ timeout: 180_000 });
  assert.match(await panel.getByTestId('run-line').innerText(), /^26 de 26 tabelas concluídas · [1-9]\d* registros$/);
  const products = panel.locator('[data-testid="run-entity"][data-entity="products"]');
  assert.equal(await products.getAttribute('data-status'), 'done');
  const [sent, total] = (await products.getByTestId('run-entity-progress').innerText()).split('/').map(Number);
  assert.ok(sent > 0 && sent === total, 'products counted to their total');
  await shot(page, 'integrations-run-done');
  // 5 s after the end the tracker lets the run go and the recorded run decides.
  await c.getByTestId('status-badge').getByText('Ativo', { exact: true }).waitFor({ timeout: 30_000 });
  await c.getByRole('button', { name: 'Sincronizar agora' }).waitFor();
  assert.equal(await c.getByTestId('run-panel').count(), 0);
  assert.match(await c.getByTestId('last-run').innerText(), /Sucesso/);
  assert.equal(await c.getByTestId('icon-box').getAttribute('data-tone'), 'green');
  const tasks = await longTasksSince(page, t0);
  const worst = Math.max(0, ...tasks.map((e) => e.duration));
  report(`integrations: initial load run panel — ${tasks.length} long task(s), longest ${worst.toFixed(0)} ms`);
  await shot(page, 'integrations-active');
});

test('the uploaded rows are on the queue page, with their JSON in the side panel', async () => {
  await page.getByRole('link', { name: 'Norvix → API' }).click();
  const rows = page.getByTestId('queue-row');
  await rows.first().waitFor();
  assert.match(await page.getByTestId('queue-footer').innerText(), /^(1 registro|\d+ registros) — clique numa linha para ver o payload JSON\.$/);
  assert.ok((await page.getByTestId('entity-chip').count()) > 3);
  await page.getByTestId('entity-chip').filter({ hasText: /^Produtos/ }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="queue-row"] td:first-child')].every((td) => td.innerText === 'Produtos'));
  await rows.first().click({ position: { x: 20, y: 8 } });
  const panel = page.getByTestId('queue-panel');
  await panel.waitFor();
  await panel.getByText('Enviado').waitFor();
  const payload = await panel.getByTestId('queue-payload').innerText();
  assert.match(payload, /^\{\n {2}"/, 'the payload is re-indented with two spaces');
  JSON.parse(payload);
  await shot(page, 'queue-uploaded-panel');
  await page.mouse.click(128, 700); // outside the panel: the empty foot of the sidebar
  await panel.waitFor({ state: 'detached' });
  await page.getByRole('link', { name: 'Integrações' }).click();
  await card(NORTE).waitFor();
});

test('no multi-company: the blocking dialog; then the activation without the load', async () => {
  const c = card(SINGLE);
  await c.getByRole('button', { name: 'Ativar', exact: true }).click();
  const d = dialog('Ativar Integração');
  await d.getByRole('button', { name: 'Ativar', exact: true }).click();
  const swal = page.locator('.swal2-popup');
  await swal.getByText('Multiempresa não habilitada').waitFor();
  await swal.getByText('Para usar o Venda Externa Livanto é necessário habilitar o multiempresa no Norvix ERP.').waitFor();
  await page.keyboard.press('Escape');
  await page.mouse.click(10, 10);
  await page.waitForTimeout(300);
  assert.equal(await swal.isVisible(), true, 'Escape and a click outside do not close it');
  await shot(page, 'integrations-prereq');
  await swal.getByRole('button', { name: 'OK' }).click();
  await swal.waitFor({ state: 'detached' });
  await d.waitFor(); // the activation dialog stays
  assert.equal((await apiCall('GET', `/integrations/${SINGLE}`)).json.status, 'inactive');

  await d.getByLabel('Realizar carga inicial').uncheck();
  await d.getByRole('button', { name: 'Ativar', exact: true }).click();
  await toast(page, 'Integração ativada!').waitFor();
  await d.waitFor({ state: 'detached' });
  const body = posted.filter(([u]) => u.endsWith(`/integrations/${SINGLE}/activate`)).map(([, b]) => JSON.parse(b));
  assert.deepEqual(body, [{ trigger_initial_load: true }, { trigger_initial_load: false }]);
  await c.getByTestId('status-badge').getByText('Carga inicial pendente').waitFor();
  await c.getByRole('button', { name: 'Refazer carga inicial' }).waitFor();
  await c.getByRole('button', { name: 'Desativar' }).waitFor();
  await shot(page, 'integrations-pending');
});

test('triggers installed twice: created, then nothing to install', async () => {
  const c = card(NORTE);
  await menu(c, 'Instalar triggers/CDC');
  const d = dialog('Instalação de Triggers (CDC)');
  await d.waitFor();
  const notice = page.locator('[data-sonner-toast]', { hasText: /^\d+ itens criados\.$|^Triggers instaladas com/ });
  await notice.first().waitFor({ timeout: 120_000 });
  await d.getByText(`loja_norte · ${NORTE_DB}`).waitFor();
  await d.getByText(/^Executado em /).waitFor();
  const tiles = async () => Object.fromEntries(await d.getByTestId('tile').evaluateAll((ts) => ts.map((t) => [t.dataset.label, t.querySelector('[data-testid="tile-value"]').innerText])));
  const first = await tiles();
  assert.ok(Number(first.Criados) > 0);
  assert.ok(['Sucesso', 'Com avisos'].includes(first.Status));
  assert.match(first.Modo, /Multi-empresa|Empresa única/);
  await d.locator('[data-section="triggers_created"]').waitFor();
  await shot(page, 'triggers-report-first');

  await d.getByRole('button', { name: 'Reinstalar' }).click();
  await toast(page, 'Nada a instalar — tudo já estava no lugar.').waitFor({ timeout: 120_000 });
  const second = await tiles();
  assert.equal(second.Criados, '0');
  await d.locator('[data-section="triggers_skipped"]').waitFor();
  await shot(page, 'triggers-report-second');
  await d.getByRole('button', { name: 'Fechar' }).last().click();

  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('merivo_sync_triggers_reports_integration')));
  assert.deepEqual(Object.keys(stored), [NORTE]);
  assert.equal(stored[NORTE].connection_name, `loja_norte · ${NORTE_DB}`);
  // The stored report survives a reload and opens from the menu.
  await page.reload();
  await menu(card(NORTE), 'Último relatório');
  await dialog('Instalação de Triggers (CDC)').getByText(`loja_norte · ${NORTE_DB}`).waitFor();
  await page.keyboard.press('Escape');
});

test('statistics with an entity re-read', async () => {
  const c = card(NORTE);
  await menu(c, 'Estatísticas');
  const d = dialog('Estatísticas - loja_norte');
  await d.waitFor();
  await d.getByText('Status por Entidade').waitFor();
  await d.getByTestId('stats-entity').first().waitFor();
  assert.equal(await d.getByTestId('stats-entity').count(), 25);
  await shot(page, 'integrations-stats');
  await d.getByRole('button', { name: 'Sincronizar Cidades' }).click();
  await page.locator('[data-sonner-toast]', { hasText: /^Cidades: Sincronização iniciada \(\d+ registros\)$/ }).waitFor({ timeout: 60_000 });
  const sent = posted.filter(([u]) => u.endsWith(`/integrations/${NORTE}/sync-entity`)).map(([, b]) => JSON.parse(b));
  assert.deepEqual(sent, [{ entity_type: 'cities', force: true }]);
  await d.getByRole('button', { name: 'Fechar' }).last().click();
  await d.waitFor({ state: 'detached' });
});

test('the upload log filtered to "Erros" asks for level=ERROR and shows only those rows', async () => {
  const c = card(NORTE);
  await menu(c, 'Logs de sincronização');
  const d = dialog('Logs de Sincronização - loja_norte');
  await d.getByTestId('upload-log-row').first().waitFor();
  const all = await d.getByTestId('upload-log-row').count();
  assert.ok(all > 5);
  assert.equal(await d.getByTestId('log-count').innerText(), `${all} registros encontrados`);
  const asked = page.waitForRequest((r) => r.url().includes(`/integrations/${NORTE}/logs`) && new URL(r.url()).searchParams.get('level') === 'ERROR');
  await d.getByRole('button', { name: 'Erros' }).click();
  const req = await asked;
  assert.equal(new URL(req.url()).searchParams.get('limit'), '100');
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('[data-testid="upload-log-row"]')];
    return rows.length > 0 && rows.every((r) => r.dataset.level === 'ERROR');
  });
  assert.equal(await d.getByTestId('upload-log-row').count(), 2);
  // The HTML in a detail is text, its line break kept.
  await d.getByText('cidade sem UF: <b>não</b> é HTML').waitFor();
  assert.ok(await fitsWidth(page));
  await shot(page, 'integrations-upload-log-errors');
  await d.getByRole('button', { name: 'Fechar' }).last().click();
});

test('the run history: tiles, durations, one run expanded at a time, details fetched once', async () => {
  const details = [];
  page.on('request', (r) => {
    if (r.url().includes('/sync/runs/')) details.push(r.url());
  });
  const c = card(NORTE);
  await menu(c, 'Execuções');
  const d = dialog('Execuções - loja_norte');
  const rows = d.getByTestId('run-row');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 2);
  const tiles = await d.getByTestId('tile').allInnerTexts();
  assert.match(tiles[0], /Parcial/);
  assert.match(tiles[1], /2\s+1 com sucesso/);
  assert.match(tiles[2], /52\s+total acumulado/);
  assert.match(tiles[3], /1\s+1 na última/);
  const newest = d.locator('[data-run="run-new"]');
  assert.equal(await newest.getByTestId('run-duration').innerText(), '3m 5s');
  await newest.getByText('Erros em: Cidades').waitFor();
  await newest.getByRole('button').first().click();
  await newest.getByText('Tabelas', { exact: true }).waitFor();
  await newest.getByTestId('run-log-row').first().waitFor();
  assert.match(await newest.innerText(), /Logs \(\d+\)/i); // the heading is set in capitals by its style
  assert.equal(await newest.getByText('Erros em: Cidades').count(), 0);
  await shot(page, 'integrations-runs-expanded');
  const old = d.locator('[data-run="run-old"]');
  await old.getByRole('button').first().click();
  await old.getByText('Tabelas', { exact: true }).waitFor();
  assert.equal(await newest.getByText('Tabelas', { exact: true }).count(), 0, 'expanding another run collapses the first');
  await newest.getByRole('button').first().click();
  await newest.getByText('Tabelas', { exact: true }).waitFor();
  await newest.getByRole('button').first().click();
  assert.equal(await newest.getByText('Tabelas', { exact: true }).count(), 0, 'the same run again collapses it');
  assert.deepEqual(details.filter((u) => u.includes('/sync/runs/run-new')).length, 1, 'fetched once');
  assert.equal(new URL(details[0]).searchParams.get('limit'), '500');
  await d.getByRole('button', { name: 'Fechar' }).last().click();
});

test('a deactivation during a run ends it as "Falhou"; the card can load again', async () => {
  const c = card(CUT);
  await c.getByRole('button', { name: 'Ativar', exact: true }).click();
  const d = dialog('Ativar Integração');
  await d.getByRole('button', { name: 'Ativar', exact: true }).click();
  await toast(page, 'Integração ativada com carga inicial!').waitFor({ timeout: 180_000 });
  const panel = c.getByTestId('run-panel');
  await panel.getByTestId('run-badge').getByText('Em andamento').waitFor();
  await c.getByRole('button', { name: 'Desativar' }).click();
  await toast(page, 'Integração desativada').waitFor();
  await panel.getByTestId('run-badge').getByText('Falhou').waitFor();
  assert.equal(await panel.locator('[aria-label="Em andamento"]').count(), 0, 'an ended run shows no table as busy');
  await panel.scrollIntoViewIfNeeded();
  await shot(page, 'integrations-run-aborted');
  await c.getByTestId('run-panel').waitFor({ state: 'detached', timeout: 30_000 });
  assert.equal(await c.getByTestId('status-badge').innerText(), 'Inativo');
  // The recorded run says "aborted"; the card reads it as the panel did.
  await c.getByTestId('last-run').getByText('Falhou').waitFor();
  // And the dot beside "Execuções" is red, never green beside a red "Falhou".
  await c.getByRole('button', { name: 'Mais ações' }).click();
  assert.equal(await page.getByRole('menuitem', { name: /Execuções/ }).getByTestId('dot').getAttribute('data-tone'), 'red');
  await page.keyboard.press('Escape');

  await c.getByRole('button', { name: 'Ativar', exact: true }).click();
  await d.getByLabel('Realizar carga inicial').uncheck();
  await d.getByRole('button', { name: 'Ativar', exact: true }).click();
  await toast(page, 'Integração ativada!').waitFor();
  const redo = c.getByRole('button', { name: 'Refazer carga inicial' });
  await redo.waitFor();
  assert.equal(await redo.getAttribute('title'), 'A carga inicial não foi concluída com sucesso. Refaça a carga inicial.');
  await redo.click();
  await toast(page, 'Sincronização iniciada').waitFor({ timeout: 180_000 });
  await c.getByTestId('status-badge').getByText('Carga inicial…').waitFor();
  await shot(page, 'integrations-reload');
});

test('editing keeps the values; a delete asks first', async () => {
  const c = card(SINGLE);
  await c.getByRole('button', { name: 'Editar' }).click();
  const d = dialog('Editar Integração');
  await d.waitFor();
  assert.equal(await d.getByLabel('Banco de Dados *').inputValue(), SINGLE_DB);
  assert.equal(await d.getByLabel('Token de Instalação *').count(), 0);
  await d.getByLabel('Descrição personalizada').fill('Loja Única — ' + 'descrição muito longa '.repeat(20));
  await d.getByRole('button', { name: 'Salvar' }).click();
  await toast(page, 'Integração atualizada com sucesso').waitFor();
  await c.getByText(/^Loja Única — /).waitFor();
  assert.ok(await fitsWidth(page));
  await shot(page, 'integrations-long-description');

  await c.getByRole('button', { name: 'Excluir' }).click();
  const swal = page.locator('.swal2-popup');
  await swal.getByText('Excluir integração?').waitFor();
  await swal.getByRole('button', { name: 'Excluir' }).click();
  await toast(page, 'Integração excluída').waitFor();
  await c.waitFor({ state: 'detached' });
  const errors = page.errors.filter((e) => !/Failed to load resource/.test(e));
  assert.deepEqual(errors, []);
});
