// The ERP connections: list, create, change, delete and test them.
import { readConnections, type Connection } from '../lib/connections';
import { asRecord } from '../lib/json';
import { api, p } from './client';

// A connectivity test's answer: whether the ERP answered, and what it said.
export interface TestOutcome {
  success: boolean;
  message: string;
}

function readOutcome(data: unknown): TestOutcome {
  const r = asRecord(data);
  return { success: r.success === true, message: typeof r.message === 'string' ? r.message : '' };
}

export async function listConnections(): Promise<Connection[]> {
  return readConnections((await api.get('/connections')).data);
}

// The new connection's id ("" when the answer had none).
export async function createConnection(body: unknown): Promise<string> {
  const created = asRecord((await api.post('/connections', body)).data);
  return typeof created.id === 'string' ? created.id : '';
}

export async function updateConnection(id: string, body: unknown): Promise<void> {
  await api.put(p`/connections/${id}`, body);
}

export async function deleteConnection(id: string): Promise<void> {
  await api.delete(p`/connections/${id}`);
}

// A stored connection's test (it also updates the stored status).
export async function testStoredConnection(id: string): Promise<TestOutcome> {
  return readOutcome((await api.post(p`/connections/${id}/test`)).data);
}

// The test of connection data that is not stored yet.
export async function testConnectionData(body: unknown): Promise<TestOutcome> {
  return readOutcome((await api.post('/connections/test', body)).data);
}
