// The operation pages against the agent (see tests/browser/operations_test.cpp):
// the home page; "Sincronizações" with the pulled orders, the seeded results and
// the retry that the fake first refuses; "Norvix → API" over 10,000 queue rows;
// "Logs em tempo real" fed by the agent's own log; and the integrations page with
// 20 integrations. The timings (time to show rows, long tasks, search and topic
// changes) go to the report (build/browser/report.txt): they are measured, not
// asserted, as they depend on how busy the machine is.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT, apiCall, fitsWidth, launch, longTasksSince, openPage, report, shot, toast, watchLongTasks } from './support.mjs';

const INTEGRATION = process.env.LIVANTO_INTEGRATION_ID;

let browser;
let page;
before(async () => {
  browser = await launch();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: AGENT });
  page = await openPage(browser.context);
  await watchLongTasks(page);
  await page.addInitScript(() => {
    // The first frame in which the page shows as many rows as the test waits for.
    const want = Number(sessionStorage.getItem('__wantRows') || 0);
    const selector = sessionStorage.getItem('__rowSelector');
    if (want && selector) {
      const tick = () => {
        if (document.querySelectorAll(selector).length >= want) window.__rowsAt = performance.now();
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }
  });
  await page.addInitScript(() => {
    // The live log's events as they reach the page, while a case records them: it
    // can then wait for a line to have arrived instead of guessing how long that takes.
    window.__logEvents = [];
    window.__recordLogEvents = false;
    const Base = window.EventSource;
    window.EventSource = class extends Base {
      constructor(...args) {
        super(...args);
        this.addEventListener('log', (ev) => {
          if (window.__recordLogEvents) window.__logEvents.push(ev.data);
        });
      }
    };
  });
});
after(async () => {
  await browser?.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Opens `path` and returns how long after the listing's answer (`api`) the page
// showed `want` rows of `selector`.
async function timedOpen(path, api, selector, want) {
  await page.goto(`${AGENT}/nada`);
  await page.evaluate(([w, s]) => {
    sessionStorage.setItem('__wantRows', String(w));
    sessionStorage.setItem('__rowSelector', s);
  }, [want, selector]);
  await page.goto(`${AGENT}${path}`);
  await page.waitForFunction(() => window.__rowsAt !== undefined, null, { timeout: 60_000 });
  const r = await page.evaluate((a) => {
    const e = performance.getEntriesByType('resource').find((x) => x.name.includes(a));
    return { shown: window.__rowsAt, answered: e ? e.responseEnd : NaN, url: e ? e.name : '' };
  }, api);
  await page.evaluate(() => sessionStorage.clear());
  return { ms: r.shown - r.answered, url: r.url };
}

test('the home page: connections, pictures and the version', async () => {
  await page.goto(`${AGENT}/`);
  await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
  await page.getByText('Visão geral do sistema de sincronização de dados').waitFor();
  const conns = page.locator('[data-testid="tile"][data-label="Conexões"] [data-testid="tile-value"]');
  await conns.waitFor();
  assert.equal(await conns.innerText(), '1');
  await page.getByRole('heading', { name: 'Sincronização de Imagens' }).waitFor();
  const stats = await apiCall('GET', '/image-uploads/stats');
  if (stats.status === 200) {
    for (const label of ['Pendentes', 'Retentando', 'Concluídas', 'Paradas (max retries)'])
      await page.locator(`[data-testid="tile"][data-label="${label}"]`).waitFor();
  } else {
    await page.getByText('Estatísticas indisponíveis (worker offline?).').waitFor();
  }
  assert.equal(await page.getByTestId('home-version').innerText(), `v${process.env.LIVANTO_VERSION}`);
  await page.getByRole('link', { name: 'Nova Conexão' }).waitFor();
  await shot(page, 'home');
});

// The shell (its version box, the update banner) and the page share one health
// request per load.
for (const [path, shown] of [
  ['/', (p) => p.getByTestId('home-version').waitFor()],
  ['/sincronizacoes-inbound', (p) => p.getByTestId('queue-row').first().waitFor()],
  ['/settings', (p) => p.getByText('Tempo ativo').waitFor()],
]) {
  test(`${path}: one health request per load`, async () => {
    const fresh = await openPage(browser.context);
    const asked = [];
    fresh.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/v1/health') asked.push(r.url());
    });
    await fresh.goto(`${AGENT}${path}`);
    await shown(fresh);
    await fresh.getByTestId('version-tag').waitFor();
    await sleep(1500);
    assert.equal(asked.length, 1, asked.join(', '));
    await fresh.close();
  });
}

