// The pages at the widths of a laptop (1366 px), a half screen or a 200 % zoom
// (683 px) and a phone (390 px), against the shop of tests/browser/dashboard_seed.h:
// no table cell, tile or list row narrower than its first word, nothing wider than
// the window, every item of "Mais ações" clickable where it shows, and each dialog
// inside the window. Below 1024 px the sidebar is a drawer behind "Menu".
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT, fitsWidth, headingSkips, insideWindow, launch, lowContrast, openPage, shot, squeezedText } from './support.mjs';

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

const card = (id) => page.locator(`[data-testid="integration-card"][data-integration="${id}"]`);

async function roomy(what) {
  assert.deepEqual(await squeezedText(page), [], `${what}: text squeezed`);
  assert.ok(await fitsWidth(page), `${what}: the page is wider than the window`);
}

// A dialog is shown whole, then closed with its own "Fechar" or "Cancelar".
async function dialogInside(name, close = 'Fechar') {
  const d = page.getByRole('dialog', { name });
  await d.waitFor();
  assert.ok(await insideWindow(d), `the dialog "${name}" runs out of the window`);
  return async () => {
    await d.getByRole('button', { name: close, exact: true }).last().click();
    await d.waitFor({ state: 'detached' });
  };
}

// Every item of the card's "Mais ações" menu is inside the window and is what a
// click at its middle reaches (nothing lies over it, the sidebar included).
async function menuItemsReachable(c) {
  await c.getByRole('button', { name: 'Mais ações' }).click();
  const menu = page.getByRole('menu');
  await menu.waitFor();
  assert.ok(await insideWindow(menu), 'the menu runs out of the window');
  const items = await page.evaluate(() =>
    [...document.querySelectorAll('[role="menuitem"]')].map((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { name: el.innerText.trim(), reached: !!hit && el.contains(hit), inside: r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight };
    }),
  );
  assert.deepEqual(items.filter((i) => !i.reached || !i.inside), [], JSON.stringify(items));
  assert.ok(items.length >= 4);
  return menu;
}

const WIDTHS = [
  [1366, 768],
  [683, 768],
  [390, 844],
];

