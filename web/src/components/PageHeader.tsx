import type { ReactNode } from 'react';

export function PageHeader({ title, note, actions }: { title: string; note?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="mb-6 flex flex-wrap items-start justify-between gap-4">
      {/* The heading gives way to the actions: its note wraps rather than pushing
          them onto a line of their own while there is room for both. */}
      <div className="min-w-0 flex-1 basis-80">
        <h1 className="text-2xl font-bold text-gray-900">{title}</h1>
        {note ? <p className="mt-1 max-w-3xl text-sm text-gray-500">{note}</p> : null}
      </div>
      {actions ? <div className="flex shrink-0 gap-2">{actions}</div> : null}
    </div>
  );
}
