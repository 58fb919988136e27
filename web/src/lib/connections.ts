// The connection list as the routes answer it, and the connection form: its
// defaults, its checks before saving and the body it sends.
import { asList } from './json';
import { deriveConnectionName } from './names';

export interface Connection {
  id: string;
  name: string;
  type: string;
  host?: string;
  port?: number;
  database?: string;
  username?: string;
  api_url?: string;
  status?: string;
  last_sync?: string;
  norvix_image_path?: string;
  norvix_image_url?: string;
  created_at?: string;
  updated_at?: string;
}

// The answer of GET /connections: its entries that are objects with an id (a null
// answer reads as empty).
export function readConnections(data: unknown): Connection[] {
  return asList<Connection>(data).filter((c) => c !== null && typeof c === 'object' && typeof c.id === 'string');
}

export const DEFAULT_IMAGE_PATH = 'C:\\Quarn\\Norvix20\\Server';

export interface ConnectionForm {
  name: string;
  type: string;
  host: string;
  port: string; // as typed; a number once saved
  database: string;
  username: string;
  password: string;
  api_url: string;
  api_key: string;
  norvix_image_path: string;
  norvix_image_url: string;
}

export function newConnectionForm(): ConnectionForm {
  return {
    name: '',
    type: 'mysql',
    host: '127.0.0.1',
    port: '3306',
    database: '',
    username: '',
    password: '',
    api_url: '',
    api_key: '',
    norvix_image_path: DEFAULT_IMAGE_PATH,
    norvix_image_url: '',
  };
}

// The form of an existing connection, from its list entry; the secrets start empty
// and, left empty, keep the stored values.
export function editConnectionForm(c: Connection): ConnectionForm {
  const s = (v: unknown) => (typeof v === 'string' ? v : '');
  return {
    name: s(c.name),
    type: s(c.type) || 'mysql',
    host: s(c.host),
    port: typeof c.port === 'number' && c.port > 0 ? String(c.port) : '',
    database: s(c.database),
    username: s(c.username),
    password: '',
    api_url: s(c.api_url),
    api_key: '',
    norvix_image_path: s(c.norvix_image_path),
    norvix_image_url: s(c.norvix_image_url),
  };
}

// A field that feeds the name changed: a non-empty derived name replaces the current one.
export function withDerivedName(f: ConnectionForm): ConnectionForm {
  const name = deriveConnectionName({ type: f.type, host: f.host, port: f.port, api_url: f.api_url });
  return name ? { ...f, name } : f;
}

// What the routes take: the form's fields, the port as a number.
export type ConnectionBody = Omit<ConnectionForm, 'port'> & { port: number };

// The checks of "Salvar"/"Criar": the body to send, or the text that stops it.
export function prepareConnection(f: ConnectionForm): { body: ConnectionBody } | { error: string } {
  const t = (v: string) => v.trim();
  const body: ConnectionBody = {
    name: t(f.name),
    type: f.type || 'mysql',
    host: t(f.host),
    port: Number.parseInt(t(f.port), 10) || 0,
    database: t(f.database),
    username: t(f.username),
    password: f.password,
    api_url: t(f.api_url),
    api_key: t(f.api_key),
    norvix_image_path: t(f.norvix_image_path),
    norvix_image_url: t(f.norvix_image_url),
  };
  if (body.type !== 'api' && !body.host) return { error: 'Host é obrigatório' };
  if (body.type === 'api' && !body.api_url) return { error: 'URL da API é obrigatória' };
  if (!body.name) body.name = deriveConnectionName(body);
  if (!body.name) return { error: 'Nome é obrigatório (preencha host/URL para auto-derivar)' };
  return { body };
}

const TYPE_LABELS: Record<string, string> = { mysql: 'MySQL', postgres: 'PostgreSQL', api: 'API REST' };

export function typeLabel(type: string | undefined): string {
  const t = type ?? '';
  return TYPE_LABELS[t] ?? t;
}

export function statusBadge(status: string | undefined): { label: string; tone: 'green' | 'red' | 'gray' } {
  if (status === 'active') return { label: 'Ativo', tone: 'green' };
  if (status === 'error') return { label: 'Erro', tone: 'red' };
  return { label: 'Inativo', tone: 'gray' };
}
