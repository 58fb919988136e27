// What the update banner and the version indicators show for a health answer.
// Pure decisions; the components only draw them.
import type { AppliedUpdate, Health } from './health';
import { safeDownloadURL } from './url';

export const AUTOUPDATE_WINDOW_MS = 48 * 60 * 60 * 1000; // 172,800,000

// The automatic-update notice: the last applied self-update, unless the operator
// dismissed that very one or it lies 48 hours or more in the past.
export function autoUpdateNotice(
  health: Health | null,
  dismissedAt: string | null,
  nowMs: number,
): (AppliedUpdate & { at: string; atMs: number }) | null {
  const applied = health?.auto_update_applied;
  const at = applied?.at;
  if (!applied || !at || at === dismissedAt) return null;
  const atMs = Date.parse(at);
  if (Number.isNaN(atMs) || nowMs - atMs >= AUTOUPDATE_WINDOW_MS) return null;
  return { ...applied, at, atMs };
}

export type ApplyState = 'idle' | 'starting' | 'applied';

export interface UpdateNotice {
  tone: 'red' | 'amber';
  title: string;
  installed: string;
  target: string;
  ending: string;
  // Present when the central service gave a download address.
  button?: { label: string; disabled: boolean; tooltip?: string; applied: boolean };
  // A link for the manual download; only for a safe address.
  downloadHref?: string;
}

export function updateNotice(health: Health | null, apply: ApplyState, runActive: boolean): UpdateNotice | null {
  if (!health) return null;
  const required = health.update_required === true;
  if (!required && health.update_available !== true) return null;
  const installed = health.version || '—';
  const target = health.latest_version || health.min_version || '—';
  let ending: string;
  if (health.auto_update_enabled === true) ending = 'A atualização automática está ativa: a troca acontece em instantes.';
  else if (apply === 'applied') ending = 'O serviço reinicia na nova versão em instantes.';
  else ending = 'Clique em “Atualizar agora” para instalar.';
  const notice: UpdateNotice = {
    tone: required ? 'red' : 'amber',
    title: required ? 'Worker desatualizado — sincronização pausada' : 'Atualização disponível',
    installed,
    target,
    ending,
  };
  if (health.download_url) {
    if (apply === 'applied') notice.button = { label: 'Atualizando…', disabled: true, applied: true };
    else if (runActive)
      notice.button = {
        label: 'Carga inicial em andamento…',
        disabled: true,
        tooltip: 'Aguarde a carga inicial concluir para atualizar o sincronizador.',
        applied: false,
      };
    else if (apply === 'starting') notice.button = { label: 'Iniciando…', disabled: true, applied: false };
    else notice.button = { label: 'Atualizar agora', disabled: false, applied: false };
    const href = safeDownloadURL(health.download_url);
    if (href) notice.downloadHref = href;
  }
  return notice;
}

export type DotState = 'offline' | 'required' | 'available' | 'current';

export interface VersionDot {
  state: DotState;
  tooltip: string;
}

// The dot at the foot of the sidebar; `health` null means no answer (yet or any more).
export function versionDot(health: Health | null): VersionDot {
  if (!health) return { state: 'offline', tooltip: 'Serviço LivantoSync offline' };
  if (health.update_required === true) {
    const min = health.min_version ? ` — mínima ${health.min_version}` : '';
    return { state: 'required', tooltip: `Desatualizado${min} (sync pausado)` };
  }
  if (health.update_available === true) {
    const latest = health.latest_version ? `: ${health.latest_version}` : '';
    return { state: 'available', tooltip: `Atualização disponível${latest}` };
  }
  return { state: 'current', tooltip: 'Versão atualizada' };
}

// The "Atualização" line of the settings page.
export function updateStatusText(health: Health): { tone: 'red' | 'amber' | 'green'; text: string } {
  if (health.update_required === true) {
    const min = health.min_version ? ` — mínima ${health.min_version}` : '';
    return { tone: 'red', text: `Desatualizado${min} (sync pausado)` };
  }
  if (health.update_available === true) {
    const latest = health.latest_version ? `: ${health.latest_version}` : '';
    return { tone: 'amber', text: `Disponível${latest}` };
  }
  return { tone: 'green', text: 'Atualizado' };
}

// The failure text of "Atualizar agora".
export function applyFailureText(message: string | undefined): string {
  return `${message || 'Falha ao iniciar a atualização.'} Use “Baixar manualmente” e reinstale.`;
}