for (const [width, height] of WIDTHS) {
  test(`${width} px: the results`, async () => {
    await page.setViewportSize({ width, height });
    await page.goto(`${AGENT}/sincronizacoes`);
    await page.getByTestId('result-row').nth(5).waitFor();
    await page.locator('[data-testid="tile"][data-label="Total faturado"]').waitFor();
    await roomy('results');
    // A table wider than its box scrolls inside it: the page itself never does.
    const box = await page.getByTestId('results-table').evaluate((t) => ({ table: t.scrollWidth, box: t.parentElement.clientWidth, overflow: getComputedStyle(t.parentElement).overflowX }));
    if (box.table > box.box) assert.equal(box.overflow, 'auto');
    // A shade marks the edge where columns are cut: the right one at first, the
    // left one once scrolled to the end.
    const scroll = page.getByTestId('table-scroll');
    const cut = async () => [await scroll.getAttribute('data-cut-left'), await scroll.getAttribute('data-cut-right')];
    assert.deepEqual(await cut(), ['false', box.table > box.box ? 'true' : 'false']);
    assert.equal(await page.getByTestId('results-footer').innerText(), '6 registros — atualiza automaticamente a cada 15s');
    await shot(page, `layout-${width}-results`);
    await page.getByTestId('results-table').scrollIntoViewIfNeeded();
    await shot(page, `layout-${width}-results-table`);
    await page.getByTestId('results-table').evaluate((t) => t.parentElement.scrollTo({ left: t.scrollWidth }));
    if (box.table > box.box) await page.waitForFunction(() => document.querySelector('[data-testid="table-scroll"]').dataset.cutLeft === 'true');
    assert.deepEqual(await cut(), [box.table > box.box ? 'true' : 'false', 'false']);
    await shot(page, `layout-${width}-results-scrolled`);
  });

  test(`${width} px: the queue and its side panel`, async () => {
    await page.goto(`${AGENT}/sincronizacoes-inbound`);
    await page.getByTestId('queue-row').nth(4).waitFor();
    await roomy('queue');
    assert.equal(await page.getByTestId('queue-footer').innerText(), '5 registros — clique numa linha para ver o payload JSON.');
    await shot(page, `layout-${width}-queue`);
    await page.getByTestId('queue-table').scrollIntoViewIfNeeded();
    await shot(page, `layout-${width}-queue-table`);
    await page.getByTestId('queue-row').filter({ hasText: 'PRODUTO-4471' }).click({ position: { x: 20, y: 8 } });
    const panel = page.getByTestId('queue-panel');
    await panel.getByTestId('queue-payload').waitFor();
    assert.ok(await insideWindow(panel));
    await shot(page, `layout-${width}-queue-panel`);
    await panel.getByRole('button', { name: 'Fechar' }).click();
    await panel.waitFor({ state: 'detached' });
  });

  test(`${width} px: the integrations, every item of "Mais ações", and its dialogs`, async () => {
    await page.goto(`${AGENT}/integrations`);
    await card(CENTRE).getByTestId('worker-line').waitFor();
    await card(NORTE).getByTestId('worker-line').waitFor();
    await roomy('integrations');
    // The newest run of "Loja Norte" was aborted: "Falhou" in red, and a red dot
    // beside "Execuções".
    assert.match(await card(NORTE).getByTestId('last-run').innerText(), /Falhou/);
    await shot(page, `layout-${width}-integrations`);

    for (const id of [CENTRE, NORTE]) {
      await menuItemsReachable(card(id));
      if (id === NORTE) {
        const dot = page.getByRole('menuitem', { name: /Execuções/ }).getByTestId('dot');
        assert.equal(await dot.getAttribute('data-tone'), 'red');
        await shot(page, `layout-${width}-integrations-menu`);
      }
      await page.keyboard.press('Escape');
      await page.getByRole('menu').waitFor({ state: 'detached' });
    }

    // Each item opens what it names, from the card nearest the window's edge.
    const c = card(NORTE);
    const open = async (item) => {
      await c.getByRole('button', { name: 'Mais ações' }).click();
      await page.getByRole('menuitem', { name: item }).click();
    };
    await open('Estatísticas');
    let close = await dialogInside('Estatísticas - loja_norte');
    await page.getByRole('dialog').getByText('Status por Entidade').waitFor();
    await roomy('statistics');
    await shot(page, `layout-${width}-stats`);
    await close();
    await open('Execuções');
    close = await dialogInside('Execuções - loja_norte');
    await page.getByRole('dialog').getByTestId('run-row').first().waitFor();
    await roomy('run history');
    await shot(page, `layout-${width}-runs`);
    await close();
    await open('Logs de sincronização');
    close = await dialogInside('Logs de Sincronização - loja_norte');
    await page.getByRole('dialog').getByTestId('upload-log-row').first().waitFor();
    await close();
    // The installation itself is the keyboard case's: here, only that a click would land.
    await c.getByRole('button', { name: 'Mais ações' }).click();
    const install = page.getByRole('menuitem', { name: 'Instalar triggers/CDC' });
    assert.equal(await install.getAttribute('title'), `Instala as colunas e triggers de CDC no banco ${process.env.LIVANTO_ERP_DB} da integração (idempotente)`);
    await install.click({ trial: true });
    await page.keyboard.press('Escape');

    await c.getByRole('button', { name: 'Editar' }).click();
    close = await dialogInside('Editar Integração', 'Cancelar');
    await shot(page, `layout-${width}-form`);
    await close();
  });

  test(`${width} px: the settings and their dialogs`, async () => {
    await page.goto(`${AGENT}/settings`);
    await page.getByText('Tempo ativo').waitFor();
    await page.getByRole('option', { name: 'Loja Centro' }).waitFor({ state: 'attached' });
    await roomy('settings');
    const integrations = page.locator('dt', { hasText: 'Integrações' }).locator('xpath=following-sibling::dd[1]');
    assert.equal(await integrations.innerText(), '0 ativas de 2');
    await shot(page, `layout-${width}-settings`);
    await page.getByRole('button', { name: 'Resetar' }).click();
    const close = await dialogInside('Confirmar reset', 'Cancelar');
    await shot(page, `layout-${width}-reset`);
    await close();
    await page.getByLabel('Integração').selectOption({ label: 'Loja Centro' });
    await page.getByRole('button', { name: 'Verificar e gerar lote' }).click();
    const swal = page.locator('.swal2-popup');
    await swal.getByRole('button', { name: 'Confirmar' }).click();
    const closeAsk = await dialogInside('Confirmar reconciliação', 'Cancelar');
    await closeAsk();
  });

  if (width < 1024) {
    test(`${width} px: the sidebar is a drawer behind "Menu"`, async () => {
      await page.goto(`${AGENT}/integrations`);
      assert.equal(await page.getByRole('navigation', { name: 'Navegação' }).count(), 0);
      await page.getByRole('button', { name: 'Abrir menu' }).click();
      const drawer = page.getByRole('dialog', { name: 'Menu de navegação' });
      await drawer.waitFor();
      assert.ok(await insideWindow(drawer));
      await shot(page, `layout-${width}-drawer`);
      await drawer.getByRole('link', { name: 'Norvix → API' }).click();
      await drawer.waitFor({ state: 'detached' });
      await page.getByRole('heading', { name: 'Sincronizações — Norvix → API' }).waitFor();
      assert.equal(new URL(page.url()).pathname, '/sincronizacoes-inbound');
    });
  }
}

