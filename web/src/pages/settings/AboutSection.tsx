import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Check, Copy, FileText, Info } from 'lucide-react';
import { Spinner } from '../../components/Spinner';
import { updateStatusText } from '../../lib/banner';
import { shown } from '../../lib/health';
import { formatUptime } from '../../lib/uptime';
import { countWord } from '../../lib/format';
import { copyToClipboard } from '../../services/clipboard';
import { useHealthPoll } from '../../services/hooks';
import { notify } from '../../services/notify';

export const ABOUT_POLL_MS = 30_000;

const TONE = { red: 'text-red-700', amber: 'text-amber-700', green: 'text-green-700' };

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="grid gap-1 py-2.5 sm:grid-cols-[10rem_1fr] sm:gap-4">
      <dt className="text-sm text-gray-500">{label}</dt>
      <dd className="break-anywhere min-w-0 text-sm font-medium text-gray-900">{children}</dd>
    </div>
  );
}

function CopyPath({ path }: { path: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number>(0);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = async () => {
    if (!(await copyToClipboard(path))) {
      notify.error('Falha ao copiar');
      return;
    }
    setCopied(true);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setCopied(false), 1500);
  };
  return (
    <span className="flex items-start gap-2">
      <code className="break-anywhere min-w-0 rounded bg-gray-100 px-1.5 py-0.5 text-xs">{path}</code>
      <button type="button" className="shrink-0 text-gray-500 hover:text-gray-600" title="Copiar" aria-label="Copiar caminho" onClick={() => void copy()}>
        {copied ? <Check className="h-4 w-4 text-green-600" /> : <Copy className="h-4 w-4" />}
      </button>
    </span>
  );
}

export function AboutSection() {
  const { health, loaded } = useHealthPoll(ABOUT_POLL_MS);
  let body: ReactNode;
  if (!health && !loaded) body = <Spinner label="Carregando informações..." />;
  else if (!health)
    body = (
      <p className="text-sm text-red-600">
        Não foi possível obter informações do serviço — verifique se o serviço LivantoSync está em execução.
      </p>
    );
  else {
    const upd = updateStatusText(health);
    const active = health.integrations_active;
    const total = health.integrations_total;
    body = (
      <dl className="divide-y divide-gray-100">
        <Row label="Aplicação">{shown(health.app)}</Row>
        <Row label="Versão">{health.version ? `v${health.version}` : '—'}</Row>
        <Row label="Atualização">
          <span className={TONE[upd.tone]}>{upd.text}</span>
        </Row>
        <Row label="Status">
          <span className="inline-flex items-center gap-2">
            <span className="h-2 w-2 rounded-full bg-green-500" />
            {shown(health.status)}
          </span>
        </Row>
        <Row label="Modo">{shown(health.mode)}</Row>
        <Row label="Tempo ativo">{formatUptime(health.uptime_seconds)}</Row>
        <Row label="Integrações">
          {active === undefined || total === undefined ? '—' : `${countWord(active, 'ativa', 'ativas')} de ${total}`}
        </Row>
        <Row label="Banco local">{health.db_path ? <CopyPath path={health.db_path} /> : '—'}</Row>
      </dl>
    );
  }
  return (
    <>
      <section className="card p-6" aria-labelledby="about-title">
        <h2 id="about-title" className="mb-4 flex items-center gap-2 text-lg font-semibold text-gray-900">
          <Info className="h-5 w-5 text-primary-600" />
          Sobre o serviço
        </h2>
        {body}
      </section>
      <div className="grid gap-4 md:grid-cols-2">
        <div className="card flex gap-3 p-4 text-sm text-gray-600">
          <FileText className="h-5 w-5 shrink-0 text-gray-500" />
          <p>
            As configurações ficam no arquivo <code className="break-anywhere text-xs">C:\Quarn\Sync\Livanto\data\.env</code>{' '}
            (copiado de <code className="text-xs">.env.example</code>, na mesma pasta). Depois de alterar, reinicie o serviço
            pelo atalho “Reiniciar servico” de “Livanto Sync” no menu Iniciar.
          </p>
        </div>
        <div className="card flex gap-3 p-4 text-sm text-gray-600">
          <FileText className="h-5 w-5 shrink-0 text-gray-500" />
          <p>
            O log do próprio serviço fica no Visualizador de Eventos do Windows, em Aplicativo, com a fonte{' '}
            <code className="text-xs">LivantoSync</code>.
          </p>
        </div>
      </div>
    </>
  );
}
