// Times as the operation pages show them, in the browser's local time. A text
// that does not read as a time is shown as it came.

const ZONELESS = /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)$/;

// Milliseconds since the epoch, or NaN. Zone-less texts ("2026-03-01 14:05:09")
// are read as UTC when `zoneLessUTC` (the queue's column default writes UTC),
// else as local time.
export function readTime(text: string, zoneLessUTC = false): number {
  const m = ZONELESS.exec(text.trim());
  if (m && zoneLessUTC) return Date.parse(`${m[1]}T${m[2]}Z`);
  if (m) return Date.parse(`${m[1]}T${m[2]}`);
  return Date.parse(text);
}

// Date and time in Brazilian format; `empty` for a missing text.
export function formatStamp(v: unknown, opts: { empty?: string; zoneLessUTC?: boolean } = {}): string {
  if (typeof v !== 'string' || !v.trim()) return opts.empty ?? '-';
  const t = readTime(v, opts.zoneLessUTC);
  return Number.isNaN(t) ? v : new Date(t).toLocaleString('pt-BR');
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

// HH:MM:SS.mmm in local time; the raw text when it does not read.
export function clockTime(v: unknown): string {
  if (typeof v !== 'string') return '';
  const t = Date.parse(v);
  if (Number.isNaN(t)) return v;
  const d = new Date(t);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

// A text cut to `n` characters (not UTF-16 halves) with "…" when longer.
export function cut(text: string, n: number): string {
  const chars = Array.from(text);
  return chars.length > n ? `${chars.slice(0, n).join('')}…` : text;
}
