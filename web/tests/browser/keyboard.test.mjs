// The dashboard with the keyboard alone, against the shop of
// tests/browser/dashboard_seed.h: every dialog takes the focus when it opens,
// keeps Tab and Shift+Tab inside, closes on Escape and gives the focus back to
// what opened it; the "Mais ações" menu opens and moves with the arrow keys and
// closes on Escape and Tab. Nothing here clicks: keys only.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT, apiCall, focusRing, focused, launch, openPage, shot, tabTo, toast } from './support.mjs';

const CENTRE = process.env.LIVANTO_CENTRE_ID;
const NORTE = process.env.LIVANTO_NORTE_ID;

let browser;
let page;
before(async () => {
  browser = await launch();
  page = await openPage(browser.context);
});
after(async () => {
  await browser?.close();
});

const key = (k) => page.keyboard.press(k);

async function expectFocus(want, what) {
  const f = await focused(page);
  for (const [k, v] of Object.entries(want)) {
    const got = f[k];
    assert.ok(v instanceof RegExp ? v.test(got ?? '') : got === v, `${what}: focus ${k} is ${JSON.stringify(got)}, not ${v} (${JSON.stringify(f)})`);
  }
  return f;
}

// Tab and Shift+Tab, `n` times each, never leave the dialog.
async function tabStaysIn(dialog, n = 14) {
  for (const k of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < n; i++) {
      await key(k);
      await expectFocus({ dialog }, `${k} #${i + 1} in "${dialog}"`);
    }
  }
}

// Opens the dialog with `openKey` on the control that has the focus and checks
// the focus moved into it; returns a function that closes it with Escape and
// checks the focus went back to that control (or to `back`: a menu item's dialog
// gives it back to the menu's button).
async function opensWith(dialog, { openKey = 'Enter', back } = {}) {
  back ??= await focused(page);
  await key(openKey);
  await page.getByRole('dialog', { name: dialog }).waitFor();
  await expectFocus({ dialog }, `"${dialog}" opened`);
  return async () => {
    await key('Escape');
    await page.getByRole('dialog', { name: dialog }).waitFor({ state: 'detached' });
    await expectFocus({ name: back.name, dialog: back.dialog, card: back.card }, `"${dialog}" closed`);
  };
}

const menuItem = async () => {
  const f = await focused(page);
  assert.ok(f.menu, `the focus is in the menu: ${JSON.stringify(f)}`);
  return f.name;
};

test('the integration form, and the quick connection over it', async () => {
  await page.goto(`${AGENT}/integrations`);
  for (const id of [CENTRE, NORTE]) await page.locator(`[data-testid="integration-card"][data-integration="${id}"] [data-testid="worker-line"]`).waitFor();
  await tabTo(page, 'Nova Integração');
  const closeForm = await opensWith('Nova Integração');
  await expectFocus({ name: 'Conexão *' }, 'the first field');
  await tabStaysIn('Nova Integração');
  await tabTo(page, 'Descrição personalizada');
  await page.keyboard.type('Loja do teclado');
  await tabTo(page, 'Nova', { back: true });
  const closeQuick = await opensWith('Nova Conexão');
  await expectFocus({ name: 'Host' }, 'the quick connection\'s first field');
  await tabStaysIn('Nova Conexão');
  await shot(page, 'keyboard-quick-connection');
  // Escape closes only the dialog on top.
  await closeQuick();
  assert.equal(await page.getByRole('dialog', { name: 'Nova Integração' }).getByLabel('Descrição personalizada').inputValue(), 'Loja do teclado');
  await closeForm();
});

