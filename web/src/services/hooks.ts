// React glue for the shell's services: timed polls, the health answer and the run
// tracker. Timers run only while their view is mounted.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { sharedHealth } from '../api/health';
import type { Health } from '../lib/health';
import { localToken } from '../lib/token';
import { RUN_EVENTS, RunTracker, type TrackerState } from '../lib/tracker';
import { sharedSocket } from './socket';

// Runs `fn` at once and then every `ms`, while mounted.
export function useInterval(fn: () => void, ms: number): void {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    ref.current();
    const h = window.setInterval(() => ref.current(), ms);
    return () => window.clearInterval(h);
  }, [ms]);
}

export interface HealthPoll {
  health: Health | null; // the last answer (kept across failed asks)
  failed: boolean; // the last ask failed
  loaded: boolean; // some ask has ended
}

const onHealth = (notify: () => void) => sharedHealth.subscribe(notify);
const healthNow = () => sharedHealth.state();

// The shared health answer, asked at once (unless a view that started with this
// one asked already) and every `ms` while mounted. A failed ask keeps the last
// answer and sets `failed`; the caller decides what a failure shows.
export function useHealthPoll(ms: number): HealthPoll {
  useEffect(() => sharedHealth.start(ms), [ms]);
  const s = useSyncExternalStore(onHealth, healthNow);
  return { health: s.value, failed: s.failed, loaded: s.loaded };
}

// A run tracker of this view, fed by the shared WebSocket client; its handlers and
// timers go when the view goes. Renders at most once a frame however fast events come.
export function useRunTracker(): { tracker: RunTracker; state: TrackerState } {
  const [tracker] = useState(() => new RunTracker());
  useEffect(() => {
    const socket = sharedSocket();
    const offs = RUN_EVENTS.map((type) => socket.on(type, (payload) => tracker.handle(type, payload)));
    return () => {
      offs.forEach((off) => off());
      tracker.dispose();
    };
  }, [tracker]);
  const subscribe = useCallback(
    (notify: () => void) => {
      let frame = 0;
      const un = tracker.subscribe(() => {
        if (frame) return;
        frame = window.requestAnimationFrame(() => {
          frame = 0;
          notify();
        });
      });
      return () => {
        un();
        if (frame) window.cancelAnimationFrame(frame);
      };
    },
    [tracker],
  );
  const state = useSyncExternalStore(subscribe, () => tracker.state());
  return { tracker, state };
}

// Whether the window matches a media query, following its changes.
export function useMediaQuery(query: string): boolean {
  const subscribe = useCallback(
    (notify: () => void) => {
      const m = window.matchMedia(query);
      m.addEventListener('change', notify);
      return () => m.removeEventListener('change', notify);
    },
    [query],
  );
  return useSyncExternalStore(subscribe, () => window.matchMedia(query).matches);
}

// The local token as the page knows it (see lib/token.ts), following its changes.
const onTokenChange = (notify: () => void) => localToken.subscribe(notify);

export function useLocalToken(): { token: string; asking: boolean } {
  const token = useSyncExternalStore(onTokenChange, () => localToken.token());
  const asking = useSyncExternalStore(onTokenChange, () => localToken.isAsking());
  return { token, asking };
}
