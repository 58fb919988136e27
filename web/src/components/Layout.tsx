// The shell: the sidebar, then the update banner above the page of the current
// path. On a window narrower than the sidebar needs beside a page (a half screen,
// a zoomed window, a phone) the sidebar becomes a drawer that a "Menu" button in
// a top bar opens over the page; following a link closes it. The top bar shows
// the service's dot and version meanwhile.
import { useEffect, useRef, useState } from 'react';
import { Menu } from 'lucide-react';
import { Outlet, useLocation } from 'react-router-dom';
import { Toaster } from 'sonner';
import { useMediaQuery } from '../services/hooks';
import { Sidebar } from './Sidebar';
import { TokenDialog } from './TokenDialog';
import { UpdateBanner } from './UpdateBanner';
import { ServiceDot } from './VersionIndicators';
import { useDialogKeys } from './useDialogKeys';

// Tailwind's "lg": from here on the sidebar stays beside the page.
export const WIDE = '(min-width: 1024px)';

function NavDrawer({ onClose }: { onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useDialogKeys(ref, { onClose });
  return (
    <div className="fixed inset-0 z-40 flex bg-gray-900/50" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={ref} role="dialog" aria-modal="true" aria-label="Menu de navegação" tabIndex={-1} className="flex h-full max-w-[85vw] outline-none">
        <Sidebar className="h-full max-w-full overflow-y-auto" />
      </div>
    </div>
  );
}

export function Layout() {
  const wide = useMediaQuery(WIDE);
  const { pathname } = useLocation();
  // The drawer belongs to the path it was opened on, so the render that shows
  // the next page is the one that drops it: no frame holds both.
  const [drawerAt, setDrawerAt] = useState<string | null>(null);
  const drawer = !wide && drawerAt === pathname;
  useEffect(() => setDrawerAt(null), [wide]);
  return (
    <div className="flex h-full min-h-screen">
      {wide ? <Sidebar /> : null}
      <div className="flex min-w-0 flex-1 flex-col">
        {!wide ? (
          <header className="flex items-center gap-3 bg-navy px-3 py-2 text-white">
            <button
              type="button"
              className="inline-flex items-center gap-2 rounded-lg px-2 py-1.5 text-sm font-medium hover:bg-white/10 focus:outline-none focus-visible:ring-2 focus-visible:ring-white"
              aria-label="Abrir menu"
              aria-expanded={drawer}
              onClick={() => setDrawerAt(pathname)}
            >
              <Menu className="h-5 w-5" /> Menu
            </button>
            <img src="/favicon.svg" alt="" className="h-7 w-7 rounded-md" />
            <span className="truncate text-base font-bold">Livanto Sync</span>
            <ServiceDot />
          </header>
        ) : null}
        <main className="min-h-0 min-w-0 flex-1 overflow-y-auto">
          <UpdateBanner />
          <div className="px-3 py-4 sm:px-6 sm:py-6 lg:px-8">
            <Outlet />
          </div>
        </main>
      </div>
      {drawer ? <NavDrawer onClose={() => setDrawerAt(null)} /> : null}
      <TokenDialog />
      <Toaster position="top-right" richColors closeButton />
    </div>
  );
}