test('"Mais ações": arrows, Home, End, Escape and Tab', async () => {
  await tabTo(page, 'Mais ações', { card: NORTE });
  await key('Enter');
  await page.getByRole('menu').waitFor();
  assert.equal(await menuItem(), 'Estatísticas');
  await key('ArrowDown');
  assert.equal(await menuItem(), 'Execuções');
  await key('ArrowDown');
  assert.equal(await menuItem(), 'Logs de sincronização');
  await key('ArrowDown');
  assert.equal(await menuItem(), 'Instalar triggers/CDC');
  await key('ArrowDown');
  assert.equal(await menuItem(), 'Estatísticas', 'Arrow Down goes round');
  await key('ArrowUp');
  assert.equal(await menuItem(), 'Instalar triggers/CDC', 'Arrow Up goes round');
  await key('Home');
  assert.equal(await menuItem(), 'Estatísticas');
  await key('End');
  assert.equal(await menuItem(), 'Instalar triggers/CDC');
  await shot(page, 'keyboard-menu');
  await key('Escape');
  await page.getByRole('menu').waitFor({ state: 'detached' });
  await expectFocus({ name: 'Mais ações', card: NORTE }, 'Escape');
  assert.equal(await page.getByRole('dialog').count(), 0, 'Escape closed the menu, nothing else');

  await key('ArrowUp');
  assert.equal(await menuItem(), 'Instalar triggers/CDC', 'Arrow Up on the button opens on the last item');
  await key('Escape');
  await key('ArrowDown');
  assert.equal(await menuItem(), 'Estatísticas', 'Arrow Down on the button opens on the first item');
  await key('Tab');
  await page.getByRole('menu').waitFor({ state: 'detached' });
  const after = await focused(page);
  assert.ok(!after.menu && after.tag !== 'BODY' && after.name !== 'Mais ações', `Tab moved on: ${JSON.stringify(after)}`);
  await tabTo(page, 'Mais ações', { back: true, card: NORTE });
});

test('each dialog of the menu: opened, used, closed, the focus back on "Mais ações"', async () => {
  const menuButton = { name: 'Mais ações', dialog: null, card: NORTE };
  // Estatísticas: an entity re-read from its button.
  await key('Enter');
  let close = await opensWith('Estatísticas - loja_norte', { back: menuButton });
  await page.getByRole('dialog').getByTestId('stats-entity').first().waitFor();
  await tabStaysIn('Estatísticas - loja_norte', 30);
  await tabTo(page, 'Sincronizar Cidades');
  await key('Enter');
  await page.locator('[data-sonner-toast]', { hasText: /^Cidades: .* \(\d+ registros?\)$/ }).waitFor({ timeout: 60_000 });
  await expectFocus({ dialog: 'Estatísticas - loja_norte' }, 'after the re-read');
  await close();

  // Execuções: a run expanded.
  await key('Enter');
  await key('ArrowDown');
  close = await opensWith('Execuções - loja_norte', { back: menuButton });
  await page.getByRole('dialog').getByTestId('run-row').first().waitFor();
  await tabStaysIn('Execuções - loja_norte');
  await tabTo(page, /^Falhou/);
  await key('Enter');
  await page.locator('[data-run="run-norte-abortado"] button[aria-expanded="true"]').waitFor();
  await shot(page, 'keyboard-runs');
  await close();

  // Logs de sincronização: filtered to errors.
  await key('Enter');
  await key('ArrowDown');
  await key('ArrowDown');
  close = await opensWith('Logs de Sincronização - loja_norte', { back: menuButton });
  await tabTo(page, 'Erros');
  await key('Enter');
  await page.getByRole('dialog').getByRole('button', { name: 'Erros' }).and(page.locator('[aria-pressed="true"]')).waitFor();
  await close();

  // Instalar triggers/CDC: the report while it runs cannot be closed; then it can.
  await key('Enter');
  await key('End');
  assert.equal(await menuItem(), 'Instalar triggers/CDC');
  await key('Enter');
  const report = page.getByRole('dialog', { name: 'Instalação de Triggers (CDC)' });
  await report.waitFor();
  await expectFocus({ dialog: 'Instalação de Triggers (CDC)' }, 'the report opened');
  await page.locator('[data-sonner-toast]', { hasText: /itens? criados?\.$|^Triggers instaladas com|^Nada a instalar/ }).first().waitFor({ timeout: 120_000 });
  await report.getByRole('button', { name: 'Reinstalar' }).and(page.locator(':enabled')).waitFor();
  await tabStaysIn('Instalação de Triggers (CDC)');
  await key('Escape');
  await report.waitFor({ state: 'detached' });
  await expectFocus({ name: 'Mais ações', card: NORTE }, 'the report closed');

  // Último relatório: the stored report is the menu's last item now.
  await key('ArrowUp');
  assert.equal(await menuItem(), 'Último relatório');
  close = await opensWith('Instalação de Triggers (CDC)', { back: menuButton });
  await close();
});