test('results: 200 rows, the time to show them, tiles and the pulled orders', async () => {
  const t = await timedOpen('/sincronizacoes', '/api/v1/sync-log', '[data-testid="result-row"]', 200);
  report(`results page: 200 rows shown ${t.ms.toFixed(0)} ms after the answer`);
  assert.equal(new URL(t.url).searchParams.get('limit'), '200');
  assert.equal(await page.getByTestId('result-row').count(), 200);
  assert.equal(await page.getByTestId('results-footer').innerText(), '200 registros — atualiza automaticamente a cada 15s');

  const tile = async (label) => page.locator(`[data-testid="tile"][data-label="${label}"] [data-testid="tile-value"]`).innerText();
  // 160 seeded sales + 3 odd ones + 2 pulled; 80 seeded customers + 1 odd one.
  assert.equal(Number(await tile('Vendas')), 164);
  assert.equal(Number(await tile('Clientes')), 81);
  assert.match(await tile('Total faturado'), /^R\$\s[\d.]+,\d{2}$/);

  // The refused order, as the agent recorded it.
  const refused = page.locator('[data-testid="result-row"][data-entity-id="102"]');
  await refused.waitFor();
  assert.match(await refused.innerText(), /PED-102/);
  assert.match(await refused.innerText(), /Erro no ERP/);
  const written = page.locator('[data-testid="result-row"][data-entity-id="101"]');
  assert.match(await written.innerText(), /PED-101/);
  const recorded = (await apiCall('GET', '/sync-log?limit=200')).json?.data?.find((r) => String(r.entity_id) === '101');
  assert.doesNotMatch(await written.innerText(), /Erro/, JSON.stringify(recorded));
  await shot(page, 'results');
});

test('results: "Retorno", values and times of odd rows; copy; the customer filter hides the money', async () => {
  const nf = page.locator('[data-testid="result-row"][data-entity-id="7001"]');
  assert.match(await nf.innerText(), /#1234\s+333333333333…/);
  assert.match(await nf.innerText(), /R\$\s1\.234,50/);
  const noValue = page.locator('[data-testid="result-row"][data-entity-id="7002"]');
  assert.match(await noValue.innerText(), /—/);
  assert.match(await noValue.innerText(), /ontem à tarde/);
  const odd = page.locator('[data-testid="result-row"][data-entity-id="7003"]');
  const err = odd.getByTestId('retorno-error');
  assert.match(await err.innerText(), /^\[DOC_INVALIDO\] documento inválido: z+…$/);
  assert.equal((await err.getAttribute('title')).length, 'documento inválido: '.length + 300);
  await odd.getByRole('button', { name: 'Copiar erro' }).click();
  await toast(page, 'Erro copiado').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `[DOC_INVALIDO] documento inválido: ${'z'.repeat(300)}`);
  assert.ok(await fitsWidth(page), 'long names wrap');

  // The integration filter lists the integrations by name.
  const options = await page.getByLabel('Integração', { exact: true }).locator('option').allInnerTexts();
  assert.deepEqual(options, ['Todas as integrações', 'loja_sul']);
  await page.getByLabel('Entidade', { exact: true }).selectOption('customer');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="result-row"] td:first-child')].every((td) => td.innerText === 'Cliente'));
  assert.equal(await page.locator('[data-testid="tile"][data-label="Total faturado"]').count(), 0);
  assert.equal(await page.getByRole('columnheader', { name: 'Valor' }).count(), 0);
  await page.getByRole('button', { name: 'Limpar filtros' }).click();
  await page.getByRole('columnheader', { name: 'Valor' }).waitFor();
  await shot(page, 'results-customers');
});

