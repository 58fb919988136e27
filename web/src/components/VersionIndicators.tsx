// The version indicators: beside the sidebar's title, at its foot and, below the
// width where the sidebar stands beside the page, in the top bar. All read the
// shared health answer (asked again every 60 seconds while they are shown).
import { useHealthPoll } from '../services/hooks';
import { versionDot, type DotState } from '../lib/banner';

export const VERSION_POLL_MS = 60_000;

// Beside the title: "v" and the version; nothing while none is known or after a failed ask.
export function VersionTag() {
  const { health, failed } = useHealthPoll(VERSION_POLL_MS);
  if (failed || !health?.version) return null;
  return (
    <span className="ml-2 rounded bg-white/10 px-1.5 py-0.5 text-[10px] font-medium text-blue-100" data-testid="version-tag">
      v{health.version}
    </span>
  );
}

const DOT: Record<DotState, string> = {
  offline: 'bg-gray-400',
  required: 'bg-red-500',
  available: 'bg-amber-400',
  current: 'bg-green-500',
};

function useVersionDot() {
  const { health, failed } = useHealthPoll(VERSION_POLL_MS);
  const answer = failed ? null : health;
  return { dot: versionDot(answer), version: answer?.version ? `v${answer.version}` : '—' };
}

// At the foot: a coloured dot, "Versão" and the version ("—" when the ask failed).
export function VersionBox() {
  const { dot, version } = useVersionDot();
  return (
    <div
      className="flex items-center gap-2 rounded-lg bg-white/5 px-3 py-2 text-xs text-blue-100"
      title={dot.tooltip}
      data-testid="version-box"
      data-state={dot.state}
    >
      <span className={`h-2.5 w-2.5 shrink-0 rounded-full ${DOT[dot.state]}`} aria-label={dot.tooltip} />
      <span className="font-medium">Versão</span>
      <span className="truncate text-blue-200">{version}</span>
    </div>
  );
}

// In the top bar of a narrow window: the same dot and version, the state in words
// for screen readers and in the tooltip.
export function ServiceDot() {
  const { dot, version } = useVersionDot();
  return (
    <span
      className="ml-auto flex shrink-0 items-center gap-2 rounded-lg bg-white/10 px-2.5 py-1 text-xs text-blue-100"
      title={dot.tooltip}
      data-testid="service-dot"
      data-state={dot.state}
    >
      <span className={`h-2.5 w-2.5 shrink-0 rounded-full ${DOT[dot.state]}`} aria-hidden="true" />
      <span className="sr-only">{dot.tooltip}</span>
      {/* A phone's bar has room for the dot and the product's name, not the version too. */}
      <span className="hidden min-[420px]:inline" aria-hidden="true">
        {version}
      </span>
    </span>
  );
}