test('the activation dialog, the edit form saved with Enter, the delete confirmation', async () => {
  await tabTo(page, 'Ativar', { card: CENTRE, back: true });
  let close = await opensWith('Ativar Integração');
  await expectFocus({ name: /^Realizar carga inicial/ }, 'the checkbox');
  await key('Space');
  assert.equal(await page.getByRole('dialog').getByLabel('Realizar carga inicial').isChecked(), false);
  await tabStaysIn('Ativar Integração');
  await close();

  await tabTo(page, 'Editar', { card: CENTRE });
  await key('Enter');
  await page.getByRole('dialog', { name: 'Editar Integração' }).waitFor();
  await expectFocus({ dialog: 'Editar Integração', name: 'Conexão *' }, 'the edit form');
  await tabTo(page, 'Descrição personalizada');
  await key('ControlOrMeta+a');
  await page.keyboard.type('Loja Centro — editada');
  await key('Enter');
  await toast(page, 'Integração atualizada com sucesso').waitFor();
  await page.getByRole('dialog', { name: 'Editar Integração' }).waitFor({ state: 'detached' });
  await expectFocus({ name: 'Editar', card: CENTRE }, 'the form saved');
  assert.equal((await apiCall('GET', `/integrations/${CENTRE}`)).json.description, 'Loja Centro — editada');

  await tabTo(page, 'Excluir', { card: CENTRE });
  await key('Enter');
  const swal = page.locator('.swal2-popup');
  await swal.getByText('Excluir integração?').waitFor();
  await expectFocus({ name: 'Cancelar' }, 'the delete confirmation starts on "Cancelar"');
  await key('Escape');
  await swal.waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.activeElement?.innerText?.trim() === 'Excluir');
  assert.equal((await apiCall('GET', '/integrations')).json.length, 2, 'nothing deleted');
});

test('settings: the reconciliation and the reset refuse a wrong password in their dialogs', async () => {
  await page.goto(`${AGENT}/settings`);
  await page.getByRole('option', { name: 'Loja Norte — Distribuidora' }).waitFor({ state: 'attached' });
  await tabTo(page, 'Integração');
  await page.keyboard.type('Loja N');
  assert.equal(await page.getByLabel('Integração').inputValue(), NORTE);
  await tabTo(page, 'Verificar e gerar lote');
  await key('Enter');
  const swal = page.locator('.swal2-popup');
  await swal.getByText('Gerar lote de reconciliação').waitFor();
  await expectFocus({ name: 'Confirmar' }, 'the question');
  await key('Enter');
  const ask = page.getByRole('dialog', { name: 'Confirmar reconciliação' });
  await ask.waitFor();
  await expectFocus({ dialog: 'Confirmar reconciliação', name: 'Senha de administrador' }, 'the password dialog');
  await page.keyboard.type('errada');
  await key('Enter');
  await ask.getByText('Senha de administrador incorreta').waitFor();
  await expectFocus({ name: 'Senha de administrador' }, 'back in the field after the refusal');
  await tabStaysIn('Confirmar reconciliação');
  await key('Escape');
  await ask.waitFor({ state: 'detached' });
  await expectFocus({ name: 'Verificar e gerar lote' }, 'the reconciliation closed');

  await tabTo(page, 'Resetar');
  const close = await opensWith('Confirmar reset');
  await expectFocus({ name: 'Senha de administrador' }, 'the reset\'s field');
  await page.keyboard.type('errada');
  await key('Enter');
  await page.getByRole('dialog').getByText('Senha de administrador incorreta').waitFor();
  await shot(page, 'keyboard-reset-refused');
  await close();
  assert.equal((await apiCall('GET', '/integrations')).json.length, 2, 'nothing reset');
});

test('connections: the new and the edit forms', async () => {
  await page.goto(`${AGENT}/connections`);
  await page.getByTestId('connection-card').first().waitFor();
  await tabTo(page, 'Nova Conexão');
  let close = await opensWith('Nova Conexão');
  await expectFocus({ name: 'Host' }, 'the first field');
  await tabStaysIn('Nova Conexão');
  await close();
  await tabTo(page, 'Editar');
  close = await opensWith('Editar Conexão');
  await close();
});

// Where the focus is in a table: the row (its data-row and text), and whether on
// the row itself or on a control inside it.
const inTable = () =>
  page.evaluate(() => {
    const a = document.activeElement;
    const row = a?.closest('tr[data-row]');
    return { row: row ? Number(row.dataset.row) : null, text: row?.innerText ?? '', onRow: a === row, tag: a?.tagName, name: a?.getAttribute('aria-label') ?? '' };
  });

// Tab until the focus is on a row of `table` (by its testid); how many presses.
async function tabIntoTable(table, max = 80) {
  for (let i = 1; i <= max; i++) {
    await key('Tab');
    if (await page.evaluate((t) => !!document.activeElement?.closest(`[data-testid="${t}"] tbody`), table)) return i;
  }
  throw new Error(`Tab never reached the table ${table}`);
}

