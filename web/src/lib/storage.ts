// The browser storage of the origin. Unreadable content reads as empty and failed
// writes are ignored: a full or blocked storage must never break a page.

export const TRIGGER_REPORTS_KEY = 'merivo_sync_triggers_reports_integration';
export const AUTOUPDATE_DISMISSED_KEY = 'livanto-autoupdate-dismissed';
// Left behind by older dashboards; the reset removes them.
export const LEGACY_KEYS = ['merivo_sync_worker', 'merivo_sync_install_token', 'jwt_token'] as const;

function store(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readText(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // ignored: storage full or blocked
  }
}

export function removeKey(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // ignored
  }
}

// A stored JSON object; anything else (missing, unreadable, a list, a scalar) is {}.
export function readObject<T>(key: string): Record<string, T> {
  const text = readText(key);
  if (!text) return {};
  try {
    const v: unknown = JSON.parse(text);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, T>) : {};
  } catch {
    return {};
  }
}

export function writeObject(key: string, value: unknown): void {
  writeText(key, JSON.stringify(value));
}
