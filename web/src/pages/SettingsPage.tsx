// "Configurações": what the service reports about itself, the deleted-orders
// reconciliation and the reset of the agent.
import { AboutSection } from './settings/AboutSection';
import { ReconcileSection } from './settings/ReconcileSection';
import { ResetSection } from './settings/ResetSection';
import { PageHeader } from '../components/PageHeader';

export function SettingsPage() {
  return (
    <div className="max-w-4xl space-y-6">
      <PageHeader title="Configurações" note="Informações do serviço, reconciliação e manutenção do sincronizador." />
      <AboutSection />
      <ReconcileSection />
      <ResetSection />
    </div>
  );
}
