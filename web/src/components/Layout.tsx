// The shell: the sidebar, then the update banner above the page of the current path.
import { Outlet } from 'react-router-dom';
import { Toaster } from 'sonner';
import { Sidebar } from './Sidebar';
import { UpdateBanner } from './UpdateBanner';

export function Layout() {
  return (
    <div className="flex h-full min-h-screen">
      <Sidebar />
      <main className="min-w-0 flex-1 overflow-y-auto">
        <UpdateBanner />
        <div className="px-8 py-6">
          <Outlet />
        </div>
      </main>
      <Toaster position="top-right" richColors closeButton />
    </div>
  );
}
