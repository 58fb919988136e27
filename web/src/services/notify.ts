// Toast notices (top-right, coloured by kind, each with a close button; the
// <Toaster> lives in the shell). Texts are always rendered as text.
import { toast } from 'sonner';

export const notify = {
  success: (text: string) => toast.success(text),
  error: (text: string) => toast.error(text),
  info: (text: string) => toast.info(text),
  warning: (text: string) => toast.warning(text),
  // A notice that stays until replaced by the id it returns (e.g. a running test).
  loading: (text: string) => toast.loading(text),
  dismiss: (id?: string | number) => toast.dismiss(id),
};
