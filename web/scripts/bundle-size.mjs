// Prints the gzip sizes of what the first load fetches (the script and style
// sheet named by dist/index.html) and fails when they pass their budgets.
import { readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join } from 'node:path';

const dist = new URL('../dist/', import.meta.url).pathname;
const BUDGET = { js: 250 * 1024, css: 30 * 1024 };

const html = readFileSync(join(dist, 'index.html'), 'utf8');
const refs = {
  js: [...html.matchAll(/<script[^>]*type="module"[^>]*src="\/([^"]+)"/g)].map((m) => m[1]),
  css: [...html.matchAll(/<link[^>]*rel="stylesheet"[^>]*href="\/([^"]+)"/g)].map((m) => m[1]),
};

let over = false;
for (const kind of ['js', 'css']) {
  let raw = 0;
  let gz = 0;
  for (const f of refs[kind]) {
    const bytes = readFileSync(join(dist, f));
    raw += bytes.length;
    gz += gzipSync(bytes, { level: 9 }).length;
  }
  const kb = (n) => (n / 1024).toFixed(1);
  console.log(`first load ${kind}: ${kb(gz)} KB gzip (${kb(raw)} KB raw; budget ${kb(BUDGET[kind])} KB)`);
  if (gz > BUDGET[kind]) over = true;
}
if (over) {
  console.error('bundle-size: over budget');
  process.exit(1);
}
