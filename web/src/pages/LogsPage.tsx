// "Logs em tempo real": the agent's log stream while the tab is visible, held in
// a buffer of the last 2000 lines, with level, search, topics, pause, auto-scroll
// and clear. Lines that arrive together are shown together, once a frame, and
// only the lines in view are rendered (a storm of lines costs the few in view).
import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { Eraser, Pause, Play, Search } from 'lucide-react';
import { PageHeader } from '../components/PageHeader';
import { WindowedList } from '../components/WindowedList';
import {
  appendEntries,
  emptyText,
  historyBuffer,
  LEVELS,
  levelTone,
  MAX_LINES,
  parseData,
  readEntry,
  STATE_LABEL,
  TOPICS,
  visibleLines,
  type LogEntry,
  type StreamState,
} from '../lib/logstream';
import { logStreamAddress, streamRefusedForToken } from '../api/logs';
import { TOKEN_REFUSED_TEXT } from '../lib/token';
import { countWord, formatCount } from '../lib/format';
import { clockTime } from '../lib/times';
import { useLocalToken } from '../services/hooks';

const LEVEL_CLASS = { red: 'text-red-400', amber: 'text-amber-300', gray: 'text-gray-400', sky: 'text-sky-300' };

const DOT: Record<StreamState, string> = {
  open: 'bg-green-500 animate-pulse',
  connecting: 'bg-amber-400',
  reconnecting: 'bg-red-500',
  hidden: 'bg-gray-400',
  closed: 'bg-gray-400',
};

const Line = memo(function Line({ e }: { e: LogEntry }) {
  return (
    <div className="flex gap-3 px-3 py-0.5 hover:bg-white/5" data-testid="log-line" data-level={e.level}>
      <span className="shrink-0 tabular-nums text-gray-400">{clockTime(e.ts)}</span>
      <span className={`w-12 shrink-0 font-semibold ${LEVEL_CLASS[levelTone(e.level)]}`}>{e.level.toUpperCase()}</span>
      <span className="break-anywhere min-w-0 flex-1 whitespace-pre-wrap text-gray-100">{e.msg}</span>
    </div>
  );
});

const lineKey = (e: LogEntry) => e.seq;
const renderLine = (e: LogEntry) => <Line e={e} />;
// One line of text-xs at leading-5, with its padding.
const LINE_ESTIMATE = 24;

function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState === 'visible');
  useEffect(() => {
    const on = () => setVisible(document.visibilityState === 'visible');
    document.addEventListener('visibilitychange', on);
    return () => document.removeEventListener('visibilitychange', on);
  }, []);
  return visible;
}

