// The table box of the listing pages: a spinner while the first answer is awaited,
// the reason when it failed, the page's empty state when there is nothing to
// list, else the table; and the footer line under either.
import type { ComponentType, ReactNode } from 'react';
import { Spinner } from './Spinner';
import { TableScroll } from './TableScroll';
import { EmptyState, LoadFailure } from './ui';

export function ListingSection({
  count,
  loading,
  failure,
  emptyIcon,
  emptyText,
  footer,
  footerTestId,
  children,
}: {
  count: number;
  loading: boolean;
  failure: string | null; // the last load failed: shown in place of the empty state
  emptyIcon: ComponentType<{ className?: string }>;
  emptyText: ReactNode;
  footer: ReactNode;
  footerTestId: string;
  children: ReactNode;
}) {
  return (
    <section className="card overflow-hidden">
      {count === 0 ? (
        loading ? (
          <div className="flex justify-center py-12">
            <Spinner className="h-6 w-6" />
          </div>
        ) : failure ? (
          <div className="p-4">
            <LoadFailure text={failure} />
          </div>
        ) : (
          <EmptyState icon={emptyIcon}>{emptyText}</EmptyState>
        )
      ) : (
        <TableScroll>{children}</TableScroll>
      )}
      <div className="border-t border-gray-100 px-4 py-2 text-xs text-gray-500" data-testid={footerTestId}>
        {footer}
      </div>
    </section>
  );
}
