// The polled listings of the results and queue pages: asked at once, every 15 s
// and on demand; a filter change asks again and restarts the 15 s. Only the
// answer to the newest request fills the table, and a failed load keeps the
// rows shown.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { errorText } from '../lib/errors';
import { LatestRequest } from '../lib/latest';
import { readIntegrations, type Integration } from '../lib/integrations';
import { readListing, type Counts } from '../lib/results';
import { notify } from './notify';

export const REFRESH_MS = 15_000;

export function usePolledListing<T>(
  path: string,
  params: Record<string, string | number>,
  readRow: (r: Record<string, unknown>) => T,
  failureText: string,
) {
  const [rows, setRows] = useState<T[]>([]);
  const [counts, setCounts] = useState<Counts>({ by_status: {}, by_entity_type: {} });
  const [loading, setLoading] = useState(true);
  const [answeredAt, setAnsweredAt] = useState(0);
  const latest = useRef(new LatestRequest());
  const key = JSON.stringify(params);
  const readRef = useRef(readRow);
  readRef.current = readRow;

  const load = useCallback(async () => {
    const ticket = latest.current.take();
    setLoading(true);
    try {
      const query: Record<string, string | number> = {};
      for (const [k, v] of Object.entries(JSON.parse(key) as Record<string, string | number>)) if (v !== '') query[k] = v;
      const r = await api.get(path, { params: query });
      if (!latest.current.isLatest(ticket)) return;
      const l = readListing(r.data, readRef.current);
      setRows(l.rows);
      setCounts(l.counts);
      setAnsweredAt(performance.now());
    } catch (e) {
      if (latest.current.isLatest(ticket)) notify.error(errorText(e, failureText));
    } finally {
      if (latest.current.isLatest(ticket)) setLoading(false);
    }
  }, [path, key, failureText]);

  useEffect(() => {
    void load();
    const h = window.setInterval(() => void load(), REFRESH_MS);
    const l = latest.current;
    return () => {
      window.clearInterval(h);
      l.cancel();
    };
  }, [load]);

  return { rows, counts, loading, answeredAt, refresh: load };
}

// The integration choices of a filter: asked once; a failure leaves only "all".
export function useIntegrationChoices(): Integration[] {
  const [list, setList] = useState<Integration[]>([]);
  useEffect(() => {
    let alive = true;
    api
      .get('/integrations')
      .then((r) => alive && setList(readIntegrations(r.data)))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);
  return list;
}