test('the queue: one Tab stop, the arrows between rows, Enter opens the side panel, Escape closes it', async () => {
  await page.goto(`${AGENT}/sincronizacoes-inbound`);
  await page.getByTestId('queue-row').nth(4).waitFor();
  await tabIntoTable('queue-table');
  assert.deepEqual(await inTable().then((f) => [f.row, f.onRow]), [0, true], 'Tab enters at the first row');
  const r = await focusRing(page);
  assert.ok(r.style !== 'none' && r.width >= 2, JSON.stringify(r));
  assert.ok(r.onTint >= 3 && r.onWhite >= 3, `the focus ring against the row and the page: ${JSON.stringify(r)}`);
  await shot(page, 'keyboard-queue-row-focus');
  // One stop: the next Tab leaves the table, Shift+Tab comes back to the same row.
  await key('Tab');
  assert.equal((await inTable()).row, null, 'a second Tab leaves the table');
  await key('Shift+Tab');
  assert.equal((await inTable()).row, 0);
  const rows = await page.getByTestId('queue-row').count();
  for (const [k, want] of [['ArrowDown', 1], ['ArrowDown', 2], ['ArrowUp', 1], ['End', rows - 1], ['ArrowDown', rows - 1], ['Home', 0], ['ArrowUp', 0], ['PageDown', rows - 1], ['PageUp', 0]]) {
    await key(k);
    assert.equal((await inTable()).row, want, k);
  }
  // Down to the row wanted; leaving the table and coming back finds it again.
  for (let i = 0; i < rows && !/PRODUTO-4471-EMPRESA-1/.test((await inTable()).text); i++) await key('ArrowDown');
  const at = (await inTable()).row;
  assert.match((await inTable()).text, /PRODUTO-4471-EMPRESA-1/);
  await key('Tab');
  await key('Shift+Tab');
  assert.equal((await inTable()).row, at, 'the table gives the focus back to the row last used');
  const close = await opensWith('Detalhe da linha');
  await page.getByTestId('queue-payload').waitFor();
  await tabStaysIn('Detalhe da linha');
  await shot(page, 'keyboard-queue-panel');
  await close();
  await key(' ');
  await page.getByRole('dialog', { name: 'Detalhe da linha' }).waitFor();
  await key('Escape');
});

test('the results: one Tab stop; from a row, Tab goes on to its own buttons, then out of the table', async () => {
  await page.goto(`${AGENT}/sincronizacoes`);
  await page.getByTestId('result-row').nth(5).waitFor();
  await tabIntoTable('results-table');
  assert.deepEqual(await inTable().then((f) => [f.row, f.onRow]), [0, true]);
  const rows = await page.getByTestId('result-row').count();
  // The first row with a retry button.
  const retryable = await page.evaluate(() =>
    [...document.querySelectorAll('[data-testid="result-row"]')].findIndex((tr) => tr.querySelector('button[aria-label="Re-tentar envio ao ERP"]')),
  );
  assert.ok(retryable >= 0, 'the shop has a row to retry');
  for (let i = 0; i < retryable; i++) await key('ArrowDown');
  assert.equal((await inTable()).row, retryable);
  await shot(page, 'keyboard-results-row-focus');
  // Tab walks the row's own controls, the retry among them, then leaves the table.
  const walked = [];
  for (let i = 0; i < 6; i++) {
    await key('Tab');
    const f = await inTable();
    if (f.row === null) break;
    assert.equal(f.row, retryable, 'Tab stays in the row until it leaves the table');
    assert.equal(f.onRow, false);
    walked.push(f.name || f.tag);
  }
  assert.ok(walked.includes('Re-tentar envio ao ERP'), walked.join(', '));
  assert.equal((await inTable()).row, null, 'after the row\'s buttons, the table is left');
  assert.ok(rows > retryable);
});

test('390 px: the navigation drawer', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${AGENT}/integrations`);
  await page.getByRole('button', { name: 'Abrir menu' }).waitFor();
  await tabTo(page, 'Abrir menu');
  const close = await opensWith('Menu de navegação');
  await tabStaysIn('Menu de navegação');
  await shot(page, 'keyboard-drawer');
  await close();
  await key('Enter');
  await page.getByRole('dialog', { name: 'Menu de navegação' }).waitFor();
  await tabTo(page, 'Configurações');
  await key('Enter');
  await page.getByRole('heading', { name: 'Configurações', level: 1 }).waitFor();
  assert.equal(await page.getByRole('dialog').count(), 0, 'following a link closes the drawer');
  assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
});
