import { Route, Routes } from 'react-router-dom';
import { Layout } from './components/Layout';
import { ConnectionsPage } from './pages/ConnectionsPage';
import { SettingsPage } from './pages/SettingsPage';
import { PendingPage } from './pages/PendingPage';

// The seven client routes; any other path shows the shell with an empty content area.
export function App() {
  return (
    <Routes>
      <Route element={<Layout />}>
        <Route index element={<PendingPage title="Dashboard" />} />
        <Route path="connections" element={<ConnectionsPage />} />
        <Route path="integrations" element={<PendingPage title="Integrações" />} />
        <Route path="sincronizacoes" element={<PendingPage title="Sincronizações" />} />
        <Route path="sincronizacoes-inbound" element={<PendingPage title="Sincronizações — Norvix → API" />} />
        <Route path="logs" element={<PendingPage title="Logs em tempo real" />} />
        <Route path="settings" element={<SettingsPage />} />
        <Route path="*" element={null} />
      </Route>
    </Routes>
  );
}
