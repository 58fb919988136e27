// A button that opens a menu of actions, with the keyboard of the WAI-ARIA menu
// button pattern: Enter, Space or Arrow Down open it on its first item, Arrow Up
// on its last; Arrow Up and Down move (round), Home and End go to the ends, Escape
// closes it and gives the focus back to the button, Tab closes it and goes on.
// A click outside closes it too.
//
// The menu is drawn over everything, in the window's coordinates, right-aligned
// with its button and below it, moved to stay inside the window (above the
// button when there is no room below): a card near the edge of a narrow window,
// or one under the sidebar's edge, never hides any of its items.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export interface MenuItem {
  key: string;
  label: ReactNode;
  icon?: ReactNode;
  after?: ReactNode; // a mark at the item's end (a status dot)
  title?: string;
  disabled?: boolean;
  onSelect: () => void;
}

export type MenuEntry = MenuItem | 'separator';

interface Props {
  label: string; // the button's accessible name and tooltip
  buttonClass: string;
  children: ReactNode; // the button's face
  entries: MenuEntry[];
}

const MARGIN = 8;
const WIDTH = 256;

export interface MenuPlace {
  top: number;
  left: number;
  width: number;
  maxHeight: number;
}

// Where a menu of `height` goes for a button at `rect` in a window of `vw` × `vh`.
export function placeMenu(rect: { top: number; bottom: number; right: number }, height: number, vw: number, vh: number): MenuPlace {
  const width = Math.min(WIDTH, vw - 2 * MARGIN);
  const left = Math.max(MARGIN, Math.min(rect.right - width, vw - width - MARGIN));
  const below = vh - MARGIN - (rect.bottom + 4);
  const above = rect.top - 4 - MARGIN;
  if (height <= below || below >= above) {
    return { top: rect.bottom + 4, left, width, maxHeight: Math.max(below, 0) };
  }
  const h = Math.min(height, above);
  return { top: rect.top - 4 - h, left, width, maxHeight: above };
}

export function MenuButton({ label, buttonClass, children, entries }: Props) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<MenuPlace | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const firstFocus = useRef<'first' | 'last'>('first');
  const menuId = useId();

  const items = () => [...(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    setPlace(null);
    if (refocus) button.current?.focus();
  }, []);

  const openAt = (where: 'first' | 'last') => {
    firstFocus.current = where;
    setOpen(true);
  };

  const reposition = useCallback(() => {
    if (!button.current || !menu.current) return;
    setPlace(placeMenu(button.current.getBoundingClientRect(), menu.current.scrollHeight, window.innerWidth, window.innerHeight));
  }, []);

  // Measured before it is painted; once placed (and so shown), its first (or last)
  // item takes the focus.
  useLayoutEffect(() => {
    if (open) reposition();
  }, [open, reposition]);
  const placed = place !== null;
  useEffect(() => {
    if (!open || !placed) return;
    const list = items();
    (firstFocus.current === 'first' ? list[0] : list[list.length - 1])?.focus();
  }, [open, placed]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!menu.current?.contains(t) && !button.current?.contains(t)) close(false);
    };
    // The page scrolled or the window changed: the menu follows its button.
    window.addEventListener('resize', reposition);
    window.addEventListener('scroll', reposition, true);
    document.addEventListener('mousedown', onDown);
    return () => {
      window.removeEventListener('resize', reposition);
      window.removeEventListener('scroll', reposition, true);
      document.removeEventListener('mousedown', onDown);
    };
  }, [open, close, reposition]);

  const onButtonKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      openAt(e.key === 'ArrowDown' ? 'first' : 'last');
    }
  };

  const onMenuKey = (e: KeyboardEvent) => {
    const list = items();
    const at = list.indexOf(document.activeElement as HTMLElement);
    const go = (i: number) => list[(i + list.length) % list.length]?.focus();
    switch (e.key) {
      case 'ArrowDown':
        e.preventDefault();
        go(at + 1);
        break;
      case 'ArrowUp':
        e.preventDefault();
        go(at < 0 ? -1 : at - 1);
        break;
      case 'Home':
        e.preventDefault();
        go(0);
        break;
      case 'End':
        e.preventDefault();
        go(-1);
        break;
      case 'Escape':
        e.preventDefault();
        e.stopPropagation();
        close(true);
        break;
      case 'Tab':
        // Back on the button, the browser's own Tab then moves on from there.
        close(true);
        break;
    }
  };

  const pick = (item: MenuItem) => {
    if (item.disabled) return;
    // The focus goes back to the button first: a dialog the action opens gives it
    // back there when it closes.
    close(true);
    item.onSelect();
  };

  return (
    <>
      <button
        ref={button}
        type="button"
        className={buttonClass}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        title={label}
        aria-label={label}
        onClick={() => (open ? close(false) : openAt('first'))}
        onKeyDown={onButtonKey}
      >
        {children}
      </button>
      {open
        ? createPortal(
            <div
              ref={menu}
              id={menuId}
              role="menu"
              aria-label={label}
              className="fixed z-50 overflow-y-auto rounded-lg border border-gray-200 bg-white py-1 shadow-lg"
              style={
                place
                  ? { top: place.top, left: place.left, width: place.width, maxHeight: place.maxHeight }
                  : { top: 0, left: 0, width: WIDTH, visibility: 'hidden' }
              }
              onKeyDown={onMenuKey}
            >
              {entries.map((e, n) =>
                e === 'separator' ? (
                  <div key={`sep-${n}`} className="my-1 border-t border-gray-100" role="separator" />
                ) : (
                  <button
                    key={e.key}
                    type="button"
                    role="menuitem"
                    tabIndex={-1}
                    aria-disabled={e.disabled || undefined}
                    title={e.title}
                    className={`flex w-full items-center gap-2 px-3 py-2 text-left text-sm text-gray-700 hover:bg-gray-50 focus:bg-primary-50 focus:outline-none ${e.disabled ? 'cursor-not-allowed opacity-50' : ''}`}
                    onClick={() => pick(e)}
                  >
                    {e.icon}
                    <span className="min-w-0 flex-1">{e.label}</span>
                    {e.after}
                  </button>
                ),
              )}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}