test('results: a slow answer for the old filter never replaces the newer one; with the API down the rows stay', async () => {
  await page.route('**/api/v1/sync-log?**', async (route) => {
    if (new URL(route.request().url()).searchParams.get('status') === 'pendente') await sleep(1500);
    await route.continue();
  });
  await page.getByLabel('Status', { exact: true }).selectOption('pendente');
  await sleep(100);
  await page.getByLabel('Status', { exact: true }).selectOption('erro_erp');
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('[data-testid="result-row"]')];
    return rows.length > 0 && rows.every((r) => r.innerText.includes('Erro no ERP'));
  });
  await sleep(2000); // the slow answer for "pendente" has come by now
  const texts = await page.getByTestId('result-row').allInnerTexts();
  assert.ok(texts.length > 0 && texts.every((t) => t.includes('Erro no ERP')), 'the table still holds the newer answer');
  await page.unroute('**/api/v1/sync-log?**');

  await page.route('**/api/v1/sync-log?**', (route) => route.abort());
  const before = await page.getByTestId('result-row').count();
  await page.getByRole('button', { name: 'Atualizar' }).click();
  await toast(page, 'Erro ao carregar sincronizações').waitFor();
  assert.equal(await page.getByTestId('result-row').count(), before);
  assert.equal(await toast(page, 'Erro ao carregar sincronizações').count(), 1);
  await page.unroute('**/api/v1/sync-log?**');
});

test('results: a retry the central service refuses keeps the row; an accepted one removes it', async () => {
  const confirms = [];
  const onDialog = (d) => {
    confirms.push(d.message());
    void d.accept();
  };
  page.on('dialog', onDialog);
  const row = page.locator('[data-testid="result-row"][data-entity-id="102"]');
  await row.waitFor();
  await row.getByRole('button', { name: 'Re-tentar envio ao ERP' }).click();
  await toast(page, 'falha ao resetar na API central: status=404 body=pedido 102 nao encontrado na central').waitFor();
  assert.match(confirms[0], /PED-102/);
  await page.reload();
  await row.waitFor();
  await shot(page, 'results-retry-refused');
  await row.getByRole('button', { name: 'Re-tentar envio ao ERP' }).click();
  await toast(page, 'Item re-enfileirado — o worker vai re-tentar na próxima passagem').waitFor();
  await row.waitFor({ state: 'detached' });
  page.off('dialog', onDialog);
});

