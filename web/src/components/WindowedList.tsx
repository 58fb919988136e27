// A scrolling list that renders only the items in view (and `overscan` pixels
// around them): the live log holds 2000 lines and takes hundreds a second, and
// the browser lays out a few dozen of them instead of all. Items may differ in
// height (a message wraps, or has line breaks): each is measured once rendered,
// the others count at `estimate` pixels until then.
//
// `stickToBottom`: whenever the items change, the view goes to the last one.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type HTMLAttributes, type ReactNode } from 'react';
import { prefixOffsets, windowRange } from '../lib/windowing';

type Key = string | number;

interface Props<T> extends Omit<HTMLAttributes<HTMLDivElement>, 'children' | 'onScroll'> {
  items: readonly T[];
  keyOf: (item: T) => Key;
  renderItem: (item: T) => ReactNode;
  estimate: number;
  overscan?: number;
  stickToBottom: boolean;
  empty: ReactNode;
  scrollerRef?: (el: HTMLDivElement | null) => void;
}

export function WindowedList<T>({ items, keyOf, renderItem, estimate, overscan = 400, stickToBottom, empty, scrollerRef, ...rest }: Props<T>) {
  const ref = useRef<HTMLDivElement | null>(null);
  const body = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<Key, number>());
  const [top, setTop] = useState(0);
  const [viewport, setViewport] = useState(600);
  const [measured, setMeasured] = useState(0);

  const setRef = useCallback(
    (el: HTMLDivElement | null) => {
      ref.current = el;
      scrollerRef?.(el);
    },
    [scrollerRef],
  );

  // The view's height; a new width wraps the lines anew, so what was measured goes.
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    let width = el.clientWidth;
    const ro = new ResizeObserver(() => {
      setViewport(el.clientHeight);
      if (el.clientWidth !== width) {
        width = el.clientWidth;
        heights.current.clear();
        setMeasured((m) => m + 1);
      }
    });
    ro.observe(el);
    setViewport(el.clientHeight);
    return () => ro.disconnect();
  }, []);

  // Forget the heights of items that left (the log drops its oldest lines).
  useEffect(() => {
    if (heights.current.size <= items.length * 2 + 100) return;
    const keep = new Set(items.map(keyOf));
    for (const k of heights.current.keys()) if (!keep.has(k)) heights.current.delete(k);
  }, [items, keyOf]);

  const offsets = useMemo(
    () => prefixOffsets(items.length, (i) => heights.current.get(keyOf(items[i])) ?? estimate),
    // `measured` changes when a height does: the offsets follow.
    [items, keyOf, estimate, measured],
  );
  const [start, end] = windowRange(offsets, top, viewport, overscan);

  // Measure what was rendered; a height that differs from what was counted
  // renders again before the browser paints.
  useLayoutEffect(() => {
    let changed = false;
    for (const child of Array.from(body.current?.children ?? [])) {
      const el = child as HTMLElement;
      const i = Number(el.dataset.index);
      if (!(i < items.length)) continue;
      const h = el.getBoundingClientRect().height;
      const k = keyOf(items[i]);
      if (Math.abs((heights.current.get(k) ?? estimate) - h) > 0.5) {
        heights.current.set(k, h);
        changed = true;
      }
    }
    if (changed) setMeasured((m) => m + 1);
  });

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !stickToBottom) return;
    el.scrollTop = el.scrollHeight;
    setTop(el.scrollTop);
  }, [items, stickToBottom, measured]);

  const frame = useRef(0);
  const onScroll = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      if (ref.current) setTop(ref.current.scrollTop);
    });
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  const total = offsets[items.length];
  return (
    <div ref={setRef} onScroll={onScroll} {...rest}>
      {items.length === 0 ? (
        empty
      ) : (
        <div ref={body} style={{ paddingTop: offsets[start], paddingBottom: total - offsets[end] }}>
          {items.slice(start, end).map((item, j) => (
            <div key={keyOf(item)} data-index={start + j}>
              {renderItem(item)}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
