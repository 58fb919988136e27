// The box of a table that may be wider than the page: it scrolls sideways
// inside, shows it with a shade at each edge where columns are cut, and keeps
// its height within the window (the header row stays on top), so its sideways
// scrollbar is in reach without scrolling past every row.
import { useCallback, useLayoutEffect, useRef, useState, type ReactNode } from 'react';

export function TableScroll({ children }: { children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [cut, setCut] = useState({ left: false, right: false });
  const measure = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const left = el.scrollLeft > 1;
    const right = el.scrollLeft + el.clientWidth < el.scrollWidth - 1;
    setCut((c) => (c.left === left && c.right === right ? c : { left, right }));
  }, []);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    if (el.firstElementChild) ro.observe(el.firstElementChild);
    return () => ro.disconnect();
  }, [measure]);
  const shade = 'pointer-events-none absolute inset-y-0 w-10 from-gray-900/15 to-transparent';
  return (
    <div className="relative" data-testid="table-scroll" data-cut-left={cut.left} data-cut-right={cut.right}>
      <div ref={ref} onScroll={measure} className="max-h-[70vh] overflow-auto">
        {children}
      </div>
      {cut.left ? <div aria-hidden="true" className={`${shade} left-0 bg-linear-to-r`} /> : null}
      {cut.right ? <div aria-hidden="true" className={`${shade} right-0 bg-linear-to-l`} /> : null}
    </div>
  );
}
