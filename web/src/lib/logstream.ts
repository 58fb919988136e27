// "Logs em tempo real": the entries of the agent's log stream, the held buffer,
// the level choices and the topic chips.

export interface LogEntry {
  ts: string;
  level: string;
  msg: string;
  seq: number; // arrival number, a stable key for the display
}

export const MAX_LINES = 2000;

export const LEVELS: ReadonlyArray<readonly [string, string]> = [
  ['', 'Todos'],
  ['error', 'Erros'],
  ['error,warn', 'Erros + avisos'],
  ['info,warn,error', 'Sem debug'],
  ['debug', 'Só debug'],
];

export function streamURL(level: string): string {
  return level ? `/api/v1/logs/stream?level=${encodeURIComponent(level)}` : '/api/v1/logs/stream';
}

let seq = 0;

// One entry of the stream; null for anything unreadable.
export function readEntry(v: unknown): LogEntry | null {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.msg !== 'string') return null;
  return {
    ts: typeof r.ts === 'string' ? r.ts : '',
    level: typeof r.level === 'string' ? r.level : '',
    msg: r.msg,
    seq: ++seq,
  };
}

// Parses an event's data; null when it is not JSON.
export function parseData(data: unknown): unknown {
  if (typeof data !== 'string') return null;
  try {
    return JSON.parse(data);
  } catch {
    return null;
  }
}

// A "history" event: its last MAX_LINES readable entries replace the buffer; a
// value that is not a list is ignored (null).
export function historyBuffer(v: unknown): LogEntry[] | null {
  if (!Array.isArray(v)) return null;
  const out: LogEntry[] = [];
  for (const e of v.slice(-MAX_LINES)) {
    const entry = readEntry(e);
    if (entry) out.push(entry);
  }
  return out;
}

// New entries appended, the oldest dropped beyond MAX_LINES.
export function appendEntries(buf: LogEntry[], added: LogEntry[]): LogEntry[] {
  if (added.length === 0) return buf;
  const all = buf.concat(added);
  return all.length > MAX_LINES ? all.slice(all.length - MAX_LINES) : all;
}

// A word start is a place not preceded by a letter, a digit or "_".
const WS = '(?<![\\p{L}\\p{N}_])';
const WE = '(?![\\p{L}\\p{N}_])';
const re = (src: string) => new RegExp(src, 'u');

export const TOPICS: ReadonlyArray<{ id: string; label: string; pattern: RegExp }> = [
  { id: 'products', label: 'Produtos', pattern: re(`${WS}(?:product|produto)`) },
  { id: 'images', label: 'Imagens', pattern: re(`${WS}(?:image|imagem)|imagesource`) },
  { id: 'promotions', label: 'Promoções', pattern: re(`${WS}promo|promotion`) },
  { id: 'stock', label: 'Estoque', pattern: re(`${WS}stock|estoque`) },
  { id: 'clients', label: 'Clientes', pattern: re(`${WS}(?:client|customer|cliente)`) },
  { id: 'permissions', label: 'Permissões', pattern: re('permission|mobile_user_group|grupo_usuario') },
  { id: 'orders', label: 'Vendas', pattern: re(`${WS}(?:order|venta|venda)|orcamento|sales|${WS}nf${WE}`) },
  { id: 'payments', label: 'Pagamentos', pattern: re(`payment|plano|${WS}(?:title|titulo)`) },
  { id: 'cities', label: 'Cidades', pattern: re(`${WS}(?:city|cities)|cidade`) },
];

const TOPIC_BY_ID = new Map(TOPICS.map((t) => [t.id, t.pattern]));

export function matchesTopic(msg: string, topic: string): boolean {
  return TOPIC_BY_ID.get(topic)?.test(msg.toLowerCase()) ?? false;
}

// The displayed lines: those containing the search text (any case) and matching
// at least one chosen topic (when any is chosen).
export function visibleLines(buf: LogEntry[], search: string, topics: ReadonlySet<string>): LogEntry[] {
  const needle = search.toLowerCase();
  const patterns = [...topics].map((t) => TOPIC_BY_ID.get(t)).filter((p): p is RegExp => !!p);
  if (!needle && patterns.length === 0) return buf;
  return buf.filter((e) => {
    const low = e.msg.toLowerCase();
    if (needle && !low.includes(needle)) return false;
    return patterns.length === 0 || patterns.some((p) => p.test(low));
  });
}

export function levelTone(level: string): 'red' | 'amber' | 'gray' | 'sky' {
  const l = level.toLowerCase();
  if (l === 'error') return 'red';
  if (l === 'warn' || l === 'warning') return 'amber';
  if (l === 'debug') return 'gray';
  return 'sky';
}

export type StreamState = 'connecting' | 'open' | 'reconnecting' | 'hidden' | 'closed';

export const STATE_LABEL: Record<StreamState, string> = {
  connecting: 'Conectando...',
  open: 'Conectado',
  reconnecting: 'Reconectando...',
  hidden: 'Aba escondida — pausado',
  closed: 'Desconectado',
};

// What the list says while it shows no line. The page is being looked at in every
// state but "hidden": those texts say what happens next, not where to go.
export function emptyText(state: StreamState): string {
  if (state === 'connecting' || state === 'open') return 'Aguardando logs...';
  if (state === 'hidden') return 'Streaming pausado (aba não está visível).';
  if (state === 'reconnecting') return 'Sem conexão com o serviço — tentando reconectar...';
  return 'Sem conexão com o serviço. Recarregue a página para tentar de novo.';
}
