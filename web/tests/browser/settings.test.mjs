// Configurações: what the service reports about itself, the reconciliation (the
// central-service fake answers 0 orphans, then 2, then a 401 of its own) and the
// reset with a wrong and a right password.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT, apiCall, fitsWidth, launch, openPage, shot, toast } from './support.mjs';

const PASSWORD = process.env.LIVANTO_ADMIN_PASSWORD;
const LABEL = process.env.LIVANTO_INTEGRATION_LABEL;

let browser;
let page;
before(async () => {
  browser = await launch();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: AGENT });
  page = await openPage(browser.context);
});
after(async () => {
  await browser?.close();
});

test('"Sobre o serviço" lists what the health route reports', async () => {
  await page.goto(`${AGENT}/settings`);
  const about = page.locator('section', { has: page.getByRole('heading', { name: 'Sobre o serviço' }) });
  await about.getByText('Tempo ativo').waitFor();
  const row = async (label) => (await about.locator('dt', { hasText: label }).locator('xpath=following-sibling::dd').innerText()).trim();
  assert.equal(await row('Aplicação'), 'Livanto Sync');
  assert.equal(await row('Versão'), `v${process.env.LIVANTO_VERSION}`);
  assert.equal(await row('Atualização'), 'Atualizado');
  assert.equal(await row('Status'), 'healthy');
  assert.equal(await row('Modo'), 'desktop');
  assert.match(await row('Tempo ativo'), /^(\d+s|\d+m \d+s)$/);
  assert.equal(await row('Integrações'), '0 ativas de 1');
  assert.equal(await row('Banco local'), process.env.LIVANTO_DB_PATH);
  await page.getByText('C:\\Quarn\\Sync\\Livanto\\data\\.env').waitFor();
  await page.getByText('LivantoSync', { exact: true }).first().waitFor();

  await about.getByRole('button', { name: 'Copiar caminho' }).click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), process.env.LIVANTO_DB_PATH);
  await shot(page, 'settings');
});

async function startReconcile() {
  await page.getByLabel('Integração', { exact: true }).selectOption({ label: LABEL });
  await page.getByRole('button', { name: 'Verificar e gerar lote' }).click();
  const q = page.locator('.swal2-popup');
  await q.getByText('Gerar lote de reconciliação').waitFor();
  assert.match(await q.innerText(), new RegExp(LABEL));
  await q.getByRole('button', { name: 'Confirmar' }).click();
  const d = page.getByRole('dialog', { name: 'Confirmar reconciliação' });
  await d.waitFor();
  return d;
}

test('the reconciliation: password checks, 0 orphans, 2 orphans and a relayed central 401', async () => {
  assert.equal(await page.getByRole('button', { name: 'Verificar e gerar lote' }).isDisabled(), true);

  // An empty and a wrong password never reach the central service.
  let d = await startReconcile();
  await d.getByRole('button', { name: 'Gerar lote' }).click();
  await d.getByText('Informe a senha de administrador').waitFor();
  await d.getByLabel('Senha de administrador').fill('errada');
  await d.getByLabel('Senha de administrador').press('Enter');
  await d.getByText('Senha de administrador incorreta').waitFor();
  await shot(page, 'reconcile-wrong-password');

  // 0 orphans.
  await d.getByLabel('Senha de administrador').fill(PASSWORD);
  await d.getByRole('button', { name: 'Gerar lote' }).click();
  await toast(page, 'Nenhuma venda-fantasma encontrada — nada a reconciliar.').waitFor();
  let result = page.getByRole('dialog', { name: 'Nada a reconciliar' });
  await result.waitFor();
  assert.equal(await result.getByTestId('orphans').count(), 0);
  assert.match(await result.innerText(), /Orçamentos no Norvix\s+3/);
  await shot(page, 'reconcile-nothing');
  await result.getByRole('button', { name: 'Fechar', exact: true }).last().click();

  // 2 orphans.
  d = await startReconcile();
  await d.getByLabel('Senha de administrador').fill(PASSWORD);
  await d.getByRole('button', { name: 'Gerar lote' }).click();
  await toast(page, 'Lote #B-77 enviado — aguardando aprovação de um super admin.').waitFor();
  result = page.getByRole('dialog', { name: 'Lote #B-77 gerado' });
  await result.waitFor();
  const items = await result.getByTestId('orphans').locator('li').allInnerTexts();
  assert.equal(items.length, 2);
  assert.match(items[0], /PED-1001[\s\S]*Mercado Bom Preço[\s\S]*05\/03\/2026[\s\S]*FATURADO[\s\S]*R\$\s1\.234,50/);
  assert.match(items[1], /#9002[\s\S]*Cliente —[\s\S]*PENDENTE[\s\S]*R\$\s0,99/);
  assert.match(await result.innerText(), /Vendas que serão canceladas se o super admin aprovar/);
  await shot(page, 'reconcile-two-orphans');
  await result.getByRole('button', { name: 'Fechar', exact: true }).last().click();

  // The central service refuses the worker: its text, not "wrong password".
  d = await startReconcile();
  await d.getByLabel('Senha de administrador').fill(PASSWORD);
  await d.getByRole('button', { name: 'Gerar lote' }).click();
  await d.getByText(/^Chave do worker revogada/).waitFor();
  assert.equal(await d.getByText('Senha de administrador incorreta').count(), 0);
  assert.ok(await fitsWidth(page));
  await shot(page, 'reconcile-central-401');
  await d.getByRole('button', { name: 'Cancelar' }).click();
});

test('the reset: a wrong password keeps the dialog, the right one empties the agent and reloads', async () => {
  await page.evaluate(() => {
    for (const k of ['merivo_sync_worker', 'merivo_sync_install_token', 'jwt_token', 'livanto-autoupdate-dismissed'])
      localStorage.setItem(k, 'x');
  });
  await page.getByRole('button', { name: 'Resetar' }).click();
  const d = page.getByRole('dialog', { name: 'Confirmar reset' });
  await d.waitFor();
  await d.getByRole('button', { name: 'Resetar' }).click();
  await d.getByText('Informe a senha de administrador').waitFor();
  await d.getByLabel('Senha de administrador').fill('errada');
  await d.getByLabel('Senha de administrador').press('Enter');
  await d.getByText('Senha de administrador incorreta').waitFor();
  await shot(page, 'reset-wrong-password');
  assert.equal((await apiCall('GET', '/connections')).json.length, 1);

  await d.getByLabel('Senha de administrador').fill(PASSWORD);
  const reloaded = page.waitForEvent('load');
  await d.getByRole('button', { name: 'Resetar' }).click();
  const notice = toast(page, /^Reset completo — \d+ registros removidos\. Recarregando\.\.\.$/);
  await notice.waitFor();
  const shownAt = Date.now();
  const text = await notice.innerText();
  await shot(page, 'reset-done');
  await reloaded;
  const waited = Date.now() - shownAt;
  assert.ok(waited >= 1000, `reloaded after ${waited} ms`);
  assert.match(text, /Reset completo — [1-9]\d* registros removidos/);
  const left = await page.evaluate(() =>
    ['merivo_sync_worker', 'merivo_sync_install_token', 'jwt_token', 'livanto-autoupdate-dismissed'].map((k) => localStorage.getItem(k)),
  );
  assert.deepEqual(left, [null, null, null, 'x']);
  assert.deepEqual((await apiCall('GET', '/connections')).json, []);
  assert.deepEqual((await apiCall('GET', '/integrations')).json, []);
});
