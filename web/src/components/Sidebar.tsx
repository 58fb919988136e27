import { NavLink } from 'react-router-dom';
import { ArrowRightLeft, Database, LayoutDashboard, RefreshCw, ScrollText, Settings, Workflow } from 'lucide-react';
import type { ComponentType } from 'react';
import { VersionBox, VersionTag } from './VersionIndicators';

type Icon = ComponentType<{ className?: string }>;

function Item({ to, label, icon: I, end }: { to: string; label: string; icon: Icon; end?: boolean }) {
  return (
    <NavLink
      to={to}
      end={end}
      className={({ isActive }) =>
        `flex items-center gap-3 rounded-lg px-3 py-2 text-sm font-medium transition-colors ${
          isActive ? 'bg-white/15 text-white' : 'text-blue-100 hover:bg-white/10 hover:text-white'
        }`
      }
    >
      <I className="h-4 w-4 shrink-0" />
      {label}
    </NavLink>
  );
}

function Step({ to, n, label, icon: I }: { to: string; n: string; label: string; icon: Icon }) {
  return (
    <NavLink
      to={to}
      className={({ isActive }) =>
        `group flex items-center gap-3 rounded-lg border px-3 py-2.5 text-sm font-semibold transition-colors ${
          isActive
            ? 'active border-primary-500 bg-primary-600 text-white shadow'
            : 'border-white/20 text-white hover:border-primary-400 hover:bg-white/10'
        }`
      }
    >
      {/* On the filled button the number is blue on white: white on a lighter
          blue would not stand out from it. */}
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-white/20 text-xs group-[.active]:bg-white group-[.active]:text-primary-700">
        {n}
      </span>
      <I className="h-4 w-4 shrink-0" />
      {label}
    </NavLink>
  );
}

// `className` places it: a column beside the page on a wide window, the body of
// the navigation drawer on a narrow one.
export function Sidebar({ className = '' }: { className?: string }) {
  return (
    <aside className={`flex w-64 shrink-0 flex-col bg-navy text-white ${className}`}>
      <div className="flex items-center gap-3 border-b border-white/10 px-5 py-5">
        <img src="/favicon.svg" alt="" className="h-9 w-9 rounded-lg" />
        <div className="min-w-0">
          <div className="flex items-center whitespace-nowrap text-base font-bold">
            Livanto Sync
            <VersionTag />
          </div>
          <div className="text-xs text-blue-200">Sincronização de Dados</div>
        </div>
      </div>
      <nav className="flex-1 space-y-6 overflow-y-auto px-3 py-4" aria-label="Navegação">
        <div>
          <Item to="/" end label="Dashboard" icon={LayoutDashboard} />
        </div>
        <div>
          <div className="mb-2 px-3 text-xs font-semibold text-blue-300">Configuração — comece aqui</div>
          <div className="space-y-2">
            <Step to="/connections" n="1" label="Conexões" icon={Database} />
            <Step to="/integrations" n="2" label="Integrações" icon={Workflow} />
          </div>
        </div>
        <div>
          <div className="mb-2 px-3 text-xs font-semibold text-blue-300">Operação</div>
          <div className="space-y-1">
            <Item to="/sincronizacoes" label="Sincronizações" icon={RefreshCw} />
            <Item to="/sincronizacoes-inbound" label="Norvix → API" icon={ArrowRightLeft} />
            <Item to="/logs" label="Logs" icon={ScrollText} />
            <Item to="/settings" label="Configurações" icon={Settings} />
          </div>
        </div>
      </nav>
      <div className="border-t border-white/10 p-3">
        <VersionBox />
      </div>
    </aside>
  );
}