test('queue: 300 of 10,000 rows and the time to show them; tries, errors and the side panel', async () => {
  const t = await timedOpen('/sincronizacoes-inbound', '/api/v1/inbound-sync', '[data-testid="queue-row"]', 300);
  report(`queue page: 300 of 10,000 rows shown ${t.ms.toFixed(0)} ms after the answer`);
  assert.equal(new URL(t.url).searchParams.get('limit'), '300');
  const tile = async (label) => page.locator(`[data-testid="tile"][data-label="${label}"] [data-testid="tile-value"]`).innerText();
  // The seeded 10,003 rows beside what the active integration's capture queued:
  // the total is the sum of the per-entity counts of the same answer.
  // Counts have the Portuguese thousands separator: "10.003".
  const count = (text) => {
    assert.match(text, /^\d{1,3}(\.\d{3})*$/, `"${text}" is a count as written in Portuguese`);
    return Number(text.replaceAll('.', ''));
  };
  const perEntity = (await page.getByTestId('entity-chip').locator('span.tabular-nums').allInnerTexts()).map(count);
  const total = await tile('Total');
  assert.match(total, /^\d{2}\.\d{3}$/);
  assert.equal(count(total), perEntity.reduce((a, b) => a + b, 0));
  assert.ok(count(total) >= 10003);
  assert.match(await page.getByTestId('queue-footer').innerText(), /^300 registros — /);

  const twice = page.getByTestId('queue-row').filter({ hasText: 'EXT-DUAS-TENTATIVAS' });
  const tries = twice.getByTestId('queue-retries');
  assert.equal(await tries.innerText(), '2');
  assert.match(await tries.getAttribute('class'), /text-red-600/);
  assert.match(await twice.innerText(), /central API returned client error: 422 — produto s…/);
  // Entity names are shown whole in their column: one wider than it goes on to a
  // second line, instead of running over the external id beside it or being cut.
  const cells = await page.evaluate(() =>
    [...document.querySelectorAll('[data-testid="queue-row"] td:first-child')].map((td) => {
      const wider = (el) => el.scrollWidth > el.clientWidth + 1;
      const ellipsis = (el) => getComputedStyle(el).textOverflow === 'ellipsis' && getComputedStyle(el).overflowX !== 'visible';
      const boxes = [td, ...td.querySelectorAll('*')];
      return {
        text: td.innerText,
        spills: boxes.some((el) => wider(el) && !ellipsis(el)),
        cut: boxes.some((el) => wider(el) && ellipsis(el)),
        title: td.firstElementChild?.title,
      };
    }),
  );
  assert.deepEqual(cells.filter((c) => c.spills).map((c) => c.text), []);
  assert.deepEqual(cells.filter((c) => c.cut).map((c) => c.text), [], 'no label is cut');
  // The change and status badges are short words: each is shown whole (a single
  // pixel short already ends "Pendente" in an ellipsis).
  const badgesCut = await page.evaluate(() =>
    [...document.querySelectorAll('[data-testid="queue-row"] td:nth-child(3) *, [data-testid="queue-row"] td:nth-child(4) *')]
      .filter((el) => el.scrollWidth > el.clientWidth)
      .map((el) => el.textContent),
  );
  assert.deepEqual([...new Set(badgesCut)], []);
  await shot(page, 'queue');

  await page.getByTestId('queue-row').filter({ hasText: 'EXT-NAO-JSON' }).click({ position: { x: 20, y: 8 } });
  const panel = page.getByTestId('queue-panel');
  await panel.getByTestId('queue-payload').getByText('{nao é json', { exact: true }).waitFor();
  await panel.getByText('invalid JSON data in queue row').waitFor();
  await panel.getByText('Checksum').waitFor();
  await shot(page, 'queue-panel-not-json');

  // A slow detail of the row clicked first never replaces the one clicked after.
  await page.route('**/api/v1/inbound-sync/*', async (route) => {
    if (!route.request().url().includes('?')) {
      const id = route.request().url().split('/').pop();
      if (id === (await twiceId())) await sleep(1500);
    }
    await route.continue();
  });
  async function twiceId() {
    return twice.getAttribute('data-id');
  }
  await page.mouse.click(128, 700); // the empty foot of the sidebar, outside the panel
  await panel.waitFor({ state: 'detached' });
  await twice.click({ position: { x: 20, y: 8 } });
  await page.getByTestId('queue-row').filter({ hasText: 'EXT-GRANDE-' }).click({ position: { x: 20, y: 8 } });
  await panel.getByTestId('queue-payload').waitFor({ timeout: 30_000 });
  await sleep(2000);
  assert.match(await panel.getByTestId('queue-panel-title').innerText(), /EXT-GRANDE-/);
  assert.ok((await panel.getByTestId('queue-payload').innerText()).length > 1_000_000, 'the 1 MB payload is shown');
  await page.unroute('**/api/v1/inbound-sync/*');
  await shot(page, 'queue-panel-large');
  await page.mouse.click(128, 700); // the empty foot of the sidebar, outside the panel
  await panel.waitFor({ state: 'detached' });

  // A chip sets the entity filter, a second click clears it.
  const chip = page.getByTestId('entity-chip').filter({ hasText: 'Cidades' });
  await chip.click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="queue-row"] td:first-child')].every((td) => td.innerText === 'Cidades'));
  assert.equal(await page.getByLabel('Entidade', { exact: true }).inputValue(), 'cities');
  await chip.click();
  assert.equal(await page.getByLabel('Entidade', { exact: true }).inputValue(), '');

  // At a phone's width the 300 rows scroll inside their box, whose height stays
  // within the window: its sideways scrollbar is in reach without scrolling past
  // every row, and a shade at the right edge shows the columns cut there.
  await page.setViewportSize({ width: 360, height: 740 });
  const scroller = page.getByTestId('queue-table').locator('xpath=..');
  await scroller.scrollIntoViewIfNeeded();
  const box = await scroller.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, rows: el.scrollHeight > el.clientHeight, sideways: el.scrollWidth > el.clientWidth };
  });
  assert.ok(box.top >= 0 && box.bottom <= 740, `the box runs from ${box.top} to ${box.bottom} px in a 740 px window`);
  assert.ok(box.rows && box.sideways, JSON.stringify(box));
  assert.equal(await page.getByTestId('table-scroll').getAttribute('data-cut-right'), 'true');
  await shot(page, 'queue-360-box');
  await page.setViewportSize({ width: 1366, height: 860 });
  assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
});

