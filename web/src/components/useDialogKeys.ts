// The keyboard rules every dialog of the dashboard follows (the WAI-ARIA dialog
// pattern): focus moves into it when it opens, Tab and Shift+Tab stay inside it,
// Escape closes it (while it is closable), and when it closes the focus goes back
// to the element that opened it. Dialogs may be stacked (the quick connection over
// the integration form): only the innermost one takes the keys.
import { useEffect, useRef, useState, type RefObject } from 'react';

const stack: symbol[] = [];

const TABBABLE = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) => !el.matches(':disabled') && el.tabIndex >= 0 && el.getClientRects().length > 0 && !(el instanceof HTMLInputElement && el.type === 'hidden'),
  );
}

// Where focus goes when a dialog opens: the element marked for it, else its first
// field (a form dialog is there to be filled in), else the dialog itself, so that
// its title is what a screen reader reads first and Tab leads to its first button.
function initialFocus(root: HTMLElement): HTMLElement {
  const marked = root.querySelector<HTMLElement>('[data-autofocus]');
  if (marked && !marked.matches(':disabled')) return marked;
  const field = tabbables(root).find((el) => el.matches('input, select, textarea'));
  return field ?? root;
}

function focusable(el: Element | null): el is HTMLElement {
  return el instanceof HTMLElement && el.isConnected && el !== document.body;
}

export interface DialogKeys {
  onClose: () => void;
  closable?: boolean;
  // The element to give the focus back to, when it is not the one that had it as
  // the dialog opened (a dialog opened from a confirmation that took the focus away).
  returnFocus?: RefObject<HTMLElement | null>;
}

export function useDialogKeys(ref: RefObject<HTMLElement | null>, { onClose, closable = true, returnFocus }: DialogKeys): void {
  // The element that had the focus as the dialog was first drawn (fields inside it
  // may take the focus before any effect runs).
  const [openedFrom] = useState<Element | null>(() => (typeof document === 'undefined' ? null : document.activeElement));
  const [me] = useState(() => Symbol('dialog'));
  const state = useRef({ onClose, closable, returnFocus });
  state.current = { onClose, closable, returnFocus };

  useEffect(() => {
    const root = ref.current;
    // The opener may have gone in the same change that opened this dialog (a
    // dialog that replaces another): then it is whatever has the focus now.
    const opener = focusable(openedFrom) && !root?.contains(openedFrom) ? openedFrom : document.activeElement;
    stack.push(me);
    if (root && !root.contains(document.activeElement)) initialFocus(root).focus();

    const onKey = (e: KeyboardEvent) => {
      if (stack[stack.length - 1] !== me || !root) return;
      // A confirmation above every dialog keeps its own keys.
      if (document.querySelector('.swal2-container')) return;
      if (e.key === 'Escape') {
        if (!state.current.closable) return;
        e.preventDefault();
        e.stopPropagation();
        state.current.onClose();
        return;
      }
      if (e.key !== 'Tab') return;
      const items = tabbables(root);
      if (items.length === 0) {
        e.preventDefault();
        root.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const at = document.activeElement;
      if (!root.contains(at)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      } else if (e.shiftKey && (at === first || at === root)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && at === last) {
        e.preventDefault();
        first.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      const i = stack.lastIndexOf(me);
      if (i >= 0) stack.splice(i, 1);
      // Back to the opener, unless the focus has moved on to something else that
      // is still there (the next dialog, a field the page chose).
      const at = document.activeElement;
      const lost = !focusable(at) || (root?.contains(at) ?? false);
      const back = state.current.returnFocus?.current ?? opener;
      if (lost && focusable(back)) back.focus();
    };
    // Once per dialog: the handlers read the current props through `state`.
  }, []);

  // A busy dialog turns its buttons and fields off, and the one that had the
  // focus loses it to the page; once it is usable again the focus comes back.
  useEffect(() => {
    const root = ref.current;
    if (!closable || !root || stack[stack.length - 1] !== me) return;
    if (!focusable(document.activeElement)) initialFocus(root).focus();
  }, [closable, ref, me]);
}