export function LogsPage() {
  const [level, setLevel] = useState('');
  const [buffer, setBuffer] = useState<LogEntry[]>([]);
  const [state, setState] = useState<StreamState>('connecting');
  const [search, setSearch] = useState('');
  const [topics, setTopics] = useState<ReadonlySet<string>>(new Set());
  const [paused, setPaused] = useState(false);
  const [autoScroll, setAutoScroll] = useState(true);
  const visible = usePageVisible();
  const pausedRef = useRef(false);
  pausedRef.current = paused;
  // A new token (given in its dialog) opens the stream again with it.
  const { token } = useLocalToken();
  // The stream was refused for want of the token, and none was given.
  const [refused, setRefused] = useState(false);

  useEffect(() => {
    if (!visible) {
      setState('hidden');
      return;
    }
    setState('connecting');
    setRefused(false);
    let alive = true;
    const es = new EventSource(logStreamAddress(level, token));
    let pending: LogEntry[] = [];
    let frame = 0;
    const flush = () => {
      frame = 0;
      const added = pending;
      pending = [];
      setBuffer((b) => appendEntries(b, added));
    };
    es.onopen = () => setState('open');
    es.onerror = () => {
      if (es.readyState !== EventSource.CLOSED) {
        setState('reconnecting');
        return;
      }
      // Refused with an error status (the browser does not try again): the local
      // token may be missing. A request of the API client finds out, and asks for
      // it when so; the token that comes then opens the stream again.
      setState('closed');
      void streamRefusedForToken().then((r) => alive && setRefused(r));
    };
    es.addEventListener('history', (ev) => {
      const h = historyBuffer(parseData((ev as MessageEvent).data));
      if (!h) return;
      pending = [];
      if (frame) {
        cancelAnimationFrame(frame);
        frame = 0;
      }
      setState('open');
      setBuffer(h);
    });
    es.addEventListener('log', (ev) => {
      if (pausedRef.current) return;
      const e = readEntry(parseData((ev as MessageEvent).data));
      if (!e) return;
      pending.push(e);
      if (!frame) frame = requestAnimationFrame(flush);
    });
    return () => {
      alive = false;
      if (frame) cancelAnimationFrame(frame);
      es.close();
    };
  }, [level, visible, token]);

  const lines = useMemo(() => visibleLines(buffer, search, topics), [buffer, search, topics]);

  const toggleTopic = (id: string) =>
    setTopics((cur) => {
      const next = new Set(cur);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <div className="flex h-[calc(100vh-3rem)] min-h-[32rem] flex-col">
      <PageHeader
        title="Logs em tempo real"
        note={
          <>
            As últimas {formatCount(MAX_LINES)} linhas ficam em memória. Os erros também são gravados em <code className="font-mono">data/logs/sync-errors.log</code>{' '}
            (rotacionado a cada 10 MB, 5 arquivos).
          </>
        }
        actions={
          <div className="flex items-center gap-3 text-sm">
            <span className="inline-flex items-center gap-2 text-gray-700" data-testid="stream-state" data-state={state}>
              <span className={`h-2.5 w-2.5 rounded-full ${DOT[state]}`} />
              {STATE_LABEL[state]}
            </span>
            <span className="tabular-nums text-gray-500" data-testid="line-count">
              {countWord(lines.length, 'linha', 'linhas')}
            </span>
          </div>
        }
      />
      <div className="card mb-3 space-y-3 p-3">
        <div className="flex flex-wrap items-center gap-3">
          <label className="flex items-center gap-2 text-sm text-gray-700">
            Nível:
            <select className="input w-44" value={level} onChange={(e) => setLevel(e.target.value)} aria-label="Nível">
              {LEVELS.map(([v, l]) => (
                <option key={v} value={v}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          <div className="relative min-w-48 flex-1">
            <Search className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-gray-400" />
            <input className="input pl-9" placeholder="Buscar texto..." aria-label="Buscar texto" value={search} onChange={(e) => setSearch(e.target.value)} />
          </div>
          <button type="button" className="btn-secondary" onClick={() => setPaused((v) => !v)} aria-pressed={paused}>
            {paused ? <Play className="h-4 w-4" /> : <Pause className="h-4 w-4" />}
            {paused ? 'Retomar' : 'Pausar'}
          </button>
          <label className="flex items-center gap-2 text-sm text-gray-700">
            <input type="checkbox" className="h-4 w-4" checked={autoScroll} onChange={(e) => setAutoScroll(e.target.checked)} />
            Auto-scroll
          </label>
          <button type="button" className="btn-secondary" onClick={() => setBuffer([])}>
            <Eraser className="h-4 w-4" /> Limpar tela
          </button>
        </div>
        <div className="flex flex-wrap items-center gap-2 text-sm">
          <span className="text-gray-600">Tipo:</span>
          {TOPICS.map((t) => {
            const on = topics.has(t.id);
            return (
              <button
                key={t.id}
                type="button"
                aria-pressed={on}
                className={`rounded-full border px-3 py-0.5 text-xs font-medium ${on ? 'border-primary-600 bg-primary-600 text-white' : 'border-gray-300 text-gray-700 hover:border-primary-400'}`}
                onClick={() => toggleTopic(t.id)}
              >
                {t.label}
              </button>
            );
          })}
          {topics.size ? (
            <button type="button" className="text-xs text-primary-600 hover:underline" onClick={() => setTopics(new Set())}>
              limpar
            </button>
          ) : null}
        </div>
      </div>
      <WindowedList
        items={lines}
        keyOf={lineKey}
        renderItem={renderLine}
        estimate={LINE_ESTIMATE}
        stickToBottom={autoScroll}
        className="min-h-0 flex-1 overflow-y-auto rounded-xl bg-gray-950 py-2 font-mono text-xs leading-5"
        data-testid="log-list"
        role="log"
        empty={
          <p className="px-3 py-6 text-center text-gray-400" data-testid="log-empty">
            {refused ? TOKEN_REFUSED_TEXT : emptyText(state)}
          </p>
        }
      />
    </div>
  );
}