// Log lines of the agent: every DELETE of a connection id logs it at info level,
// a test of an unknown connection at error level (the id is the text).
const infoLine = (text) => apiCall('DELETE', `/connections/${encodeURIComponent(text)}`);
const errorLine = (text) => apiCall('POST', `/connections/${encodeURIComponent(text)}/test`, {});

// The rendered text of an element; a line can be in the list a moment before it
// is laid out (its rendered text still empty), so the first layout is awaited.
async function shownText(locator) {
  for (let i = 0; i < 50; i++) {
    const t = await locator.innerText();
    if (t !== '') return t;
    await sleep(100);
  }
  return locator.innerText();
}

// Waits for the empty view; when it never comes, the failure says what was shown
// instead (a line that arrived after the clear, or a stream that was not open).
async function emptyView(page) {
  try {
    await page.getByText('Aguardando logs...').waitFor({ timeout: 15_000 });
  } catch (e) {
    const state = await page.getByTestId('stream-state').innerText();
    const shown = await page.getByTestId('log-list').innerText();
    throw new Error(`the view did not empty: stream "${state}", shown ${JSON.stringify(shown.slice(0, 2000))}`, { cause: e });
  }
}

test('live log: lines as they come, levels, topics, search, pause, clear', async () => {
  await page.goto(`${AGENT}/logs`);
  const state = page.getByTestId('stream-state');
  await page.waitForFunction(() => document.querySelector('[data-testid="stream-state"]')?.dataset.state === 'open');
  assert.equal(await state.innerText(), 'Conectado');
  await infoLine('produto 123 gravado');
  await errorLine('estoque-negativo\nsegunda linha <b>negrito</b>');
  await infoLine('cidade nova');
  const line = (t) => page.getByTestId('log-line').filter({ hasText: t });
  await line('produto 123 gravado').waitFor();
  await line('segunda linha <b>negrito</b>').waitFor();
  assert.match(await shownText(line('produto 123 gravado')), /^\d{2}:\d{2}:\d{2}\.\d{3}\s+INFO\s+\[DeleteConnection\] Excluída: produto 123 gravado$/);
  assert.match(await shownText(line('estoque-negativo')), /ERROR/);
  assert.equal(await page.locator('[data-testid="log-list"] b').count(), 0, 'log text is never HTML');

  await page.getByRole('button', { name: 'Produtos', exact: true }).click();
  await page.getByRole('button', { name: 'Estoque', exact: true }).click();
  await line('cidade nova').waitFor({ state: 'detached' });
  await line('produto 123').waitFor();
  await line('estoque-negativo').waitFor();
  await page.getByLabel('Buscar texto').fill('PRODUTO 123');
  await line('estoque-negativo').waitFor({ state: 'detached' });
  await line('produto 123').waitFor();
  await shot(page, 'logs-topics');
  await page.getByLabel('Buscar texto').fill('');
  await page.getByRole('button', { name: 'limpar', exact: true }).click();

  // A level change opens a new stream whose history and lines are of that level only.
  const reopened = page.waitForRequest((r) => r.url().includes('/api/v1/logs/stream?level=error'));
  await page.getByLabel('Nível').selectOption({ label: 'Erros' });
  await reopened;
  await page.waitForFunction(() => {
    const ls = [...document.querySelectorAll('[data-testid="log-line"]')];
    return ls.length > 0 && ls.every((l) => l.dataset.level === 'error');
  });
  await infoLine('apenas info');
  await errorLine('so erro');
  await line('so erro').waitFor();
  assert.equal(await line('apenas info').count(), 0);

  // Pause drops the lines that come meanwhile; clear empties the view only. The
  // line must have reached the page before the pause ends, or it would be shown.
  await page.getByRole('button', { name: 'Pausar' }).click();
  await page.evaluate(() => {
    window.__logEvents = [];
    window.__recordLogEvents = true;
  });
  await errorLine('durante a pausa');
  await page.waitForFunction(() => window.__logEvents.some((d) => d.includes('durante a pausa')));
  await page.evaluate(() => {
    window.__recordLogEvents = false;
  });
  assert.equal(await line('durante a pausa').count(), 0);
  await page.getByRole('button', { name: 'Retomar' }).click();
  await page.getByRole('button', { name: 'Limpar tela' }).click();
  await emptyView(page);
  await shot(page, 'logs-empty');

  // A line of one word far wider than the page wraps (the API takes ids of at most 255 characters).
  await apiCall('POST', '/integrations', { name: 'x', connection_id: `longa-${'L'.repeat(249)}`, server_url: 'http://x' });
  await line('longa-LLLL').waitFor();
  assert.ok(await fitsWidth(page));
  await shot(page, 'logs-long-line');
  await page.getByLabel('Nível').selectOption({ label: 'Todos' });
});

