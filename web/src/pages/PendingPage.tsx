import { PageHeader } from '../components/PageHeader';

// The operation and integration pages are drawn by their own modules; until then
// the route shows its heading only.
export function PendingPage({ title }: { title: string }) {
  return <PageHeader title={title} />;
}
