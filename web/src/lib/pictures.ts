// The picture uploads' counts as GET /image-uploads/stats answers them.
import { asRecord } from './json';

export interface PictureStats {
  pending: number;
  retrying: number;
  done: number;
  stopped: number;
}

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// null for an answer without figures (an empty object, null, a list).
export function readPictureStats(data: unknown): PictureStats | null {
  const r = asRecord(data);
  if (Object.keys(r).length === 0) return null;
  return { pending: count(r.pending), retrying: count(r.retrying), done: count(r.done), stopped: count(r.stopped) };
}