test('live log: a hidden tab closes the stream, showing it again reopens it', async () => {
  const streams = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/v1/logs/stream')) streams.push(r);
  });
  // Every level, whatever the case before left chosen.
  await page.getByLabel('Nível').selectOption({ label: 'Todos' });
  await page.waitForFunction(() => document.querySelector('[data-testid="stream-state"]')?.dataset.state === 'open');
  const other = await browser.context.newPage();
  await other.goto(`${AGENT}/settings`);
  await other.bringToFront();
  let hidden = await page.evaluate(() => document.visibilityState);
  if (hidden !== 'hidden') {
    // Headless windows may keep both tabs visible: tell the page its tab went away.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    hidden = 'emulated';
  }
  await page.waitForFunction(() => document.querySelector('[data-testid="stream-state"]')?.dataset.state === 'hidden');
  assert.equal(await page.getByTestId('stream-state').innerText(), 'Aba escondida — pausado');
  await page.getByRole('button', { name: 'Limpar tela' }).click();
  await page.getByText('Streaming pausado (aba não está visível).').waitFor();
  await infoLine('com a aba escondida');
  await sleep(800);
  assert.equal(await page.getByTestId('log-line').filter({ hasText: 'com a aba escondida' }).count(), 0);
  await shot(page, 'logs-hidden');

  const before = streams.length;
  if (hidden === 'emulated') {
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
  } else {
    await page.bringToFront();
  }
  await other.close();
  await page.waitForFunction(() => document.querySelector('[data-testid="stream-state"]')?.dataset.state === 'open');
  // The history of the new stream refills the view, the line logged meanwhile included.
  try {
    await page.getByTestId('log-line').filter({ hasText: 'com a aba escondida' }).waitFor({ timeout: 20_000 });
  } catch (e) {
    const seen = await page.evaluate(() => {
      const list = document.querySelector('[data-testid="log-list"]');
      return { count: document.querySelector('[data-testid="line-count"]')?.innerText, scroll: [list.scrollTop, list.clientHeight, list.scrollHeight], autoScroll: document.querySelector('input[type="checkbox"]')?.checked, last: list.innerText.slice(-1500) };
    });
    await shot(page, 'logs-hidden-reopened');
    throw new Error(`the line logged while hidden is not shown: ${JSON.stringify(seen)}`, { cause: e });
  }
  assert.equal(streams.length, before + 1);
  report(`live log: tab hidden by ${hidden === 'emulated' ? 'an emulated visibility change' : 'another tab in front'}`);
});

