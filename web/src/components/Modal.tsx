// A dialog over the page for forms and results, with the keyboard rules of
// useDialogKeys. While `closable` is false (a request runs) neither Escape, a
// click outside nor the close button closes it. It always fits the window: at
// most the window's width less a margin, and its body scrolls within 90 % of the
// window's height.
import { useId, useRef, type ReactNode, type RefObject } from 'react';
import { X } from 'lucide-react';
import { useDialogKeys } from './useDialogKeys';

interface Props {
  title: ReactNode;
  onClose: () => void;
  closable?: boolean;
  children: ReactNode;
  footer?: ReactNode;
  width?: string;
  returnFocus?: RefObject<HTMLElement | null>;
}

// A form dialog's footer: "Cancelar" and the dialog's own action, both off while
// the dialog is busy.
export function DialogActions({ onCancel, busy, children }: { onCancel: () => void; busy: boolean; children: ReactNode }) {
  return (
    <>
      <button type="button" className="btn-secondary" onClick={onCancel} disabled={busy}>
        Cancelar
      </button>
      {children}
    </>
  );
}

export function Modal({ title, onClose, closable = true, children, footer, width = 'max-w-lg', returnFocus }: Props) {
  const titleId = useId();
  const ref = useRef<HTMLDivElement>(null);
  useDialogKeys(ref, { onClose, closable, returnFocus });
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-gray-900/50 p-2 sm:p-4"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && closable) onClose();
      }}
    >
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className={`card flex max-h-[90vh] w-full min-w-0 ${width} flex-col outline-none`}
      >
        <div className="flex items-start justify-between gap-4 border-b border-gray-100 px-4 py-4 sm:px-6">
          <h2 id={titleId} className="break-anywhere text-lg font-semibold text-gray-900">
            {title}
          </h2>
          <button
            type="button"
            className="rounded p-1 text-gray-500 hover:bg-gray-100 hover:text-gray-600 disabled:opacity-40"
            onClick={onClose}
            disabled={!closable}
            aria-label="Fechar"
          >
            <X className="h-5 w-5" />
          </button>
        </div>
        <div className="min-h-0 overflow-y-auto px-4 py-4 sm:px-6">{children}</div>
        {footer ? <div className="flex flex-wrap justify-end gap-3 border-t border-gray-100 px-4 py-4 sm:px-6">{footer}</div> : null}
      </div>
    </div>
  );
}
