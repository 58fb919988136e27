import { Route, Routes } from 'react-router-dom';
import { Layout } from './components/Layout';
import { ConnectionsPage } from './pages/ConnectionsPage';
import { HomePage } from './pages/HomePage';
import { IntegrationsPage } from './pages/IntegrationsPage';
import { LogsPage } from './pages/LogsPage';
import { QueuePage } from './pages/QueuePage';
import { ResultsPage } from './pages/ResultsPage';
import { SettingsPage } from './pages/SettingsPage';

// The seven client routes; any other path shows the shell with an empty content area.
export function App() {
  return (
    <Routes>
      <Route element={<Layout />}>
        <Route index element={<HomePage />} />
        <Route path="connections" element={<ConnectionsPage />} />
        <Route path="integrations" element={<IntegrationsPage />} />
        <Route path="sincronizacoes" element={<ResultsPage />} />
        <Route path="sincronizacoes-inbound" element={<QueuePage />} />
        <Route path="logs" element={<LogsPage />} />
        <Route path="settings" element={<SettingsPage />} />
        <Route path="*" element={null} />
      </Route>
    </Routes>
  );
}
