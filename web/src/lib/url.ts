// Whether a download address from the central service may be offered as a link:
// https, or http to this machine's loopback. Anything else (javascript:, data:,
// file:, plain http to another host, an unreadable text) shows no link.
export function safeDownloadURL(raw: unknown): string | null {
  if (typeof raw !== 'string' || !raw.trim()) return null;
  let u: URL;
  try {
    u = new URL(raw.trim());
  } catch {
    return null;
  }
  if (u.protocol === 'https:') return u.href;
  if (u.protocol === 'http:' && isLoopback(u.hostname)) return u.href;
  return null;
}

function isLoopback(host: string): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost' || h === '[::1]' || h === '::1') return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}
