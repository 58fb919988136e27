// Small pieces the pages share: coloured badges, figure tiles, the empty state,
// the reason a load failed, a select with its label and the "Atualizar" button.
import type { ComponentType, ReactNode } from 'react';
import { CircleAlert, RefreshCw } from 'lucide-react';
import { formatCount } from '../lib/format';

export type BadgeTone = 'green' | 'red' | 'amber' | 'yellow' | 'gray' | 'blue' | 'sky';

const BADGE: Record<BadgeTone, string> = {
  green: 'bg-green-100 text-green-800',
  red: 'bg-red-100 text-red-800',
  amber: 'bg-amber-100 text-amber-800',
  yellow: 'bg-yellow-100 text-yellow-800',
  gray: 'bg-gray-100 text-gray-700',
  blue: 'bg-blue-100 text-blue-800',
  sky: 'bg-sky-100 text-sky-800',
};

// `wrap`: a label of several words that may be wider than its column (an entity
// name) goes on to a second line instead of being cut. Otherwise a label wider
// than its cell ends in an ellipsis instead of running over the next column; the
// title keeps it whole.
export function Badge({ tone, children, title, testId, wrap }: { tone: BadgeTone; children: ReactNode; title?: string; testId?: string; wrap?: boolean }) {
  return (
    <span
      className={`inline-flex max-w-full items-center gap-1 px-2 py-0.5 text-xs font-medium ${wrap ? 'rounded-lg' : 'whitespace-nowrap rounded-full'} ${BADGE[tone]}`}
      title={title ?? (typeof children === 'string' ? children : undefined)}
      data-testid={testId}
    >
      <span className={wrap ? 'break-anywhere min-w-0' : 'min-w-0 truncate'}>{children}</span>
    </span>
  );
}

const TILE: Record<BadgeTone, string> = {
  green: 'text-green-700',
  red: 'text-red-700',
  amber: 'text-amber-700',
  yellow: 'text-yellow-700',
  gray: 'text-gray-900',
  blue: 'text-blue-700',
  sky: 'text-sky-700',
};

export function Tile({
  label,
  value,
  note,
  tone = 'gray',
  icon: Icon,
  className = '',
  words = false,
  long = false,
}: {
  label: string;
  value: ReactNode;
  note?: ReactNode;
  tone?: BadgeTone;
  icon?: ComponentType<{ className?: string }>;
  className?: string;
  // A value of words ("Multi-empresa", "Com avisos") rather than a figure: a
  // smaller type. Either kind wraps rather than being cut in a narrow tile.
  words?: boolean;
  // A figure that may be long and cannot wrap (an amount in reais: "R$", a
  // no-break space and the number): its type gets smaller with its tile.
  long?: boolean;
}) {
  return (
    <div className={`card @container min-w-0 p-4 ${className}`} data-testid="tile" data-label={label}>
      <div className="flex items-start justify-between gap-2 text-xs font-medium uppercase tracking-wide text-gray-500">
        <span className="min-w-0 break-words">{label}</span>
        {Icon ? <Icon className="h-4 w-4 shrink-0 text-gray-400" /> : null}
      </div>
      <div
        className={`mt-1 break-words font-bold ${words ? 'text-lg leading-snug' : long ? 'text-lg @[12rem]:text-xl @[16rem]:text-2xl' : 'text-2xl'} ${TILE[tone]}`}
        data-testid="tile-value"
        title={typeof value === 'string' ? value : typeof value === 'number' ? formatCount(value) : undefined}
      >
        {typeof value === 'number' ? formatCount(value) : value}
      </div>
      {note ? <div className="mt-0.5 break-words text-xs text-gray-500">{note}</div> : null}
    </div>
  );
}

export function EmptyState({ icon: Icon, title, children }: { icon: ComponentType<{ className?: string }>; title?: string; children?: ReactNode }) {
  return (
    <div className="flex flex-col items-center px-6 py-12 text-center">
      <Icon className="mb-3 h-10 w-10 text-gray-300" />
      {title ? <h2 className="text-base font-semibold text-gray-900">{title}</h2> : null}
      {children ? <div className="mt-1 max-w-xl text-sm text-gray-500">{children}</div> : null}
    </div>
  );
}

// In place of a list or figures that could not be loaded: the reason, never a
// false "nothing here".
export function LoadFailure({ text }: { text: string }) {
  return (
    <div className="flex items-start gap-3 rounded-xl border border-red-200 bg-red-50 p-4 text-sm text-red-800" data-testid="load-failure">
      <CircleAlert className="mt-0.5 h-5 w-5 shrink-0 text-red-700" aria-hidden="true" />
      <p className="min-w-0 break-words">{text}</p>
    </div>
  );
}

export function SelectField({
  id,
  label,
  value,
  onChange,
  options,
  disabled,
}: {
  id: string;
  label: string;
  value: string;
  onChange: (v: string) => void;
  options: ReadonlyArray<readonly [string, string]>;
  disabled?: boolean;
}) {
  return (
    <div className="min-w-0">
      <label htmlFor={id} className="label">
        {label}
      </label>
      <select id={id} className="input" value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
        {options.map(([v, l]) => (
          <option key={v} value={v}>
            {l}
          </option>
        ))}
      </select>
    </div>
  );
}

// "Atualizar": asks again; off, with its icon turning, while an ask runs.
export function RefreshButton({ busy, onClick }: { busy: boolean; onClick: () => void }) {
  return (
    <button type="button" className="btn-secondary" onClick={onClick} disabled={busy}>
      <RefreshCw className={`h-4 w-4 ${busy ? 'animate-spin' : ''}`} /> Atualizar
    </button>
  );
}
