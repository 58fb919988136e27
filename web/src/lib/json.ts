// Answers read safely: a list or an object as the page expects it, whatever the
// agent (or a proxy before it) sent.

// A list answer as an array: the upload log and a few other routes answer null
// when there is nothing to list, and a page must show that as empty.
export function asList<T>(data: unknown): T[] {
  return Array.isArray(data) ? (data as T[]) : [];
}

// An object answer as an object (null, a list or a scalar read as empty).
export function asRecord(data: unknown): Record<string, unknown> {
  return data !== null && typeof data === 'object' && !Array.isArray(data) ? (data as Record<string, unknown>) : {};
}
