// A table body that is one Tab stop (the roving tabindex of the WAI-ARIA grid
// pattern, by rows): Tab enters it at the row last used (the first at the start),
// the keys of lib/rows.ts move between rows, and Tab again goes on to the controls
// of that row, then out of the table. Rows carry data-row with their index; the
// row that may take the focus has tabIndex 0, the others -1, and so do the
// controls inside them (`tabbable`).
import { useCallback, useState, type FocusEvent, type KeyboardEvent } from 'react';
import { nextRowIndex } from '../lib/rows';

export function useRowNavigation(count: number) {
  const [active, setActive] = useState(0);
  const current = Math.min(active, Math.max(0, count - 1));

  const onKeyDown = useCallback(
    (e: KeyboardEvent<HTMLElement>) => {
      const row = e.target as HTMLElement;
      // Keys on a control inside a row (a button) keep their own meaning.
      if (!row.dataset || row.dataset.row === undefined) return;
      const next = nextRowIndex(e.key, Number(row.dataset.row), count);
      if (next === null) return;
      e.preventDefault();
      setActive(next);
      (e.currentTarget.querySelector(`[data-row="${next}"]`) as HTMLElement | null)?.focus();
    },
    [count],
  );

  const onFocus = useCallback((e: FocusEvent<HTMLElement>) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>('[data-row]');
    if (row) setActive(Number(row.dataset.row));
  }, []);

  return {
    bodyProps: { onKeyDown, onFocus },
    tabIndexOf: (i: number) => (i === current ? 0 : -1),
    tabbable: (i: number) => i === current,
  };
}

// The look of a row that takes the focus: a ring of the primary 700 (at least 3:1
// on the row's tint and on white) and the tint.
export const FOCUS_ROW =
  'focus:outline-none focus-visible:bg-primary-50 focus-visible:outline-solid focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-primary-700';
