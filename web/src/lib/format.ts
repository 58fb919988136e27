// Display formats of the Brazilian Portuguese dashboard.

const brl = new Intl.NumberFormat('pt-BR', { style: 'currency', currency: 'BRL' });
const counts = new Intl.NumberFormat('pt-BR');

// A count with the Portuguese thousands separator: 1.000.120.
export function formatCount(n: number): string {
  return counts.format(n);
}

// An amount in reais; "—" when it is not a number.
export function formatBRL(v: unknown): string {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? brl.format(n) : '—';
}

// A date (dd/mm/aaaa) in local time; the text itself when it is not a time.
export function formatDate(v: unknown): string {
  if (typeof v !== 'string' || !v) return '—';
  const t = Date.parse(v);
  return Number.isNaN(t) ? v : new Date(t).toLocaleDateString('pt-BR');
}

// A count with its word: the singular for exactly one, else the plural
// ("1 erro", "3 avisos", "2.000 linhas").
export function countWord(n: number, one: string, many: string): string {
  return `${formatCount(n)} ${n === 1 ? one : many}`;
}

// "1 registro", "12 registros": the count most pages print.
export function recordsWord(n: number): string {
  return countWord(n, 'registro', 'registros');
}