const PAGES = [
  ['/', () => page.getByTestId('home-version').waitFor()],
  ['/connections', () => page.getByTestId('connection-card').nth(1).waitFor()],
  ['/integrations', () => card(NORTE).getByTestId('worker-line').waitFor()],
  ['/sincronizacoes', () => page.getByTestId('result-row').nth(5).waitFor()],
  ['/sincronizacoes-inbound', () => page.getByTestId('queue-row').nth(4).waitFor()],
  ['/logs', () => page.waitForFunction(() => document.querySelector('[data-testid="stream-state"]')?.dataset.state === 'open')],
  ['/settings', () => page.getByText('Tempo ativo').waitFor()],
];

test('360 px: every page fits the window, its text unsqueezed; the service dot in the top bar', async () => {
  await page.setViewportSize({ width: 360, height: 740 });
  for (const [path, shown] of PAGES) {
    await page.goto(`${AGENT}${path}`);
    await shown();
    await roomy(path);
    // Without the sidebar, the top bar shows whether the service answers.
    const dot = page.locator('header [data-testid="service-dot"]');
    await page.waitForFunction(() => ['current', 'available', 'required'].includes(document.querySelector('header [data-testid="service-dot"]')?.dataset.state));
    assert.ok(await insideWindow(dot), `${path}: the service dot runs out of the window`);
    const name = await page.locator('header').getByText('Livanto Sync').evaluate((el) => el.scrollWidth <= el.clientWidth);
    assert.ok(name, `${path}: the product's name is cut in the top bar`);
    await shot(page, `layout-360${path === '/' ? '-home' : path.replaceAll('/', '-')}`);
  }
});

// Every text against what lies behind it, and the headings in order, at a laptop's
// width and at a phone's (with the drawer open there, whose text is the sidebar's).
for (const [width, height] of [
  [1366, 768],
  [360, 740],
]) {
  test(`${width} px: every text has enough contrast, the headings go in order`, async () => {
    await page.setViewportSize({ width, height });
    for (const [path, shown] of PAGES) {
      await page.goto(`${AGENT}${path}`);
      await shown();
      assert.deepEqual(await lowContrast(page), [], `${width} px ${path}: text under 4.5:1 (3:1 when large)`);
      assert.deepEqual(await headingSkips(page), [], `${width} px ${path}: headings out of order`);
      assert.equal(await page.locator('main h1').count(), 1, `${path}: one h1`);
    }
    // A dialog, the menu and the drawer too.
    await page.goto(`${AGENT}/integrations`);
    await card(NORTE).getByTestId('worker-line').waitFor();
    await card(NORTE).getByRole('button', { name: 'Mais ações' }).click();
    await page.getByRole('menu').waitFor();
    assert.deepEqual(await lowContrast(page, '[role="menu"]'), [], 'the menu');
    await page.getByRole('menuitem', { name: 'Estatísticas' }).click();
    await page.getByRole('dialog').getByText('Status por Entidade').waitFor();
    assert.deepEqual(await lowContrast(page, '[role="dialog"]'), [], 'the statistics');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    if (width < 1024) {
      await page.getByRole('button', { name: 'Abrir menu' }).click();
      const drawer = page.getByRole('dialog', { name: 'Menu de navegação' });
      await drawer.waitFor();
      assert.deepEqual(await lowContrast(page, '[role="dialog"]'), [], 'the drawer');
      await page.keyboard.press('Escape');
      await drawer.waitFor({ state: 'detached' });
    }
  });
}

test('no errors on the page', () => {
  assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
});
