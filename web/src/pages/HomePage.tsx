// "Dashboard": the connection count, the picture uploads and the version.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Database, Image, Plus } from 'lucide-react';
import { Link } from 'react-router-dom';
import { PageHeader } from '../components/PageHeader';
import { Spinner } from '../components/Spinner';
import { LoadFailure, RefreshButton, Tile } from '../components/ui';
import { isTokenRefused } from '../lib/errors';
import { TOKEN_REFUSED_TEXT } from '../lib/token';
import { listConnections } from '../api/connections';
import { sharedHealth } from '../api/health';
import { fetchPictureStats } from '../api/pictures';
import type { PictureStats } from '../lib/pictures';
import { notify } from '../services/notify';
import { sharedSocket } from '../services/socket';

export function HomePage() {
  // null: the list could not be loaded (the tile shows "—", the reason above it).
  const [connections, setConnections] = useState<number | null>(0);
  const [failure, setFailure] = useState<string | null>(null);
  const [pictures, setPictures] = useState<PictureStats | null>(null);
  const [picturesRefused, setPicturesRefused] = useState(false);
  const [version, setVersion] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const alive = useRef(true);

  // `fresh`: "Atualizar" asks the health again; opening the page takes the answer
  // the shell asked for with it.
  const load = useCallback(async (fresh: boolean) => {
    setRefreshing(true);
    const [c, s] = await Promise.allSettled([listConnections(), fetchPictureStats(), fresh ? sharedHealth.refresh() : sharedHealth.ask()]);
    if (!alive.current) return;
    if (c.status === 'fulfilled') {
      setConnections(c.value.length);
      setFailure(null);
    } else {
      const text = isTokenRefused(c.reason) ? TOKEN_REFUSED_TEXT : 'Erro ao carregar estatísticas';
      notify.error(text);
      setFailure(text);
      setConnections(null);
    }
    setPictures(s.status === 'fulfilled' ? s.value : null);
    setPicturesRefused(s.status === 'rejected' && isTokenRefused(s.reason));
    const h = sharedHealth.state();
    setVersion(!h.failed ? h.value?.version ?? null : null);
    setLoaded(true);
    setRefreshing(false);
  }, []);

  useEffect(() => {
    alive.current = true;
    sharedSocket();
    void load(false);
    return () => {
      alive.current = false;
    };
  }, [load]);

  if (!loaded) {
    return (
      <div>
        <PageHeader title="Dashboard" note="Visão geral do sistema de sincronização de dados" />
        <div className="flex justify-center py-16">
          <Spinner className="h-8 w-8" />
        </div>
      </div>
    );
  }

  return (
    <div className="space-y-6">
      <PageHeader title="Dashboard" note="Visão geral do sistema de sincronização de dados" />
      {failure ? <LoadFailure text={failure} /> : null}
      <div className="grid gap-4 sm:grid-cols-2 xl:grid-cols-4">
        <Tile label="Conexões" value={connections ?? '—'} icon={Database} />
      </div>

      <section className="card p-5">
        <h2 className="mb-3 text-base font-semibold text-gray-900">Ações Rápidas</h2>
        <Link to="/connections" className="btn-primary">
          <Plus className="h-4 w-4" /> Nova Conexão
        </Link>
      </section>

      <section className="card p-5" aria-labelledby="pictures-heading">
        <div className="mb-3 flex flex-wrap items-start justify-between gap-3">
          <div className="min-w-0">
            <h2 id="pictures-heading" className="flex items-center gap-2 text-base font-semibold text-gray-900">
              <Image className="h-5 w-5 text-primary-600" /> Sincronização de Imagens
            </h2>
            <p className="mt-1 max-w-3xl text-sm text-gray-500">
              O worker lê as imagens dos produtos no Norvix ERP (pasta local ou HTTP) e as envia à API Central. Pendentes
              aguardam o primeiro envio, retentando falharam e voltam a ser tentadas, paradas esgotaram as tentativas.
            </p>
          </div>
          <RefreshButton busy={refreshing} onClick={() => void load(true)} />
        </div>
        {pictures ? (
          <div className="grid gap-3 sm:grid-cols-2 xl:grid-cols-4">
            <Tile label="Pendentes" value={pictures.pending} tone="amber" />
            <Tile label="Retentando" value={pictures.retrying} tone="blue" />
            <Tile label="Concluídas" value={pictures.done} tone="green" />
            <Tile label="Paradas (max retries)" value={pictures.stopped} tone="red" />
          </div>
        ) : (
          <p className="rounded-lg bg-gray-50 p-4 text-sm text-gray-600">
            {picturesRefused ? TOKEN_REFUSED_TEXT : 'Estatísticas indisponíveis (worker offline?).'}
          </p>
        )}
      </section>

      <section className="card p-5">
        <h2 className="mb-3 text-base font-semibold text-gray-900">Informações do Sistema</h2>
        <dl className="grid grid-cols-[8rem_1fr] gap-y-1 text-sm">
          <dt className="text-gray-500">Versão</dt>
          <dd className="font-medium text-gray-900" data-testid="home-version">
            {version ? `v${version}` : '—'}
          </dd>
        </dl>
      </section>
    </div>
  );
}
