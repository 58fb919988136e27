// Conexões against the fixture MariaDB (LIVANTO_MYSQL_HOST/PORT/USER/PASSWORD):
// a connection refused by its test is not created, one that passes is created
// and tested, an edit without the password still tests fine, and a delete.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT, apiCall, fitsWidth, launch, openPage, shot, toast } from './support.mjs';

const MYSQL = {
  host: process.env.LIVANTO_MYSQL_HOST ?? '127.0.0.1',
  port: process.env.LIVANTO_MYSQL_PORT ?? '3306',
  user: process.env.LIVANTO_MYSQL_USER ?? 'root',
  password: process.env.LIVANTO_MYSQL_PASSWORD ?? '',
};

let browser;
let page;
before(async () => {
  browser = await launch();
  page = await openPage(browser.context);
});
after(async () => {
  await browser?.close();
});

const dialog = (name) => page.getByRole('dialog', { name });
const cards = () => page.getByTestId('connection-card');

async function fillForm(d, { password }) {
  await d.getByLabel('Host').fill(MYSQL.host);
  await d.getByLabel('Porta').fill(String(MYSQL.port));
  await d.getByLabel('Usuário').fill(MYSQL.user);
  await d.getByLabel('Senha', { exact: true }).fill(password);
}

test('an empty list shows the empty state', async () => {
  await page.goto(`${AGENT}/connections`);
  await page.getByRole('heading', { name: 'Nenhuma conexão' }).waitFor();
  await page.getByText('Adicione sua primeira conexão para começar').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Nova Conexão' }).count(), 2);
  await shot(page, 'connections-empty');
});

test('a new connection whose test fails is not created', async () => {
  await page.getByRole('button', { name: 'Nova Conexão' }).first().click();
  const d = dialog('Nova Conexão');
  await d.waitFor();
  // Defaults, and neither a type nor a name field.
  assert.equal(await d.getByLabel('Host').inputValue(), '127.0.0.1');
  assert.equal(await d.getByLabel('Porta').inputValue(), '3306');
  assert.equal(await d.getByLabel(/^(Nome|Tipo)/).count(), 0);
  assert.equal(await d.getByLabel('Senha', { exact: true }).getAttribute('type'), 'password');
  await d.getByRole('button', { name: 'Configurações avançadas' }).click();
  assert.equal(await d.getByLabel('Pasta local do Norvix (FS)').inputValue(), 'C:\\Quarn\\Norvix20\\Server');
  await d.getByText('Usado quando a pasta local não está acessível.').waitFor();

  await fillForm(d, { password: 'senha-errada' });
  await d.getByRole('button', { name: 'Criar' }).click();
  await toast(page, 'Falha no teste de conectividade: ').waitFor();
  await d.waitFor();
  await shot(page, 'connections-test-refused');
  assert.deepEqual((await apiCall('GET', '/connections')).json, []);

  // Without a host nothing is sent.
  await d.getByLabel('Host').fill('');
  await d.getByRole('button', { name: 'Criar' }).click();
  await toast(page, 'Host é obrigatório').waitFor();
});

test('a connection that passes its test is created with its derived name, and tests fine by id', async () => {
  const d = dialog('Nova Conexão');
  await fillForm(d, { password: MYSQL.password });
  await d.getByRole('button', { name: 'Criar' }).click();
  await toast(page, 'Conectividade verificada!').waitFor();
  await toast(page, 'Conexão criada com sucesso').waitFor();
  await d.waitFor({ state: 'detached' });

  const expected = Number(MYSQL.port) === 3306 ? 'mysql_127_0_0_1' : `mysql_127_0_0_1_${MYSQL.port}`;
  const list = (await apiCall('GET', '/connections')).json;
  assert.equal(list.length, 1);
  assert.equal(list[0].name, expected);
  assert.equal(list[0].norvix_image_path, 'C:\\Quarn\\Norvix20\\Server');
  const card = cards().first();
  await card.getByText(expected).waitFor();
  assert.match(await card.innerText(), new RegExp(`MySQL • 127\\.0\\.0\\.1:${MYSQL.port}`));
  await card.getByText('Inativo').waitFor();

  await card.getByRole('button', { name: 'Testar conexão' }).click();
  await toast(page, 'Conexão bem-sucedida').waitFor();
  await card.getByText('Ativo', { exact: true }).waitFor();
  await shot(page, 'connections-created');
});

test('an edit without the password keeps it: the connection still tests fine', async () => {
  const card = cards().first();
  await card.getByRole('button', { name: 'Editar' }).click();
  const d = dialog('Editar Conexão');
  await d.waitFor();
  assert.equal(await d.getByLabel('Porta').inputValue(), String(MYSQL.port));
  assert.equal(await d.getByLabel('Senha', { exact: true }).inputValue(), '');
  await d.getByRole('button', { name: 'Configurações avançadas' }).click();
  await d.getByLabel('URL HTTP do Norvix (fallback)').fill('  http://127.0.0.1:5000  ');
  await shot(page, 'connections-edit');
  await d.getByRole('button', { name: 'Salvar' }).click();
  await toast(page, 'Conexão atualizada com sucesso').waitFor();
  await d.waitFor({ state: 'detached' });
  const [c] = (await apiCall('GET', '/connections')).json;
  assert.equal(c.norvix_image_url, 'http://127.0.0.1:5000');

  await card.getByRole('button', { name: 'Testar conexão' }).click();
  await toast(page, 'Conexão bem-sucedida').nth(0).waitFor();
  await card.getByText('Ativo', { exact: true }).waitFor();
});

test('a long name from outside (within the 255-character limit) is shown as text and wraps without breaking the layout', async () => {
  const name = `<img src=x onerror="window.__xss=1">${'NomeMuitoLongo'.repeat(15)}`;
  const created = await apiCall('POST', '/connections', { name, type: 'mysql', host: '127.0.0.1', port: 1 });
  assert.equal(created.status, 201);
  await page.reload();
  await cards().nth(1).waitFor();
  const title = page.getByTestId('connection-card').locator('h2', { hasText: '<img src=x' });
  assert.equal(await title.count(), 1);
  assert.equal(await page.locator('[data-testid="connection-card"] img').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.ok(await fitsWidth(page), 'the page grew wider than the window');
  await shot(page, 'connections-long-name');
});

test('a delete asks first and removes the connection', async () => {
  const long = cards().filter({ hasText: 'NomeMuitoLongo' });
  await long.getByRole('button', { name: 'Excluir' }).click();
  const swal = page.locator('.swal2-popup');
  await swal.getByText('Excluir conexão?').waitFor();
  await swal.getByText('Todos os perfis associados também serão removidos.').waitFor();
  await shot(page, 'connections-delete-confirm');
  await swal.getByRole('button', { name: 'Cancelar' }).click();
  await swal.waitFor({ state: 'detached' });
  assert.equal((await apiCall('GET', '/connections')).json.length, 2);

  for (let i = 0; i < 2; i++) {
    await cards().first().getByRole('button', { name: 'Excluir' }).click();
    await page.locator('.swal2-popup').getByRole('button', { name: 'Excluir' }).click();
    await toast(page, 'Conexão excluída').first().waitFor();
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="connection-card"]').length === n, 1 - i);
  }
  await page.getByRole('heading', { name: 'Nenhuma conexão' }).waitFor();
  assert.deepEqual((await apiCall('GET', '/connections')).json, []);
  assert.deepEqual(page.errors, []);
});
