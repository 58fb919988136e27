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
