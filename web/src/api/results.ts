// "Sincronizações": the inbound results (GET /sync-log) and the retry of one.
import { readListing, readResultRow, type Counts, type ResultRow } from '../lib/results';
import { api, p } from './client';

export type ListingQuery = Record<string, string | number>;

export async function listResults(query: ListingQuery): Promise<{ rows: ResultRow[]; counts: Counts }> {
  return readListing((await api.get('/sync-log', { params: query })).data, readResultRow);
}

// The central service offers the item to the worker again; the row leaves the history.
export async function retryResult(r: ResultRow): Promise<void> {
  await api.delete(p`/sync-log/${r.integration_id}/${r.entity_type}/${r.entity_id}`);
}