test('live log: 2000 lines held, 200 more a second for 10 s, the long tasks and the time of searches and topics', async () => {
  await page.getByRole('button', { name: 'Limpar tela' }).click();
  // Fill the buffer: lines of every topic, 20 at a time.
  const words = ['produto', 'estoque', 'cliente', 'venda', 'cidade', 'payment', 'imagem', 'promo', 'permission', 'outro'];
  for (let i = 0; (await page.getByTestId('line-count').innerText()) !== '2.000 linhas'; i += 20) {
    await Promise.all(Array.from({ length: 20 }, (_, k) => infoLine(`carga ${words[(i + k) % 10]} ${i + k}`)));
    assert.ok(i < 6000, 'the buffer never filled');
  }
  const t0 = await page.evaluate(() => performance.now());
  let sent = 0;
  const start = Date.now();
  while (Date.now() - start < 10_000) {
    const tick = Date.now();
    await Promise.all(Array.from({ length: 20 }, (_, k) => infoLine(`fluxo ${words[k % 10]} ${sent + k}`)));
    sent += 20;
    const rest = 100 - (Date.now() - tick);
    if (rest > 0) await sleep(rest);
  }
  const rate = sent / ((Date.now() - start) / 1000);
  await sleep(500);
  const tasks = await longTasksSince(page, t0);
  const worst = Math.max(0, ...tasks.map((e) => e.duration));
  assert.equal(await page.getByTestId('line-count').innerText(), '2.000 linhas');
  // Only the lines in view (and a few either side) are in the page, however many are held.
  const rendered = await page.getByTestId('log-line').count();
  assert.ok(rendered > 0 && rendered <= 200, `${rendered} lines in the page`);
  report(`live log: 2000 lines held (${rendered} in the page), ${sent} more at ${rate.toFixed(0)}/s — ${tasks.length} long task(s), longest ${worst.toFixed(0)} ms`);

  // From the input to the next painted frame.
  const timed = (fn) =>
    page.evaluate(
      (src) =>
        new Promise((resolve) => {
          const t = performance.now();
          new Function(src)();
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t)));
        }),
      `(${fn})()`,
    );
  const searchMs = await timed(() => {
    const input = document.querySelector('input[aria-label="Buscar texto"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'estoque');
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  const shown = await page.getByTestId('line-count').innerText();
  const topicMs = await timed(() => {
    [...document.querySelectorAll('button')].find((b) => b.textContent === 'Produtos').click();
  });
  const clearMs = await timed(() => {
    const input = document.querySelector('input[aria-label="Buscar texto"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '');
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  report(`live log over 2000 lines: search ${searchMs.toFixed(0)} ms (${shown}), topic ${topicMs.toFixed(0)} ms, search cleared ${clearMs.toFixed(0)} ms`);
  assert.match(shown, /^[1-9]\d* linhas$/);
  await shot(page, 'logs-full');
});

test('integrations: 20 integrations in 42 requests, and the time until usable', async () => {
  const conn = (await apiCall('GET', '/connections')).json[0].id;
  for (let i = 2; i <= 20; i++) {
    const r = await apiCall('POST', '/integrations', { name: `loja_${i}`, connection_id: conn, database: `banco_${i}`, server_url: `http://127.0.0.1:3090/${i}` });
    assert.equal(r.status, 201);
  }
  const calls = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/v1/') && !r.url().includes('/health') && !r.url().includes('/ws')) calls.push(r.url());
  });
  // A path of no page: the shell alone, which asks for nothing but the health.
  await page.goto(`${AGENT}/nada`);
  calls.length = 0;
  await page.evaluate(() => {
    sessionStorage.setItem('__wantRows', '20');
    sessionStorage.setItem('__rowSelector', '[data-testid="integration-card"] [data-testid="worker-line"]');
  });
  await page.goto(`${AGENT}/integrations`);
  await page.waitForFunction(() => window.__rowsAt !== undefined, null, { timeout: 60_000 });
  const usable = await page.evaluate(() => window.__rowsAt);
  await page.evaluate(() => sessionStorage.clear());
  report(`integrations page: 20 integrations (${calls.length} requests) usable ${usable.toFixed(0)} ms after navigation`);
  assert.equal(calls.length, 42);
  await shot(page, 'integrations-twenty');

  // A confirmation over a long page leaves the page where the reader scrolled it.
  const main = page.locator('main');
  await main.evaluate((m) => m.scrollTo(0, m.scrollHeight));
  const scrolled = await main.evaluate((m) => m.scrollTop);
  assert.ok(scrolled > 0, 'twenty cards scroll');
  await page.getByTestId('integration-card').last().getByRole('button', { name: 'Excluir' }).click();
  const swal = page.locator('.swal2-popup');
  await swal.getByText('Excluir integração?').waitFor();
  assert.equal(await main.evaluate((m) => m.scrollTop), scrolled, 'the page under the confirmation keeps its place');
  assert.equal(await page.evaluate(() => document.documentElement.scrollHeight), await page.evaluate(() => innerHeight));
  await swal.getByRole('button', { name: 'Cancelar' }).click();
  await swal.waitFor({ state: 'detached' });
  assert.equal(await main.evaluate((m) => m.scrollTop), scrolled);
  assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
});

test('integrations: with 20 integrations the first card shows before the slowest answer arrives', async () => {
  const list = (await apiCall('GET', '/integrations')).json;
  assert.equal(list.length, 20);
  const first = list[0].id;
  const slow = list.at(-1).id;
  // The last integration's worker answers 6 s late; every other answer is on time.
  let released = false;
  await page.route(`**/api/v1/integrations/${slow}/worker`, async (route) => {
    await sleep(6000);
    released = true;
    await route.continue();
  });
  await page.goto(`${AGENT}/nada`);
  await page.goto(`${AGENT}/integrations`);
  await page.locator(`[data-testid="integration-card"][data-integration="${first}"] [data-testid="worker-line"]`).waitFor();
  const firstAt = await page.evaluate(() => performance.now());
  // Meanwhile the slow one keeps its place in the list, with its title; the
  // others do not wait for it.
  const waiting = page.locator(`[data-testid="integration-card-loading"][data-integration="${slow}"]`);
  assert.equal(await waiting.count(), 1);
  const text = await waiting.innerText();
  assert.ok(text.includes(list.at(-1).description || list.at(-1).name) && text.includes('Carregando…'), text);
  await page.getByTestId('integration-card').nth(18).waitFor();
  if (!released) {
    assert.equal(await waiting.count(), 1);
    await shot(page, 'integrations-twenty-one-slow');
  }
  await page.locator(`[data-testid="integration-card"][data-integration="${slow}"] [data-testid="worker-line"]`).waitFor();
  const slowEnd = await page.evaluate(
    (id) => performance.getEntriesByType('resource').find((e) => e.name.includes(`/integrations/${id}/worker`))?.responseEnd,
    slow,
  );
  report(`integrations page: first card at ${firstAt.toFixed(0)} ms, the slowest answer at ${slowEnd?.toFixed(0)} ms`);
  assert.ok(slowEnd !== undefined && firstAt < slowEnd, `first card at ${firstAt} ms, slowest answer at ${slowEnd} ms`);
  await page.unroute(`**/api/v1/integrations/${slow}/worker`);
});
