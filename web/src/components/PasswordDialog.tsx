// A dialog that asks for the admin password (or another secret: the local token)
// before an action: an empty one is refused in the dialog, Enter submits, and
// while the action runs the dialog cannot be closed. `onSubmit` returns the text to show in the dialog (a wrong
// password), null when the dialog has nothing more to say, or DONE when the action
// succeeded and the dialog stays locked until the page moves on (the reset reloads).
import { useEffect, useState, type ReactNode, type RefObject } from 'react';
import { DialogActions, Modal } from './Modal';
import { PasswordField } from './PasswordField';

export const DONE = Symbol('done');
type Outcome = string | null | typeof DONE;

interface Props {
  title: string;
  id: string;
  submitLabel: string;
  busyLabel: string;
  danger?: boolean;
  onClose: () => void;
  onSubmit: (password: string) => Promise<Outcome>;
  children: ReactNode;
  returnFocus?: RefObject<HTMLElement | null>;
  label?: string;
  emptyText?: string;
  autoComplete?: string;
}

export function PasswordDialog({
  title,
  id,
  submitLabel,
  busyLabel,
  danger,
  onClose,
  onSubmit,
  children,
  returnFocus,
  label = 'Senha de administrador',
  emptyText = 'Informe a senha de administrador',
  autoComplete,
}: Props) {
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [running, setRunning] = useState(false);
  // The field was off while the action ran: back to it to try again.
  useEffect(() => {
    if (error && !running) document.getElementById(id)?.focus();
  }, [error, running, id]);

  const submit = async () => {
    if (running) return;
    if (!password) {
      setError(emptyText);
      return;
    }
    setError('');
    setRunning(true);
    let outcome: Outcome = null;
    try {
      outcome = await onSubmit(password);
    } finally {
      if (outcome !== DONE) setRunning(false);
    }
    if (typeof outcome === 'string' && outcome) setError(outcome);
  };

  return (
    <Modal
      title={title}
      onClose={onClose}
      closable={!running}
      returnFocus={returnFocus}
      footer={
        <DialogActions onCancel={onClose} busy={running}>
          <button
            type="button"
            className={`btn-primary ${danger ? 'bg-red-600 hover:bg-red-700' : ''}`}
            onClick={() => void submit()}
            disabled={running}
          >
            {running ? busyLabel : submitLabel}
          </button>
        </DialogActions>
      }
    >
      <div className="space-y-4 text-sm text-gray-700">
        {children}
        <PasswordField
          id={id}
          label={label}
          autoComplete={autoComplete}
          value={password}
          onChange={setPassword}
          onEnter={() => void submit()}
          disabled={running}
          autoFocus
        />
        {error ? (
          <p role="alert" className="break-anywhere text-sm text-red-600">
            {error}
          </p>
        ) : null}
      </div>
    </Modal>
  );
}
