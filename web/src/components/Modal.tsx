// A dialog over the page for forms and results. While `closable` is false (a
// request runs) neither Escape, a click outside nor the close button closes it.
import { useEffect, useId, type ReactNode } from 'react';
import { X } from 'lucide-react';

// Open dialogs, innermost last: Escape closes only the innermost one.
const open: string[] = [];

interface Props {
  title: ReactNode;
  onClose: () => void;
  closable?: boolean;
  children: ReactNode;
  footer?: ReactNode;
  width?: string;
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

export function Modal({ title, onClose, closable = true, children, footer, width = 'max-w-lg' }: Props) {
  const titleId = useId();
  useEffect(() => {
    open.push(titleId);
    return () => {
      const i = open.lastIndexOf(titleId);
      if (i >= 0) open.splice(i, 1);
    };
  }, [titleId]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // A confirmation or blocking notice above every dialog keeps its own keys.
      if (document.querySelector('.swal2-container')) return;
      if (e.key === 'Escape' && closable && open[open.length - 1] === titleId) onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [closable, onClose, titleId]);
  return (
    <div
      className="fixed inset-0 z-40 flex items-center justify-center bg-gray-900/50 p-4"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && closable) onClose();
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className={`card flex max-h-[90vh] w-full ${width} flex-col`}
      >
        <div className="flex items-start justify-between gap-4 border-b border-gray-100 px-6 py-4">
          <h2 id={titleId} className="break-anywhere text-lg font-semibold text-gray-900">
            {title}
          </h2>
          <button
            type="button"
            className="rounded p-1 text-gray-400 hover:bg-gray-100 hover:text-gray-600 disabled:opacity-40"
            onClick={onClose}
            disabled={!closable}
            aria-label="Fechar"
          >
            <X className="h-5 w-5" />
          </button>
        </div>
        <div className="overflow-y-auto px-6 py-4">{children}</div>
        {footer ? <div className="flex justify-end gap-3 border-t border-gray-100 px-6 py-4">{footer}</div> : null}
      </div>
    </div>
  );
}
