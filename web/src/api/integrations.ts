// The integrations: list, create, change and delete them; enrol their worker;
// activate, deactivate and resync them; their statistics, entity re-reads, upload
// log, runs and ERP trigger installation.
import {
  readIntegrations,
  readLogEntries,
  readRuns,
  readStats,
  readWorker,
  type Integration,
  type IntegrationBody,
  type IntegrationStats,
  type RunSummary,
  type SyncLogEntry,
  type WorkerInfo,
} from '../lib/integrations';
import { asRecord } from '../lib/json';
import { readReport, type TriggerReport } from '../lib/triggers';
import { api, p } from './client';

export async function listIntegrations(): Promise<Integration[]> {
  return readIntegrations((await api.get('/integrations')).data);
}

// The new integration's id ("" when the answer had none).
export async function createIntegration(body: IntegrationBody): Promise<string> {
  const created = asRecord((await api.post('/integrations', body)).data);
  return typeof created.id === 'string' ? created.id : '';
}

export async function updateIntegration(id: string, body: IntegrationBody): Promise<void> {
  await api.put(p`/integrations/${id}`, body);
}

export async function deleteIntegration(id: string): Promise<void> {
  await api.delete(p`/integrations/${id}`);
}

export async function registerWorker(id: string, body: { install_token: string; worker_name: string; central_api_url: string }): Promise<void> {
  await api.post(p`/integrations/${id}/register-worker`, body);
}

export async function fetchWorker(id: string): Promise<WorkerInfo> {
  return readWorker((await api.get(p`/integrations/${id}/worker`)).data);
}

// The newest `limit` runs, newest first.
export async function listRuns(id: string, limit: number): Promise<RunSummary[]> {
  return readRuns((await api.get(p`/integrations/${id}/runs`, { params: { limit } })).data);
}

// The log rows of one run.
export async function fetchRunLog(syncId: string): Promise<SyncLogEntry[]> {
  return readLogEntries((await api.get(p`/sync/runs/${syncId}`, { params: { limit: 500 } })).data);
}

// The newest 100 upload-log rows, of one level when `level` is set.
export async function fetchUploadLog(id: string, level: string): Promise<SyncLogEntry[]> {
  const params: Record<string, string | number> = { limit: 100 };
  if (level) params.level = level;
  return readLogEntries((await api.get(p`/integrations/${id}/logs`, { params })).data);
}

export async function activateIntegration(id: string, initialLoad: boolean): Promise<void> {
  await api.post(p`/integrations/${id}/activate`, { trigger_initial_load: initialLoad });
}

export async function deactivateIntegration(id: string): Promise<void> {
  await api.post(p`/integrations/${id}/deactivate`);
}

// The full resync (also the redo of a failed initial load).
export async function resyncIntegration(id: string): Promise<void> {
  await api.post(p`/integrations/${id}/sync`);
}

export async function fetchStats(id: string): Promise<IntegrationStats> {
  return readStats((await api.get(p`/integrations/${id}/stats`)).data);
}

// A forced re-read of one entity type: the route's message and how many rows it queued.
export async function rereadEntity(id: string, entityType: string): Promise<{ message: string; queued: number }> {
  const r = asRecord((await api.post(p`/integrations/${id}/sync-entity`, { entity_type: entityType, force: true })).data);
  return {
    message: typeof r.message === 'string' ? r.message : '',
    queued: typeof r.queued_count === 'number' && Number.isFinite(r.queued_count) ? r.queued_count : 0,
  };
}

export async function installTriggers(id: string): Promise<{ report: TriggerReport; multi_company: boolean }> {
  const r = asRecord((await api.post(p`/integrations/${id}/install-triggers`)).data);
  return { report: readReport(r.report), multi_company: r.multi_company === true };
}
