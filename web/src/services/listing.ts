// The polled listings of the results and queue pages: asked at once, every 15 s
// and on demand; a filter change asks again and restarts the 15 s. Only the
// answer to the newest request fills the table, and a failed load keeps the
// rows shown.
import { useCallback, useEffect, useRef, useState } from 'react';
import { listIntegrations } from '../api/integrations';
import type { ListingQuery } from '../api/results';
import { errorText } from '../lib/errors';
import { LatestRequest } from '../lib/latest';
import type { Integration } from '../lib/integrations';
import type { Counts } from '../lib/results';
import { notify } from './notify';

export const REFRESH_MS = 15_000;

export function usePolledListing<T>(
  fetchPage: (query: ListingQuery) => Promise<{ rows: T[]; counts: Counts }>,
  params: ListingQuery,
  failureText: string,
) {
  const [rows, setRows] = useState<T[]>([]);
  const [counts, setCounts] = useState<Counts>({ by_status: {}, by_entity_type: {} });
  const [loading, setLoading] = useState(true);
  const [answeredAt, setAnsweredAt] = useState(0);
  // The last load's failure text, until a load succeeds.
  const [failure, setFailure] = useState<string | null>(null);
  const latest = useRef(new LatestRequest());
  const key = JSON.stringify(params);
  const fetchRef = useRef(fetchPage);
  fetchRef.current = fetchPage;

  const load = useCallback(async () => {
    const ticket = latest.current.take();
    setLoading(true);
    try {
      const query: ListingQuery = {};
      for (const [k, v] of Object.entries(JSON.parse(key) as ListingQuery)) if (v !== '') query[k] = v;
      const l = await fetchRef.current(query);
      if (!latest.current.isLatest(ticket)) return;
      setRows(l.rows);
      setCounts(l.counts);
      setAnsweredAt(performance.now());
      setFailure(null);
    } catch (e) {
      if (!latest.current.isLatest(ticket)) return;
      const text = errorText(e, failureText);
      notify.error(text);
      setFailure(text);
    } finally {
      if (latest.current.isLatest(ticket)) setLoading(false);
    }
  }, [key, failureText]);

  useEffect(() => {
    void load();
    const h = window.setInterval(() => void load(), REFRESH_MS);
    const l = latest.current;
    return () => {
      window.clearInterval(h);
      l.cancel();
    };
  }, [load]);

  return { rows, counts, loading, failure, answeredAt, refresh: load };
}

// The integration choices of a filter: asked once; a failure leaves only "all".
export function useIntegrationChoices(): Integration[] {
  const [list, setList] = useState<Integration[]>([]);
  useEffect(() => {
    let alive = true;
    listIntegrations()
      .then((l) => alive && setList(l))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);
  return list;
}
