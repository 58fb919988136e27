// "Norvix → API": the local outbound queue (GET /inbound-sync) and one row of it
// with its payload.
import { readQueueDetail, readQueueRow, type QueueRow } from '../lib/queue';
import { readListing, type Counts } from '../lib/results';
import type { ListingQuery } from './results';
import { api, p } from './client';

export async function listQueue(query: ListingQuery): Promise<{ rows: QueueRow[]; counts: Counts }> {
  return readListing((await api.get('/inbound-sync', { params: query })).data, readQueueRow);
}

export async function fetchQueueRow(id: number): Promise<QueueRow> {
  return readQueueDetail((await api.get(p`/inbound-sync/${id}`)).data);
}
