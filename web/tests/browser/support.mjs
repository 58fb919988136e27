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

// Colour arithmetic for code that runs in the page: any CSS colour (oklch and the
// like) as RGBA through a canvas, one colour laid over another, and WCAG's
// contrast ratio of two opaque colours.
function colourKit() {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const rgba = (css) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = '#000';
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  const over = (top, under) => top.slice(0, 3).map((c, i) => c * top[3] + under[i] * (1 - top[3])).concat(1);
  const lum = ([r, g, b]) => {
    const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  return { rgba, over, ratio };
}
const COLOUR_KIT = `(${colourKit})()`;

// Text whose contrast with what lies behind it is under WCAG's minimum: 4.5:1,
// or 3:1 for large text (24 px, or 18.66 px bold). The colours are the computed
// ones, resolved through a canvas (oklch and the like), each text's background the
// composite of its ancestors' backgrounds; text over an image or a gradient, and
// the text of disabled controls (which WCAG leaves out), are passed over.
export async function lowContrast(page, root = 'body') {
  return page.evaluate(([sel, kit]) => {
    const { rgba, over, ratio } = (0, eval)(kit);
    // The background behind `el`: its ancestors' colours laid over white; null
    // when an image or a gradient is among them.
    const background = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.backgroundImage !== 'none') return null;
        const c = rgba(s.backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      return layers.reverse().reduce((under, top) => over(top, under), [255, 255, 255, 1]);
    };
    const out = [];
    const seen = new Set();
    const walker = document.createTreeWalker(document.querySelector(sel), NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!n.data.trim() || seen.has(el) || !el.getClientRects().length) continue;
      seen.add(el);
      const s = getComputedStyle(el);
      if (s.visibility !== 'visible' || el.closest(':disabled, [aria-disabled="true"], .sr-only')) continue;
      let opacity = 1;
      for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      if (opacity < 0.1) continue;
      const bg = background(el);
      if (!bg) continue;
      const fg = rgba(s.color);
      fg[3] *= opacity;
      const size = parseFloat(s.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
      const r = ratio(over(fg, bg), bg);
      if (r < (large ? 3 : 4.5) - 0.005)
        out.push({ text: n.data.trim().slice(0, 40), ratio: Number(r.toFixed(2)), color: s.color, size, where: el.className.toString().slice(0, 80) });
    }
    return out;
  }, [root, COLOUR_KIT]);
}

// The outline of the focused element: its style and width, and its contrast
// with the element's own background (laid over white) and with white.
export async function focusRing(page) {
  return page.evaluate((kit) => {
    const { rgba, over, ratio } = (0, eval)(kit);
    const s = getComputedStyle(document.activeElement);
    const white = [255, 255, 255, 1];
    const outline = over(rgba(s.outlineColor), white);
    const tint = over(rgba(s.backgroundColor), white);
    const r = (x) => Number(x.toFixed(2));
    return { style: s.outlineStyle, width: parseFloat(s.outlineWidth), onTint: r(ratio(outline, tint)), onWhite: r(ratio(outline, white)) };
  }, COLOUR_KIT);
}

// Headings that skip a level on the way down (an h1 followed by an h3), in
// document order, and whether the page starts with its h1.
export async function headingSkips(page) {
  return page.evaluate(() => {
    const hs = [...document.querySelectorAll('h1, h2, h3, h4, h5, h6')].filter((h) => h.getClientRects().length);
    const out = [];
    let last = 0;
    for (const h of hs) {
      const level = Number(h.tagName[1]);
      if (level > last + 1) out.push(`${h.tagName} "${h.innerText.trim().slice(0, 40)}" after h${last}`);
      last = level;
    }
    return out;
  });
}
