// Names have no input field in the forms: they follow the data they describe.

// Accents dropped, lower case, every run of other characters than a-z and 0-9 turned
// into one "_", and no "_" at either end.
export function slug(text: string): string {
  return text
    .normalize('NFD')
    .replace(/\p{M}+/gu, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '_')
    .replace(/^_+|_+$/g, '')
    .replace(/_{2,}/g, '_');
}

export interface ConnectionNameFields {
  type?: string;
  host?: string;
  port?: number | string | null;
  api_url?: string;
}

function usualPort(type: string): number {
  return type === 'postgres' ? 5432 : 3306;
}

function hostOf(url: string): string {
  if (!url.trim()) return '';
  try {
    return new URL(url.trim()).hostname;
  } catch {
    return '';
  }
}

// "api" connections are named after the host of their URL; database connections
// after their type, host and (when unusual) port. Empty when the fields that feed
// the name are empty.
export function deriveConnectionName(c: ConnectionNameFields): string {
  const type = (c.type ?? '').trim() || 'mysql';
  if (type === 'api') {
    const host = hostOf(c.api_url ?? '');
    return host ? slug(`api ${host}`) : '';
  }
  const host = (c.host ?? '').trim();
  if (!host) return '';
  const port = Number(c.port);
  const withPort = Number.isFinite(port) && port > 0 && port !== usualPort(type);
  return slug(withPort ? `${type} ${host} ${port}` : `${type} ${host}`);
}

// An integration is named after its connection and its database (both needed).
export function deriveIntegrationName(connectionName: string | undefined, database: string | undefined): string {
  const conn = slug(connectionName ?? '');
  const db = (database ?? '').trim();
  if (!conn || !db) return '';
  return slug(`${conn} ${db}`);
}
