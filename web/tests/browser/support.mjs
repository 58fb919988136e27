// What every browser test shares: Debian's chromium driven by playwright-core,
// the agent's address from the test host (tests/support/browser_agent.h), and
// screenshots under the build folder.
import { mkdtempSync, rmSync, appendFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const AGENT = process.env.LIVANTO_AGENT_URL ?? 'http://127.0.0.1:5030';
const SHOTS = process.env.LIVANTO_SHOTS ?? tmpdir();

// A browser of its own with a fresh profile; close() removes the profile.
export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'livanto-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-quic',
    ],
    viewport: { width: 1366, height: 860 },
    locale: 'pt-BR',
    timezoneId: 'America/Sao_Paulo',
  });
  // The machine may be busy with the rest of the suite: be patient, not flaky.
  context.setDefaultTimeout(60_000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page that records what the console and the page itself reported as errors.
export async function openPage(context) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') page.errors.push(`console: ${m.text()}`);
  });
  return page;
}

export async function shot(page, name) {
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true, animations: 'disabled' });
}

// One line of figures for the report (the build folder's browser/report.txt).
export function report(line) {
  appendFileSync(join(SHOTS, 'report.txt'), `${new Date().toISOString()} ${line}\n`);
  console.log(line);
}

// Calls the agent's API from the test itself (not through the page).
export async function apiCall(method, path, body) {
  const r = await fetch(`${AGENT}/api/v1${path}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // not JSON
  }
  return { status: r.status, json, text };
}

// The toast with this text (sonner's list items).
export function toast(page, text) {
  return page.locator('[data-sonner-toast]', { hasText: text });
}

// True when nothing on the page is wider than the window (long texts wrap or are cut).
export async function fitsWidth(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

// Records the page's long tasks from its first load on; longTasksSince() reads them.
export async function watchLongTasks(page) {
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  });
}

export function longTasksSince(page, t0) {
  return page.evaluate((t) => window.__longTasks.filter((e) => e.start >= t), t0);
}

// What a narrow window does to the page's text: table cells, tiles and the rows
// of definition lists with a word (the first one above all) broken over lines or
// running out of its box, and any element in them whose text is cut (an
// ellipsis). An empty list when every cell is at least as wide as its words. Text in
// `code` (a file path, a key) may be longer than a phone is wide: it wraps
// anywhere by design and is not taken for a word.
export async function squeezedText(page, selector = 'td, th, [data-testid="tile"], dt, dd') {
  return page.evaluate((sel) => {
    const problems = [];
    const clips = (el) => getComputedStyle(el).overflowX !== 'visible';
    for (const cell of document.querySelectorAll(sel)) {
      if (!cell.getClientRects().length) continue;
      const where = cell.innerText.replace(/\s+/g, ' ').trim().slice(0, 60);
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const m = /\S+/.exec(node.data);
        if (!m || !node.parentElement.getClientRects().length || node.parentElement.closest('code')) continue;
        // Every box from the words' own up to the cell that would cut what runs out of it.
        const boxes = [];
        for (let el = node.parentElement; el && cell.contains(el); el = el.parentElement) if (el === cell || clips(el)) boxes.push(el.getBoundingClientRect());
        for (const w of node.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, w.index);
          range.setEnd(node, w.index + w[0].length);
          const rects = [...range.getClientRects()].filter((r) => r.width > 0);
          if (rects.length > 1) problems.push({ where, word: w[0], why: 'broken over lines' });
          else if (rects.some((r) => boxes.some((b) => r.left < b.left - 1 || r.right > b.right + 1)))
            problems.push({ where, word: w[0], why: 'wider than its box' });
        }
      }
      for (const el of [cell, ...cell.querySelectorAll('*')]) {
        if (clips(el) && el.scrollWidth > el.clientWidth + 1) problems.push({ where, text: el.textContent.slice(0, 60), why: 'cut' });
      }
    }
    return problems;
  }, selector);
}

// The box of an element against the window: true when all of it is inside.
export async function insideWindow(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth + 0.5 && r.bottom <= window.innerHeight + 0.5;
  });
}

// The element that has the focus, as a person would name it: its label, its own
// name or its text; and the dialog (or menu) it is in.
export async function focused(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return { name: '', tag: 'BODY', dialog: null, menu: false };
    const labelled = (el) => {
      const by = el.getAttribute('aria-labelledby');
      return el.getAttribute('aria-label') || (by && document.getElementById(by)?.innerText.trim()) || '';
    };
    let name = a.getAttribute('aria-label') || '';
    if (!name && a.labels?.length) name = a.labels[0].innerText;
    if (!name) name = a.innerText || (a.tagName === 'INPUT' ? '' : a.value) || '';
    name = name.replace(/\s+/g, ' ').trim();
    const d = a.closest('[role="dialog"]');
    const card = a.closest('[data-integration]')?.dataset.integration ?? null;
    return { name, tag: a.tagName, dialog: d ? labelled(d) : null, menu: !!a.closest('[role="menu"]'), card };
  });
}

// Presses Tab (or Shift+Tab) until the focused element's name is `name` (or
// matches it), the way a keyboard user gets to a control.
// With `card`, only a control inside that integration's card counts.
export async function tabTo(page, name, { back = false, max = 150, card } = {}) {
  const hit = (f) => (name instanceof RegExp ? name.test(f.name) : f.name === name) && (card === undefined || f.card === card);
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    if (hit(await focused(page))) return;
  }
  throw new Error(`Tab never reached ${name}; the focus is on ${JSON.stringify(await focused(page))}`);
}
