// "Ativar Integração": the activation with or without the initial load. The
// request lasts until the load is queued; the run panel behind shows its progress.
import { useState } from 'react';
import { LoaderCircle } from 'lucide-react';
import { DialogActions, Modal } from '../../components/Modal';
import { activateIntegration } from '../../api/integrations';
import { integrationLabel, type Integration } from '../../lib/integrations';
import { reportActionFailure } from '../../services/dialogs';
import { notify } from '../../services/notify';

export function ActivateDialog({ integration, onClose, onDone }: { integration: Integration; onClose: () => void; onDone: () => void }) {
  const [initialLoad, setInitialLoad] = useState(true);
  const [running, setRunning] = useState(false);
  const label = integrationLabel(integration);

  const activate = async () => {
    setRunning(true);
    try {
      await activateIntegration(integration.id, initialLoad);
      notify.success(initialLoad ? 'Integração ativada com carga inicial!' : 'Integração ativada!');
      onDone();
    } catch (e) {
      reportActionFailure(e, 'Erro ao ativar integração');
      setRunning(false);
    }
  };

  return (
    <Modal
      title="Ativar Integração"
      onClose={onClose}
      closable={!running}
      footer={
        <DialogActions onCancel={onClose} busy={running}>
          <button type="button" className="btn-primary" onClick={() => void activate()} disabled={running}>
            {running ? <LoaderCircle className="h-4 w-4 animate-spin" /> : null}
            {running ? 'Ativando...' : 'Ativar'}
          </button>
        </DialogActions>
      }
    >
      <div className="space-y-4 text-sm text-gray-700">
        <p className="break-anywhere">
          Deseja ativar a integração <strong>{label}</strong>?
        </p>
        <label className="flex items-start gap-3 rounded-lg border border-gray-200 p-3">
          <input
            type="checkbox"
            className="mt-0.5 h-4 w-4"
            checked={initialLoad}
            disabled={running}
            onChange={(e) => setInitialLoad(e.target.checked)}
          />
          <span>
            <span className="font-medium text-gray-900">Realizar carga inicial</span>
            <span className="mt-0.5 block text-xs text-gray-500">
              Envia os registros já existentes no ERP para a API Central. Recomendado na primeira ativação.
            </span>
          </span>
        </label>
      </div>
    </Modal>
  );
}
