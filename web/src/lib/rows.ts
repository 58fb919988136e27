// The keys of a table that is one Tab stop: the arrows move a row, Home and End
// go to the first and the last, Page Up and Page Down a page of rows. null for
// any other key (it keeps its usual meaning).
export const PAGE_ROWS = 10;

export function nextRowIndex(key: string, current: number, count: number, page = PAGE_ROWS): number | null {
  if (count <= 0) return null;
  const clamp = (i: number) => Math.max(0, Math.min(count - 1, i));
  switch (key) {
    case 'ArrowDown':
      return clamp(current + 1);
    case 'ArrowUp':
      return clamp(current - 1);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    case 'PageDown':
      return clamp(current + page);
    case 'PageUp':
      return clamp(current - page);
    default:
      return null;
  }
}
