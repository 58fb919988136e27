// Above every page: the automatic-update notice and the update notice, from the
// health answer polled every 30 seconds (a failed ask keeps the last answer).
import { useState } from 'react';
import { CircleCheck, Download, RefreshCw, TriangleAlert, X } from 'lucide-react';
import { applyUpdate } from '../api/health';
import { applyFailureText, autoUpdateNotice, updateNotice, type ApplyState } from '../lib/banner';
import { errorText } from '../lib/errors';
import { AUTOUPDATE_DISMISSED_KEY, readText, writeText } from '../lib/storage';
import { useHealthPoll, useRunTracker } from '../services/hooks';
import { notify } from '../services/notify';

export const BANNER_POLL_MS = 30_000;

export function UpdateBanner() {
  const { health } = useHealthPoll(BANNER_POLL_MS);
  const { tracker } = useRunTracker();
  const [dismissed, setDismissed] = useState<string | null>(() => readText(AUTOUPDATE_DISMISSED_KEY));
  const [apply, setApply] = useState<ApplyState>('idle');

  const auto = autoUpdateNotice(health, dismissed, Date.now());
  const notice = updateNotice(health, apply, tracker.anyRunActive());

  const startUpdate = async () => {
    setApply('starting');
    try {
      await applyUpdate();
      setApply('applied');
    } catch (e) {
      setApply('idle');
      notify.error(applyFailureText(errorText(e, '')));
    }
  };

  if (!auto && !notice) return null;
  return (
    <div className="space-y-3 px-3 pt-4 sm:px-6 sm:pt-6 lg:px-8" data-testid="update-banner">
      {auto ? (
        <div className="flex items-start gap-3 rounded-xl border border-green-200 bg-green-50 p-4 text-green-900" role="status">
          <CircleCheck className="mt-0.5 h-5 w-5 shrink-0 text-green-600" />
          <div className="min-w-0 flex-1">
            <div className="font-semibold">Atualizado automaticamente</div>
            <div className="break-words text-sm">
              O worker foi atualizado para a versão {auto.to || '—'}
              {auto.from ? ` (antes ${auto.from})` : ''} em {new Date(auto.atMs).toLocaleString('pt-BR')}.
            </div>
          </div>
          <button
            type="button"
            className="rounded p-1 text-green-700 hover:bg-green-100"
            title="Dispensar"
            aria-label="Dispensar"
            onClick={() => {
              writeText(AUTOUPDATE_DISMISSED_KEY, auto.at);
              setDismissed(auto.at);
            }}
          >
            <X className="h-4 w-4" />
          </button>
        </div>
      ) : null}
      {notice ? (
        <div
          role="alert"
          data-tone={notice.tone}
          className={`flex items-start gap-3 rounded-xl border p-4 ${
            notice.tone === 'red' ? 'border-red-200 bg-red-50 text-red-900' : 'border-amber-200 bg-amber-50 text-amber-900'
          }`}
        >
          <TriangleAlert className={`mt-0.5 h-5 w-5 shrink-0 ${notice.tone === 'red' ? 'text-red-600' : 'text-amber-700'}`} />
          {/* The text comes first and keeps whole words: it takes the line, and the
              actions go under it wherever both do not fit side by side. */}
          <div className="flex min-w-0 flex-1 flex-wrap items-center gap-x-6 gap-y-3">
            <div className="min-w-[min(100%,18rem)] flex-[1_1_24rem]" data-testid="update-text">
              <div className="break-words font-semibold">{notice.title}</div>
              <div className="break-words text-sm">
                Versão instalada: {notice.installed}. Nova versão: {notice.target}. {notice.ending}
              </div>
            </div>
            {notice.button || notice.downloadHref ? (
              <div className="flex flex-wrap items-center gap-x-4 gap-y-2" data-testid="update-actions">
                {notice.button ? (
                  <button
                    type="button"
                    className={`btn-primary ${notice.tone === 'red' ? 'bg-red-700 hover:bg-red-800' : 'bg-amber-700 hover:bg-amber-800'}`}
                    disabled={notice.button.disabled}
                    title={notice.button.tooltip}
                    onClick={startUpdate}
                  >
                    <RefreshCw className={`h-4 w-4 ${notice.button.disabled && !notice.button.tooltip ? 'animate-spin' : ''}`} />
                    {notice.button.label}
                  </button>
                ) : null}
                {notice.downloadHref ? (
                  <a
                    href={notice.downloadHref}
                    target="_blank"
                    rel="noopener noreferrer"
                    className="inline-flex items-center gap-1 text-sm font-medium underline"
                  >
                    <Download className="h-4 w-4" />
                    Baixar manualmente
                  </a>
                ) : null}
              </div>
            ) : null}
          </div>
        </div>
      ) : null}
    </div>
  );
}
