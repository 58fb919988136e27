// The live progress of an integration's initial load, from the run tracker.
import { memo } from 'react';
import { CircleCheck, CircleMinus, CircleX, Clock, LoaderCircle } from 'lucide-react';
import { Badge } from '../../components/ui';
import { entityLabel } from '../../lib/entities';
import { entityPercent, entityProgressText, errorsWord, runPanelFigures } from '../../lib/integrations';
import type { EntityProgress, Run } from '../../lib/tracker';

// `ended`: the run is over, so a table that is neither done nor failed will not
// move any more and must not look busy.
function StatusIcon({ status, ended }: { status: string; ended: boolean }) {
  if (status === 'done') return <CircleCheck className="h-4 w-4 shrink-0 text-green-600" aria-label="Concluído" />;
  if (status === 'error') return <CircleX className="h-4 w-4 shrink-0 text-red-600" aria-label="Erro" />;
  if (ended) return <CircleMinus className="h-4 w-4 shrink-0 text-gray-500" aria-label="Não concluído" />;
  if (status === 'queued') return <Clock className="h-4 w-4 shrink-0 text-gray-500" aria-label="Na fila" />;
  return <LoaderCircle className="h-4 w-4 shrink-0 animate-spin text-blue-600" aria-label="Em andamento" />;
}

const EntityRow = memo(function EntityRow({ e, ended }: { e: EntityProgress; ended: boolean }) {
  const percent = entityPercent(e);
  return (
    <li className="py-1.5" data-testid="run-entity" data-entity={e.entity_type} data-status={e.status}>
      <div className="flex items-center gap-2 text-sm">
        <StatusIcon status={e.status} ended={ended} />
        <span className="min-w-0 flex-1 truncate text-gray-800" title={e.entity_type}>
          {entityLabel(e.entity_type)}
        </span>
        {e.errors > 0 ? <span className="shrink-0 text-xs font-medium text-red-600">{errorsWord(e.errors)}</span> : null}
        <span className="shrink-0 tabular-nums text-xs text-gray-600" data-testid="run-entity-progress">
          {entityProgressText(e)}
        </span>
        <span className="w-10 shrink-0 text-right tabular-nums text-xs text-gray-500">{percent}%</span>
      </div>
      <div className="ml-6 mt-1 h-1.5 overflow-hidden rounded-full bg-gray-100">
        <div
          className={`h-full rounded-full ${e.status === 'error' || e.errors > 0 ? 'bg-red-500' : 'bg-blue-500'}`}
          style={{ width: `${percent}%` }}
        />
      </div>
      {e.message ? <p className="break-anywhere ml-6 mt-1 whitespace-pre-wrap text-xs text-red-600">{e.message}</p> : null}
    </li>
  );
});

export function RunPanel({ run }: { run: Run }) {
  const f = runPanelFigures(run);
  return (
    <section className="rounded-lg border border-blue-100 bg-blue-50/40 p-4" data-testid="run-panel" aria-label="Sincronização em andamento">
      <div className="flex flex-wrap items-start justify-between gap-2">
        <div className="min-w-0">
          <h3 className="text-sm font-semibold text-gray-900">Sincronização em andamento</h3>
          <p className="text-xs text-gray-600" data-testid="run-line">
            {f.line}
          </p>
        </div>
        <Badge tone={f.badge.tone} testId="run-badge">
          {f.badge.label}
        </Badge>
      </div>
      <div className="mt-3 h-2 overflow-hidden rounded-full bg-gray-200" role="progressbar" aria-valuenow={f.percent} aria-valuemin={0} aria-valuemax={100}>
        <div className={`h-full rounded-full transition-all ${run.errors > 0 ? 'bg-amber-500' : 'bg-blue-600'}`} style={{ width: `${f.percent}%` }} />
      </div>
      <ul className="mt-2 max-h-80 overflow-y-auto pr-1">
        {f.rows.map((e) => (
          <EntityRow key={e.entity_type} e={e} ended={run.finished} />
        ))}
      </ul>
    </section>
  );
}
