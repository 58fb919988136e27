// The arithmetic of a windowed list (the live log): of thousands of lines only
// those in view, and a few around them, are rendered; the rest is empty space of
// the height they would take. Heights are known for the lines measured once
// rendered and estimated for the others.

// offsets[i] is where item i starts; offsets[n] is the whole height.
export function prefixOffsets(count: number, heightOf: (i: number) => number): Float64Array {
  const out = new Float64Array(count + 1);
  for (let i = 0; i < count; i++) out[i + 1] = out[i] + heightOf(i);
  return out;
}

// The first item whose end lies below `y` (count when none).
function firstEndingBelow(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The items [start, end) to render for a view of `viewport` pixels scrolled to
// `top`, with `overscan` pixels more on each side.
export function windowRange(offsets: Float64Array, top: number, viewport: number, overscan: number): [number, number] {
  const count = offsets.length - 1;
  if (count <= 0) return [0, 0];
  const start = firstEndingBelow(offsets, Math.max(0, top - overscan));
  const end = Math.min(count, firstEndingBelow(offsets, top + viewport + overscan) + 1);
  return [Math.min(start, end), end];
}
