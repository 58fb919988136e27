// Confirmation dialogs. Every text goes in through titleText/text, never as HTML:
// names and messages may come from the ERP or the central service.
import Swal from 'sweetalert2';
import { errorText, isPrereqFailure } from '../lib/errors';
import { notify } from './notify';

// The page keeps its own height under a dialog: by default the library sets html
// and body to `height: auto`, which undoes the shell's full-height layout, so the
// page's scroll area grows to its content and loses the place the reader was at.
const Dialog = Swal.mixin({ heightAuto: false });

export async function confirmDelete(
  title = 'Confirmar exclusão',
  text = 'Esta ação não pode ser desfeita.',
): Promise<boolean> {
  const r = await Dialog.fire({
    icon: 'warning',
    titleText: title,
    text,
    showCancelButton: true,
    confirmButtonText: 'Excluir',
    cancelButtonText: 'Cancelar',
    confirmButtonColor: '#dc2626',
    focusCancel: true,
  });
  return r.isConfirmed;
}

export async function confirmQuestion(title: string, text: string): Promise<boolean> {
  const r = await Dialog.fire({
    icon: 'question',
    titleText: title,
    text,
    showCancelButton: true,
    confirmButtonText: 'Confirmar',
    cancelButtonText: 'Cancelar',
    confirmButtonColor: '#3b82f6',
    cancelButtonColor: '#6b7280',
  });
  return r.isConfirmed;
}

// The blocking dialog of an action refused because the ERP lacks multi-company mode.
export async function showPrereqDialog(): Promise<void> {
  await Dialog.fire({
    icon: 'warning',
    titleText: 'Multiempresa não habilitada',
    text: 'Para usar o Venda Externa Livanto é necessário habilitar o multiempresa no Norvix ERP.',
    confirmButtonText: 'OK',
    allowOutsideClick: false,
    allowEscapeKey: false,
  });
}

// The failure of an action that may hit the prerequisite: its dialog, else the
// error notice with the server's text or the action's default.
export function reportActionFailure(err: unknown, fallback: string): void {
  if (isPrereqFailure(err)) {
    void showPrereqDialog();
    return;
  }
  notify.error(errorText(err, fallback));
}
